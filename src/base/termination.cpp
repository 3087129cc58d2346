#include "base/termination.hpp"

#include "base/panic.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace vashtralen::termination {

namespace {

// The process-wide lists of what a clean-up undoes. Children and partial files share one lock,
// which the clean-up keeps until the process has ended.
struct Registry {
    std::mutex hook_mutex;
    std::function<void()> restore_terminal;
    std::function<void()> before_stop, after_continue;
    std::mutex mutex;
    std::vector<pid_t> children;
    std::vector<PartialFile*> partials;
};

Registry& registry() {
    static Registry* r = new Registry(); // never destroyed: other threads may use it at exit
    return *r;
}

sigset_t terminating_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPWR})
        sigaddset(&set, s);
    return set;
}

// The signals the signal thread takes: the terminating ones and those of a stop and continue.
sigset_t watched_signals() {
    sigset_t set = terminating_signals();
    struct sigaction tstp {};
    // A stop the parent chose to ignore stays ignored.
    if (::sigaction(SIGTSTP, nullptr, &tstp) == 0 && tstp.sa_handler != SIG_IGN)
        sigaddset(&set, SIGTSTP);
    sigaddset(&set, SIGCONT);
    return set;
}

void run_hook(std::function<void()> Registry::*hook) {
    Registry& r = registry();
    std::lock_guard lock(r.hook_mutex);
    if (r.*hook) (r.*hook)();
}

// Stops the whole process as SIGTSTP's default action does, and returns once it runs again.
void stop_process() {
    sigset_t tstp;
    sigemptyset(&tstp);
    sigaddset(&tstp, SIGTSTP);
    // Pending while every thread blocks it; this thread then takes it, with the default action.
    ::kill(::getpid(), SIGTSTP);
    ::pthread_sigmask(SIG_UNBLOCK, &tstp, nullptr);
    ::pthread_sigmask(SIG_BLOCK, &tstp, nullptr);
    // The continue that woke us is answered below, not a second time.
    sigset_t cont;
    sigemptyset(&cont);
    sigaddset(&cont, SIGCONT);
    const timespec now{};
    while (::sigtimedwait(&cont, nullptr, &now) < 0 && errno == EINTR) {
    }
}

// The fatal reset: plain data, read by signal handlers.
struct FatalReset {
    int in_fd = -1;
    int out_fd = -1;
    struct termios saved {};
    char reset[128] = {};
    std::size_t reset_size = 0;
};
FatalReset fatal_reset;
std::atomic<bool> fatal_reset_armed{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// Signals that end the process at once, on the thread that caused them, with no ordinary code.
constexpr int kFatalSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGXCPU, SIGXFSZ};
struct sigaction previous_actions[NSIG];

void on_fatal_signal(int signal, siginfo_t* info, void*) {
    const int saved_errno = errno;
    reset_terminal_after_fault();
    // The disposition from before decides the end: a fault comes again when the instruction
    // runs again; any other signal is raised again, delivered once this handler returns.
    ::sigaction(signal, &previous_actions[signal], nullptr);
    const bool fault =
        signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE;
    if (!fault || info == nullptr || info->si_code <= 0) ::raise(signal);
    errno = saved_errno;
}

void install_fatal_handlers() {
    // Once: a second time would take our own handler for the disposition from before.
    static std::once_flag once;
    std::call_once(once, [] {
        for (int signal : kFatalSignals) {
            struct sigaction action {};
            action.sa_sigaction = on_fatal_signal;
            action.sa_flags = SA_SIGINFO;
            sigemptyset(&action.sa_mask);
            ::sigaction(signal, &action, &previous_actions[signal]);
        }
    });
}

// Ends the children: a polite signal to each, in the order they were started, a short grace for
// all of them together, then the forced end for those still running (a tool blocked reading its
// input may never see the polite one). Reaps them all.
void end_children(const std::vector<pid_t>& children) {
    using namespace std::chrono;
    for (pid_t pid : children)
        ::kill(pid, SIGTERM);
    const auto deadline = steady_clock::now() + milliseconds(300);
    for (pid_t pid : children) {
        while (true) {
            pid_t r = ::waitpid(pid, nullptr, WNOHANG);
            if (r == pid || (r < 0 && errno != EINTR)) break;
            if (steady_clock::now() >= deadline) {
                ::kill(pid, SIGKILL);
                while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
                }
                break;
            }
            std::this_thread::sleep_for(milliseconds(5));
        }
    }
}

} // namespace

