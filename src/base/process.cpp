/*
 * Starts other programs with posix_spawn, exchanges data with them over pipes and collects how
 * they ended. spawn sets up the pipes and attributes and returns a Child that holds the pid and
 * the parent's pipe ends; both run_captured overloads build on it. A pid_ of zero or more means
 * the child has not been reaped yet. Reaping happens in Child::wait alone, which then sets pid_ to
 * -1, so the polling loops look with WNOWAIT and leave the child for it.
 */
#include "base/process.hpp"

#include "base/termination.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace vashtralen {

namespace {

// The default argument is evaluated at each call, so it picks up errno as it stands there. The
// posix_spawn family returns its error instead, and those callers pass it in.
std::error_code errno_code(int e = errno) {
    return {e, std::generic_category()};
}

// Closes the descriptors of a spawn that failed half-way.
struct PipePair {
    Fd read;
    Fd write;
};

// Close-on-exec keeps both ends out of started programs. A stray copy of a write end in a child
// would keep the reader from ever seeing end of file.
std::expected<PipePair, std::error_code> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_code());
    return PipePair{Fd(fds[0]), Fd(fds[1])};
}

bool is_executable_file(const std::filesystem::path& p) {
    return ::access(p.c_str(), X_OK) == 0;
}

} // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
    if (this != &o) {
        close();
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

void Fd::close() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

// A count below out.size() means end of file, not an error: asking for 10 bytes when 4 remain
// returns 4.
std::expected<std::size_t, std::error_code> Fd::read_full(std::span<std::uint8_t> out) const {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::read(fd_, out.data() + done, out.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_code());
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// One write may take only part of the data, so the loop goes on from done. An error does not say
// how much had already gone out.
std::expected<void, std::error_code> Fd::write_all(std::span<const std::uint8_t> data) const {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_code());
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Ends when the last copy of the write end is closed, which can be later than the child's exit if
// a process it started still holds one.
std::expected<std::string, std::error_code> Fd::read_to_end() const {
    std::string text;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_code());
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

std::string ExitStatus::describe() const {
    if (code) return "exit status " + std::to_string(*code);
    if (signal) return "killed by signal " + std::to_string(*signal);
    return "unknown exit";
}

Child::Child(Child&& o) noexcept
    : pid_(o.pid_), own_group_(o.own_group_), in_(std::move(o.in_)), out_(std::move(o.out_)),
      err_(std::move(o.err_)) {
    // The source no longer refers to the child, so its kill() and wait() cannot touch it.
    o.pid_ = -1;
}

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        // Lets go of the child held so far, which blocks until that child has ended.
        release();
        pid_ = o.pid_;
        own_group_ = o.own_group_;
        in_ = std::move(o.in_);
        out_ = std::move(o.out_);
        err_ = std::move(o.err_);
        o.pid_ = -1;
    }
    return *this;
}

// Leaves nullopt behind, so the pipe is handed over once and a second call returns nothing. The
// caller must close it before the child can see end of input.
std::optional<Fd> Child::take_stdin() {
    return std::exchange(in_, std::nullopt);
}
std::optional<Fd> Child::take_stdout() {
    return std::exchange(out_, std::nullopt);
}
std::optional<Fd> Child::take_stderr() {
    return std::exchange(err_, std::nullopt);
}

std::expected<ExitStatus, std::error_code> Child::wait() {
    if (pid_ < 0) return std::unexpected(std::make_error_code(std::errc::no_child_process));
    // Wait without reaping, then reap and forget the child in one step.
    siginfo_t info{};
    // WNOWAIT leaves the ended child as a zombie, so its pid cannot be reused before reap_child
    // collects it.
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
        if (errno == EINTR) continue;
        break; // reap_child reports the error
    }
    int status = 0;
    if (termination::reap_child(pid_, &status) != pid_) {
        int e = errno;
        // The pid is forgotten even when reaping fails, so a second wait() reports
        // no_child_process.
        pid_ = -1;
        return std::unexpected(errno_code(e));
    }
    pid_ = -1;
    ExitStatus s;
    // An exit with 3 sets code to 3; a death by SIGKILL sets signal to 9 and leaves code unset.
    if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
    return s;
}

// A negative pid addresses the whole process group, which spawn made the child lead. The child
// still has to be reaped with wait() afterwards.
void Child::kill() noexcept {
    // Not yet reaped, so neither the id nor the group's id can have been reused.
    if (pid_ >= 0) ::kill(own_group_ ? -pid_ : pid_, SIGKILL);
}

