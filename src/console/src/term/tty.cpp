#include "console/src/term/tty.hpp"

#include "base/termination.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/stat.h>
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
    // A file description of our own, so that not blocking is no concern of the other processes
    // that share the terminal (the shell among them). Where there is none, output still waits
    // only for what the terminal says it can take.
    struct stat st {};
    if (::fstat(1, &st) == 0 && (S_ISFIFO(st.st_mode) || ::isatty(1))) {
        int fd = ::open("/proc/self/fd/1", O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            t->out_fd_ = fd;
            t->own_out_fd_ = true;
        }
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
    if (own_out_fd_) ::close(out_fd_);
}

IoResult<> Tty::enable_raw_mode() {
    std::lock_guard lock(output_mutex_);
    if (raw_) {
        termios t = saved_;
        ::cfmakeraw(&t);
        if (::tcsetattr(in_fd_, TCSANOW, &t) != 0) return last_os_error();
        return {};
    }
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

// The switch travels in the same ordered output as everything before it, so no flush comes
// first: the waits stay with the caller.
IoResult<> Tty::enable_mouse_capture() {
    return write("\x1b[?1000h\x1b[?1002h\x1b[?1006h");
}

IoResult<> Tty::disable_mouse_capture() {
    return write("\x1b[?1006l\x1b[?1002l\x1b[?1000l");
}

IoResult<> Tty::send_locked() {
    while (sent_ < queue_.size()) {
        std::size_t n = queue_.size() - sent_;
        if (!own_out_fd_) {
            // A descriptor that may block: only while the terminal says it takes more, and in
            // pieces a pipe takes whole.
            pollfd p{out_fd_, POLLOUT, 0};
            int rc = ::poll(&p, 1, 0);
            if (rc < 0 && errno == EINTR) continue;
            if (rc < 0) return last_os_error();
            if (rc == 0) return {};
            n = std::min<std::size_t>(n, PIPE_BUF);
        }
        ssize_t w = ::write(out_fd_, queue_.data() + sent_, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
            auto error = last_os_error();
            queue_.clear();
            sent_ = 0;
            return error;
        }
        sent_ += static_cast<std::size_t>(w);
        waiting_since_ = std::chrono::steady_clock::now();
    }
    queue_.clear();
    sent_ = 0;
    return {};
}

IoResult<> Tty::write(std::string_view bytes) {
    std::lock_guard lock(output_mutex_);
    if (silenced_) return {};
    if (!paused_ && !bytes.empty()) {
        if (sent_ == queue_.size()) waiting_since_ = std::chrono::steady_clock::now();
        queue_.append(bytes);
    }
    return send_locked();
}

IoResult<> Tty::flush() {
    return flush_within(kOutputWait);
}

IoResult<> Tty::flush_within(std::chrono::milliseconds limit) {
    using namespace std::chrono;
    const auto start = steady_clock::now();
    {
        std::lock_guard lock(output_mutex_);
        if (silenced_) return {};
        // Our own writes are unbuffered; anything queued in stdio goes out too.
        if (std::fflush(stdout) != 0) return last_os_error();
    }
    while (true) {
        steady_clock::time_point deadline;
        {
            std::lock_guard lock(output_mutex_);
            if (auto r = send_locked(); !r) return r;
            if (sent_ == queue_.size()) return {};
            deadline = std::min(start + limit, waiting_since_ + kOutputWait);
        }
        // The wait is outside the lock: a thread that must write now is never held up by it.
        const auto now = steady_clock::now();
        if (now >= deadline)
            return std::unexpected(std::error_code(EAGAIN, std::system_category()));
        const int wait_ms = static_cast<int>(ceil<milliseconds>(deadline - now).count());
        pollfd p{out_fd_, POLLOUT, 0};
        if (::poll(&p, 1, wait_ms) < 0 && errno != EINTR) return last_os_error();
    }
}

bool Tty::pending() {
    std::lock_guard lock(output_mutex_);
    return sent_ < queue_.size();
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
