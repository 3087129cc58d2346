#include "console/src/term/tty.hpp"

#include "base/termination.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <string_view>
#include <sys/ioctl.h>
#include <unistd.h>

namespace vashtralen::term {

IoResult<std::unique_ptr<Tty>> Tty::open() {
    std::unique_ptr<Tty> t(new Tty());
    if (!::isatty(0)) {
        int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) return last_os_error();
        t->in_fd_ = fd;
        t->own_in_fd_ = true;
    }
    return t;
}

namespace {

// What a fatal end undoes: mouse capture, the alternate screen, the hidden cursor.
constexpr std::string_view kFatalReset = "\x1b[?1006l\x1b[?1002l\x1b[?1000l\x1b[?1049l\x1b[?25h";

} // namespace

Tty::~Tty() {
    if (raw_) termination::clear_fatal_terminal_reset();
    if (own_in_fd_) ::close(in_fd_);
}

IoResult<> Tty::enable_raw_mode() {
    std::lock_guard lock(output_mutex_);
    if (raw_) return {};
    termios t{};
    if (::tcgetattr(in_fd_, &t) != 0) return last_os_error();
    saved_ = t;
    ::cfmakeraw(&t);
    // Armed first: a fault from here on still finds the terminal's mode to put back.
    termination::set_fatal_terminal_reset(in_fd_, saved_, out_fd_, kFatalReset);
    if (::tcsetattr(in_fd_, TCSANOW, &t) != 0) {
        termination::clear_fatal_terminal_reset();
        return last_os_error();
    }
    raw_ = true;
    return {};
}

IoResult<> Tty::disable_raw_mode() {
    std::lock_guard lock(output_mutex_);
    if (!raw_) return {};
    if (::tcsetattr(in_fd_, TCSANOW, &saved_) != 0) return last_os_error();
    termination::clear_fatal_terminal_reset();
    raw_ = false;
    return {};
}

IoResult<> Tty::enter_alternate_screen() {
    return write("\x1b[?1049h");
}
IoResult<> Tty::leave_alternate_screen() {
    return write("\x1b[?1049l");
}

IoResult<> Tty::enable_mouse_capture() {
    if (auto r = flush(); !r) return r;
    return write("\x1b[?1000h\x1b[?1002h\x1b[?1006h");
}

IoResult<> Tty::disable_mouse_capture() {
    if (auto r = flush(); !r) return r;
    return write("\x1b[?1006l\x1b[?1002l\x1b[?1000l");
}

IoResult<> Tty::write(std::string_view bytes) {
    std::lock_guard lock(output_mutex_);
    if (silenced_) return {};
    while (!bytes.empty()) {
        ssize_t n = ::write(out_fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_os_error();
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

IoResult<> Tty::flush() {
    std::lock_guard lock(output_mutex_);
    if (silenced_) return {};
    // Our own writes are unbuffered; anything queued in stdio goes out too.
    if (std::fflush(stdout) != 0) return last_os_error();
    return {};
}

IoResult<Size> Tty::size() {
    winsize ws{};
    if (::ioctl(out_fd_, TIOCGWINSZ, &ws) != 0 && ::ioctl(in_fd_, TIOCGWINSZ, &ws) != 0)
        return last_os_error();
    return Size{ws.ws_col, ws.ws_row};
}

IoResult<bool> Tty::poll_event(std::chrono::milliseconds timeout) {
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + timeout;
    while (true) {
        if (parser_.has_event()) return true;
        auto now = steady_clock::now();
        if (parser_.has_pending() && now - pending_since_ >= kEscapeWait) {
            parser_.flush_pending();
            continue;
        }
        auto until = deadline;
        if (parser_.has_pending()) until = std::min(until, pending_since_ + kEscapeWait);
        int wait_ms = static_cast<int>(
            std::max<std::int64_t>(0, duration_cast<milliseconds>(until - now).count()));
        pollfd p{in_fd_, POLLIN, 0};
        int rc = ::poll(&p, 1, wait_ms);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return last_os_error();
        }
        if (rc > 0) {
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
                char buf[1024];
                ssize_t n = ::read(in_fd_, buf, sizeof buf);
                if (n < 0) {
                    if (errno == EINTR || errno == EAGAIN) continue;
                    return last_os_error();
                }
                if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
                bool was_pending = parser_.has_pending();
                parser_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
                if (parser_.has_pending() && !was_pending) pending_since_ = steady_clock::now();
                continue;
            }
            if (p.revents & POLLNVAL)
                return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
        }
        if (steady_clock::now() >= deadline && !parser_.has_event()) {
            if (!parser_.has_pending() || steady_clock::now() - pending_since_ < kEscapeWait)
                return false;
        }
    }
}

IoResult<Event> Tty::read_event() {
    while (!parser_.has_event()) {
        auto r = poll_event(std::chrono::milliseconds(1000));
        if (!r) return std::unexpected(r.error());
    }
    return parser_.pop();
}

} // namespace vashtralen::term