std::expected<Child::Ended, std::error_code>
Child::wait_unless_stalled(std::chrono::milliseconds stall_limit,
                           const std::function<std::uint64_t()>& progress) {
    using clock = std::chrono::steady_clock;
    if (pid_ < 0) return std::unexpected(std::make_error_code(std::errc::no_child_process));
    std::optional<std::uint64_t> seen;
    // Without a progress function last_progress stays at the start time, so stall_limit then
    // bounds the whole run.
    if (progress) seen = progress();
    auto last_progress = clock::now();
    int pause_ms = 1;
    bool stalled = false;
    while (true) {
        // Zeroed on each round: with WNOHANG a child that is still running also gives a return of
        // 0, and si_pid staying 0 tells the two cases apart.
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno == EINTR) continue;
            break; // wait() reports it
        }
        if (info.si_pid == pid_) break;
        if (progress) {
            const std::uint64_t now_seen = progress();
            if (now_seen != *seen) {
                seen = now_seen;
                last_progress = clock::now();
            }
        }
        // The limit counts from the last change in progress. With a limit of 1000 ms and a change
        // seen at 900 ms, the child has until about 1900 ms.
        if (clock::now() - last_progress >= stall_limit) {
            kill();
            stalled = true;
            break;
        }
        ::poll(nullptr, 0, pause_ms);
        // The pauses run 1, 2, 4, 8, 16, 32 and then 50 ms, so short runs are noticed quickly and
        // long ones cost little.
        pause_ms = std::min(pause_ms * 2, 50);
    }
    auto status = wait();
    if (!status) return std::unexpected(status.error());
    return Ended{*status, stalled};
}

// The pipes close before the wait, so a child reading its input sees end of file and one blocked
// on a full output pipe gets an error. Waiting first could hang both sides. Nothing is killed
// here.
void Child::release() noexcept {
    in_.reset();
    out_.reset();
    err_.reset();
    if (pid_ >= 0) (void)wait();
}

// With SIGPIPE ignored, writing to a pipe whose reader has gone fails with EPIPE, which write_all
// returns, instead of ending this process.
void ignore_sigpipe() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa {};
        sa.sa_handler = SIG_IGN;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGPIPE, &sa, nullptr);
    });
}

// Returns the first match in PATH order. For "/usr/bin::bin:/bin" only "/usr/bin" and "/bin" are
// searched.
std::optional<std::filesystem::path> search_path(const std::string& name) {
    const char* env = std::getenv("PATH");
    std::string_view dirs = env ? std::string_view(env) : std::string_view("/usr/bin:/bin");
    while (true) {
        auto colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        // An empty or relative entry would make the lookup depend on the current directory.
        if (!dir.empty() && dir.front() == '/') {
            std::filesystem::path candidate = std::filesystem::path(dir) / name;
            std::error_code ec;
            if (std::filesystem::is_regular_file(candidate, ec) && is_executable_file(candidate))
                return candidate;
        }
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

std::expected<Child, std::error_code> spawn(const std::filesystem::path& program,
                                            const std::vector<std::string>& args,
                                            const SpawnOptions& options) {
    ignore_sigpipe();

    std::filesystem::path exe = program;
    // A name containing a slash is used as a path as it stands; PATH is searched for bare names
    // only.
    if (program.native().find('/') == std::string::npos) {
        auto found = search_path(program.native());
        if (!found)
            return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
        exe = *found;
    }

    std::optional<PipePair> pipes[3];
    const Stdio modes[3] = {options.in, options.out, options.err};
    for (int i = 0; i < 3; ++i) {
        if (modes[i] != Stdio::Pipe) continue;
        auto p = make_pipe();
        if (!p) return std::unexpected(p.error());
        pipes[i] = std::move(*p);
    }

    posix_spawn_file_actions_t actions;
    if (int e = posix_spawn_file_actions_init(&actions); e != 0)
        return std::unexpected(errno_code(e));
    posix_spawnattr_t attr;
    if (int e = posix_spawnattr_init(&attr); e != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return std::unexpected(errno_code(e));
    }

    // Holds the first error. Later steps are skipped once it is set, but control still reaches the
    // two destroy calls below.
    int rc = 0;
    for (int i = 0; i < 3 && rc == 0; ++i) {
        switch (modes[i]) {
        case Stdio::Inherit:
            break;
        case Stdio::Null:
            rc = posix_spawn_file_actions_addopen(&actions, i, "/dev/null",
                                                  i == 0 ? O_RDONLY : O_WRONLY, 0);
            break;
        case Stdio::Pipe: {
            // The child's end: the read end for its input, the write end for its outputs.
            int child_end = i == 0 ? pipes[i]->read.get() : pipes[i]->write.get();
            rc = posix_spawn_file_actions_adddup2(&actions, child_end, i);
            break;
        }
        }
    }

    // Declared at function level because the child's dup2 happens during posix_spawn, so the copy
    // must stay open until then.
    Fd fd3_copy;
    if (rc == 0 && options.fd3 >= 0) {
        // A copy above the standard numbers, so that the dup2 never meets itself.
        fd3_copy = Fd(::fcntl(options.fd3, F_DUPFD_CLOEXEC, 10));
        rc = fd3_copy ? posix_spawn_file_actions_adddup2(&actions, fd3_copy.get(), 3) : errno;
    }

    // Ignored signals and the signal mask survive exec. The child gets the default SIGPIPE back
    // and an empty mask, so it does not inherit what ignore_sigpipe or the calling thread set.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t no_mask;
    sigemptyset(&no_mask);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &defaults);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &no_mask);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (options.own_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // Group 0 makes the child the leader of a new group whose id is its own pid, which is what
        // kill() relies on when it negates pid_.
        if (rc == 0) rc = posix_spawnattr_setpgroup(&attr, 0);
    }
    if (rc == 0) rc = posix_spawnattr_setflags(&attr, flags);

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    // The first argument is the name as given, not the path found. The pointers borrow from
    // program and args, which outlive the call.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    // start_child receives the new pid, or -1 on failure, while rc keeps the error code for the
    // check after the clean-up.
    if (rc == 0)
        termination::start_child([&] {
            rc = posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), environ);
            return rc == 0 ? pid : pid_t{-1};
        });
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::unexpected(errno_code(rc));

    Child child;
    child.pid_ = pid;
    child.own_group_ = options.own_group;
    // The parent keeps the opposite end of each pipe. The child's ends go away with pipes on
    // return; a write end left open here would stop the parent from seeing end of file.
    if (pipes[0]) child.in_ = std::move(pipes[0]->write);
    if (pipes[1]) child.out_ = std::move(pipes[1]->read);
    if (pipes[2]) child.err_ = std::move(pipes[2]->read);
    return child;
}

