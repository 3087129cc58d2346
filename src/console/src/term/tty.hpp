// The real terminal: raw mode, alternate screen, mouse capture, and input read with a time-out.
#pragma once

#include "console/src/term/terminal.hpp"

#include <mutex>
#include <termios.h>

namespace vashtralen::term {

class Tty final : public TerminalIo {
  public:
    // Input from standard input when it is a terminal, else from /dev/tty; output to standard
    // output.
    static IoResult<std::unique_ptr<Tty>> open();
    ~Tty() override;

    IoResult<> enable_raw_mode();
    IoResult<> disable_raw_mode();
    IoResult<> enter_alternate_screen();
    IoResult<> leave_alternate_screen();
    IoResult<> enable_mouse_capture();
    IoResult<> disable_mouse_capture();

    IoResult<> write(std::string_view bytes) override;
    IoResult<> flush() override;
    IoResult<Size> size() override;
    IoResult<bool> poll_event(std::chrono::milliseconds timeout) override;
    IoResult<Event> read_event() override;

    // Holds back every other thread's output while the holder writes: a frame is never cut by
    // what the holder writes, nor what it writes by a frame.
    std::unique_lock<std::recursive_mutex> hold_output() {
        return std::unique_lock<std::recursive_mutex>(output_mutex_);
    }
    // From now on output is dropped: once the terminal is restored for the end of the process,
    // a frame drawn late must not land on the user's screen.
    void silence() {
        std::lock_guard lock(output_mutex_);
        silenced_ = true;
    }

    // How long a lone ESC waits for the rest of a sequence.
    static constexpr std::chrono::milliseconds kEscapeWait{30};

  private:
    Tty() = default;
    int in_fd_ = 0;
    int out_fd_ = 1;
    bool own_in_fd_ = false;
    bool raw_ = false;
    std::recursive_mutex output_mutex_;
    bool silenced_ = false;
    termios saved_{};
    InputParser parser_;
    std::chrono::steady_clock::time_point pending_since_{};
};

} // namespace vashtralen::term
