// The real terminal: raw mode, alternate screen, mouse capture, input read with a time-out, and
// output that never blocks the caller.
#pragma once

#include "console/src/term/terminal.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <termios.h>

namespace vashtralen::term {

class Tty final : public TerminalIo {
  public:
    // Input from standard input when it is a terminal, else from /dev/tty; output to standard
    // output, through a descriptor of our own that does not block where one can be had.
    static IoResult<std::unique_ptr<Tty>> open();
    ~Tty() override;

    // Sets raw mode; when it is set already, sets it again (after a stop, the shell may have
    // changed the mode).
    IoResult<> enable_raw_mode();
    IoResult<> disable_raw_mode();
    IoResult<> enter_alternate_screen();
    IoResult<> leave_alternate_screen();
    IoResult<> enable_mouse_capture();
    IoResult<> disable_mouse_capture();

    // Sends what the terminal takes now and queues the rest; never waits.
    IoResult<> write(std::string_view bytes) override;
    // Waits until the queue has gone out, but not past kOutputWait without progress: a terminal
    // that takes nothing for that long is an error (EAGAIN).
    IoResult<> flush() override;
    // The same with a shorter bound.
    IoResult<> flush_within(std::chrono::milliseconds limit);
    bool pending() override;
    IoResult<Size> size() override;
    IoResult<bool> poll_event(std::chrono::milliseconds timeout) override;
    IoResult<Event> read_event() override;

    // Holds back every other thread's output while the holder writes: a frame is never cut by
    // what the holder writes, nor what it writes by a frame. Never held across a wait by the
    // output itself.
    std::unique_lock<std::recursive_mutex> hold_output() {
        return std::unique_lock<std::recursive_mutex>(output_mutex_);
    }
    // From now on output is dropped: once the terminal is restored for the end of the process,
    // a frame drawn late must not land on the user's screen.
    void silence() {
        std::lock_guard lock(output_mutex_);
        silenced_ = true;
    }
    // While paused, new output is dropped (what is queued still goes): the process is about to
    // stop, and the shell owns the screen.
    void pause_output(bool paused) {
        std::lock_guard lock(output_mutex_);
        paused_ = paused;
    }

    // How long a lone ESC waits for the rest of a sequence.
    static constexpr std::chrono::milliseconds kEscapeWait{30};
    // How long output may make no progress before a flush gives up.
    static constexpr std::chrono::milliseconds kOutputWait{10000};

  private:
    Tty() = default;
    IoResult<> send_locked();
    int in_fd_ = 0;
    int out_fd_ = 1;
    bool own_in_fd_ = false;
    bool own_out_fd_ = false;
    bool raw_ = false;
    std::recursive_mutex output_mutex_;
    bool silenced_ = false;
    bool paused_ = false;
    std::string queue_;
    std::size_t sent_ = 0;
    // Since when the queued bytes have waited without any going out.
    std::chrono::steady_clock::time_point waiting_since_{};
    termios saved_{};
    InputParser parser_;
    std::chrono::steady_clock::time_point pending_since_{};
};

} // namespace vashtralen::term
