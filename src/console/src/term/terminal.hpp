// The terminal object: draws frames through a terminal I/O object, writing only the cells that
// changed.
#pragma once

#include "console/src/term/buffer.hpp"
#include "console/src/term/event.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>
#include <system_error>

namespace vashtralen::term {

template <class T = void>
using IoResult = std::expected<T, std::error_code>;

inline std::unexpected<std::error_code> last_os_error() {
    return std::unexpected(std::error_code(errno, std::system_category()));
}

struct Size {
    std::uint16_t columns = 0, rows = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

// Where the bytes go and where the input comes from.
class TerminalIo {
  public:
    virtual ~TerminalIo() = default;
    // Hands the bytes on without waiting for a slow terminal (what it cannot take yet stays
    // queued, in order).
    virtual IoResult<> write(std::string_view bytes) = 0;
    // Waits, for a bounded time, until everything written has gone out.
    virtual IoResult<> flush() = 0;
    // True while bytes written earlier are still queued.
    virtual bool pending() { return false; }
    virtual IoResult<Size> size() = 0;
    // True when an event can be read without waiting; waits at most `timeout`.
    virtual IoResult<bool> poll_event(std::chrono::milliseconds timeout) = 0;
    virtual IoResult<Event> read_event() = 0;
};

class Frame {
  public:
    explicit Frame(Buffer& buf) : buf_(buf) {}
    Rect area() const { return buf_.area(); }
    Buffer& buffer() { return buf_; }

  private:
    Buffer& buf_;
};

class Terminal {
  public:
    // Reads the terminal's size for a full-screen viewport.
    static IoResult<std::unique_ptr<Terminal>> create(TerminalIo& io);
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // Lends the callback a frame of the terminal's current size, then writes the cells that
    // differ from the previous frame. A change of size repaints everything. Never waits for the
    // terminal: while the previous output is still queued, the frame is skipped.
    IoResult<> draw(const std::function<void(Frame&)>& render);
    // The next draw clears the screen and paints every cell, cursor state included: the screen
    // was changed behind our back. Safe from any thread.
    void request_repaint() { repaint_.store(true); }
    // Erases the screen; the next draw repaints every cell.
    IoResult<> clear();
    IoResult<> show_cursor();
    IoResult<> hide_cursor();
    TerminalIo& io() { return io_; }
    // The last frame written (for tests).
    const Buffer& last_frame() const { return previous_; }

  private:
    explicit Terminal(TerminalIo& io) : io_(io) {}
    TerminalIo& io_;
    Buffer current_, previous_;
    bool cursor_hidden_ = false;
    std::atomic<bool> repaint_{false};
};

} // namespace vashtralen::term