void watch_signals() {
    install_fatal_handlers();
    sigset_t set = watched_signals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    try {
        std::thread([set] {
            while (true) {
                int signal = 0;
                if (::sigwait(&set, &signal) != 0) continue;
                if (signal == SIGTSTP) {
                    // A stop that cannot happen (an orphaned process group) returns at once.
                    run_hook(&Registry::before_stop);
                    stop_process();
                    run_hook(&Registry::after_continue);
                } else if (signal == SIGCONT) {
                    run_hook(&Registry::after_continue);
                } else {
                    end_process(signal);
                }
            }
        }).detach();
    } catch (const std::system_error& e) {
        panic(std::string("failed to spawn the signal thread: ") + e.what());
    }
}

void set_fatal_terminal_reset(int in_fd, const struct termios& saved, int out_fd,
                              std::string_view reset) {
    fatal_reset_armed.store(false);
    fatal_reset.in_fd = in_fd;
    fatal_reset.out_fd = out_fd;
    fatal_reset.saved = saved;
    fatal_reset.reset_size = std::min(reset.size(), sizeof fatal_reset.reset - 1);
    std::memcpy(fatal_reset.reset, reset.data(), fatal_reset.reset_size);
    fatal_reset_armed.store(true);
}

void clear_fatal_terminal_reset() {
    fatal_reset_armed.store(false);
}

void reset_terminal_after_fault() noexcept {
    if (!fatal_reset_armed.exchange(false)) return;
    const char* p = fatal_reset.reset;
    std::size_t left = fatal_reset.reset_size;
    while (left > 0) {
        // A terminal that takes nothing within a moment is left as it is: the end must not wait.
        pollfd ready{fatal_reset.out_fd, POLLOUT, 0};
        const int rc = ::poll(&ready, 1, 200);
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) break;
        const ssize_t n = ::write(fatal_reset.out_fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    ::tcsetattr(fatal_reset.in_fd, TCSANOW, &fatal_reset.saved);
}

void set_restore_terminal(std::function<void()> restore) {
    Registry& r = registry();
    std::lock_guard lock(r.hook_mutex);
    r.restore_terminal = std::move(restore);
}

void set_stop_hooks(std::function<void()> before_stop, std::function<void()> after_continue) {
    Registry& r = registry();
    std::lock_guard lock(r.hook_mutex);
    r.before_stop = std::move(before_stop);
    r.after_continue = std::move(after_continue);
}

pid_t start_child(const std::function<pid_t()>& start) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    pid_t pid = start();
    if (pid >= 0) r.children.push_back(pid);
    return pid;
}

pid_t reap_child(pid_t pid, int* status) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    pid_t got;
    do {
        got = ::waitpid(pid, status, 0);
    } while (got < 0 && errno == EINTR);
    std::erase(r.children, pid);
    return got;
}

PartialFile::PartialFile(int dir, std::string name)
    : PartialFile(dir, [&]() -> std::optional<std::string> { return std::move(name); }) {}

PartialFile::PartialFile(int dir, const std::function<std::optional<std::string>()>& create) {
    dir_ = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    std::optional<std::string> name = create();
    if (name && dir_ >= 0) {
        name_ = std::move(*name);
        r.partials.push_back(this);
    } else if (dir_ >= 0) {
        ::close(std::exchange(dir_, -1));
    }
}

PartialFile::PartialFile(PartialFile&& o) noexcept {
    *this = std::move(o);
}

PartialFile& PartialFile::operator=(PartialFile&& o) noexcept {
    if (this == &o) return *this;
    forget();
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (o.dir_ >= 0) std::replace(r.partials.begin(), r.partials.end(), &o, this);
    dir_ = std::exchange(o.dir_, -1);
    name_ = std::move(o.name_);
    return *this;
}

void PartialFile::forget() noexcept {
    if (dir_ < 0) return;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        std::erase(r.partials, this);
    }
    ::close(dir_);
    dir_ = -1;
}

void exit_process(int status) {
    // A clean-up keeps this lock until it ends the process.
    registry().hook_mutex.lock();
    ::_exit(status);
}

void end_process(int signal) {
    Registry& r = registry();
    {
        // Kept locked: nothing may change the terminal after this.
        r.hook_mutex.lock();
        if (r.restore_terminal) r.restore_terminal();
    }
    r.mutex.lock(); // kept until the end: no child starts or is reaped behind our back
    end_children(r.children);
    for (PartialFile* p : r.partials)
        ::unlinkat(p->dir_, p->name_.c_str(), 0);
    ::_exit(128 + signal);
}

} // namespace vashtralen::termination