std::expected<CapturedOutput, std::error_code> run_captured(const std::filesystem::path& program,
                                                            const std::vector<std::string>& args) {
    auto child = spawn(program, args, {Stdio::Null, Stdio::Pipe, Stdio::Null});
    if (!child) return std::unexpected(child.error());
    CapturedOutput result;
    {
        // Output is read to its end before the wait. A child that writes more than the pipe holds
        // would otherwise block and never exit.
        auto out = child->take_stdout();
        if (out) {
            auto text = out->read_to_end();
            if (text) result.out = std::move(*text);
        }
    }
    auto status = child->wait();
    if (status) result.status = *status;
    return result;
}

std::expected<CapturedOutput, std::error_code> run_captured(const std::filesystem::path& program,
                                                            const std::vector<std::string>& args,
                                                            std::chrono::milliseconds limit,
                                                            int fd3) {
    using clock = std::chrono::steady_clock;
    // Taken before the spawn, so the time needed to start the program counts against the limit.
    const auto deadline = clock::now() + limit;
    SpawnOptions options{Stdio::Null, Stdio::Pipe, Stdio::Null};
    // The group lets the kill on timeout also reach processes the program started that stayed in
    // its group.
    options.own_group = true;
    options.fd3 = fd3;
    auto child = spawn(program, args, options);
    if (!child) return std::unexpected(child.error());
    auto left_ms = [&] {
        // Rounding up turns 0.3 ms into 1, so a result of 0 means the deadline has passed.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
        return static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
    };
    CapturedOutput result;
    bool in_time = true;
    if (auto out = child->take_stdout()) {
        char buf[8192];
        while (true) {
            pollfd p{out->get(), POLLIN, 0};
            const int rc = ::poll(&p, 1, left_ms());
            if (rc < 0 && errno == EINTR) continue;
            if (rc == 0) in_time = false;
            if (rc <= 0) break;
            const ssize_t n = ::read(out->get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            // A read of 0 is end of output. A read error ends the loop the same way and keeps what
            // has arrived so far.
            if (n <= 0) break;
            result.out.append(buf, static_cast<std::size_t>(n));
        }
    }
    // Its output has ended; the program itself must end in time too.
    while (in_time) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(child->pid()), &info, WEXITED | WNOHANG | WNOWAIT) !=
            0) {
            if (errno == EINTR) continue;
            break; // wait() reports it
        }
        if (info.si_pid == child->pid()) break;
        // A program can close its output and keep running, so its exit is polled for in steps of
        // at most 10 ms until the deadline.
        if (left_ms() == 0)
            in_time = false;
        else
            ::poll(nullptr, 0, std::min(left_ms(), 10));
    }
    if (!in_time) {
        // The kill comes first, so the wait that reaps the child does not last as long as the
        // program would have. Output captured so far is discarded.
        child->kill();
        (void)child->wait();
        return std::unexpected(std::make_error_code(std::errc::timed_out));
    }
    auto status = child->wait();
    if (status) result.status = *status;
    return result;
}

} // namespace vashtralen
