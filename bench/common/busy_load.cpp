#include "busy_load.hpp"

#include <stdexcept>
#include <string>

#if defined(__linux__)
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string_view>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#else
#include <atomic>
#include <thread>
#endif

namespace vashtralen::bench {

#if !defined(__linux__)

// Without a way to start this program again, threads of this process stand in for the
// processes: they compete for the cores the same way, though not as separate programs.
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

// A child is this program started again with this variable set to "<parent pid>:<ready fd>": it
// spins from before main. A forked copy would share the parent's pages copy-on-write, and every
// page the measured pass then writes would be copied, which no other program on the machine costs.
constexpr const char* kChildVariable = "VASHTRALEN_BENCH_BUSY_CHILD";
constexpr int kReadyFd = 3;

[[noreturn]] void spin(pid_t parent, int ready_fd) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before the line above took effect.
    if (::getppid() != parent) ::_exit(0);
    const char byte = 1;
    (void)!::write(ready_fd, &byte, 1);
    ::close(ready_fd);
    volatile unsigned long n = 0;
    for (;;)
        n = n + 1;
}

const bool kIsChild = [] {
    const char* v = std::getenv(kChildVariable);
    if (!v) return false;
    char* end = nullptr;
    const long parent = std::strtol(v, &end, 10);
    if (end == v || *end != ':') ::_exit(127);
    const long fd = std::strtol(end + 1, &end, 10);
    if (*end != '\0' || fd < 0) ::_exit(127);
    spin(static_cast<pid_t>(parent), static_cast<int>(fd));
}();

void end_children(const std::vector<long>& children) {
    for (const long pid : children)
        ::kill(static_cast<pid_t>(pid), SIGKILL);
    for (const long pid : children) {
        int status = 0;
        while (::waitpid(static_cast<pid_t>(pid), &status, 0) < 0 && errno == EINTR) {
        }
    }
}

[[noreturn]] void fail(const char* what, int e) {
    throw std::runtime_error(std::string("busy load: ") + what + ": " + std::strerror(e));
}

} // namespace

BusyLoad::BusyLoad(int processes) {
    (void)kIsChild;
    if (processes <= 0) return;
    // The read end and this process's copy of the write end are closed on exec, so that programs
    // that other threads start meanwhile do not hold the pipe open; each child gets the write end
    // as its fd 3.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe", errno);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with(std::string(kChildVariable) + "="))
            env_text.emplace_back(*e);
    env_text.push_back(std::string(kChildVariable) + "=" + std::to_string(::getpid()) + ":" +
                       std::to_string(kReadyFd));
    std::vector<char*> env;
    for (auto& e : env_text)
        env.push_back(e.data());
    env.push_back(nullptr);
    char arg0[] = "vashtralen-busy";
    char* argv[] = {arg0, nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 onto a different descriptor clears close-on-exec on the copy.
    const int via = fds[1] == kReadyFd ? ::fcntl(fds[1], F_DUPFD_CLOEXEC, kReadyFd + 1) : fds[1];
    posix_spawn_file_actions_adddup2(&actions, via, kReadyFd);
    int error = 0;
    for (int i = 0; i < processes && !error; ++i) {
        pid_t pid = 0;
        error = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, env.data());
        if (!error) children_.push_back(pid);
    }
    posix_spawn_file_actions_destroy(&actions);
    if (via != fds[1]) ::close(via);
    ::close(fds[1]);
    if (error) {
        ::close(fds[0]);
        end_children(children_);
        fail("spawn", error);
    }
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
