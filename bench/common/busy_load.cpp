#include "busy_load.hpp"

#include <stdexcept>
#include <string>

#if defined(_WIN32)
#include <atomic>
#include <thread>
#else
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#endif

namespace vashtralen::bench {

#if defined(_WIN32)

// Without fork, threads of this process stand in for the processes: they compete for the cores
// the same way, though not as separate programs.
struct BusyLoad::Threads {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
};

BusyLoad::BusyLoad(int processes) : threads_(new Threads) {
    for (int i = 0; i < processes; ++i) {
        threads_->threads.emplace_back([s = threads_] {
            volatile unsigned long n = 0;
            while (!s->stop.load(std::memory_order_relaxed))
                n = n + 1;
        });
        children_.push_back(static_cast<long>(i));
    }
}

BusyLoad::~BusyLoad() {
    threads_->stop = true;
    for (auto& t : threads_->threads)
        t.join();
    delete threads_;
}

#else

namespace {

// Runs in a child of a possibly multi-threaded process: only async-signal-safe calls, then a
// loop that never returns.
[[noreturn]] void spin(int ready_fd, pid_t parent) {
#if defined(__linux__)
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
    // The parent may have died before the line above took effect.
    if (::getppid() != parent) ::_exit(0);
    const char byte = 1;
    (void)!::write(ready_fd, &byte, 1);
    ::close(ready_fd);
    volatile unsigned long n = 0;
    for (;;)
        n = n + 1;
}

void end_children(const std::vector<long>& children) {
    for (const long pid : children)
        ::kill(static_cast<pid_t>(pid), SIGKILL);
    for (const long pid : children) {
        int status = 0;
        while (::waitpid(static_cast<pid_t>(pid), &status, 0) < 0 && errno == EINTR) {
        }
    }
}

} // namespace

BusyLoad::BusyLoad(int processes) {
    int fds[2];
    if (::pipe(fds) != 0)
        throw std::runtime_error(std::string("busy load: pipe: ") + std::strerror(errno));
    // Programs that other threads start meanwhile must not hold the pipe open.
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    const pid_t parent = ::getpid();
    for (int i = 0; i < processes; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            spin(fds[1], parent);
        }
        if (pid < 0) {
            const int e = errno;
            ::close(fds[0]);
            ::close(fds[1]);
            end_children(children_);
            throw std::runtime_error(std::string("busy load: fork: ") + std::strerror(e));
        }
        children_.push_back(pid);
    }
    ::close(fds[1]);
    // One byte from each child once it runs; end of file early means one died before spinning.
    int ready = 0;
    while (ready < processes) {
        char buf[64];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        ready += static_cast<int>(n);
    }
    ::close(fds[0]);
    if (ready < processes) {
        end_children(children_);
        throw std::runtime_error("busy load: a child ended before it started spinning");
    }
}

BusyLoad::~BusyLoad() {
    end_children(children_);
}

#endif

} // namespace vashtralen::bench
