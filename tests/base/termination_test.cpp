// The end of the process on a terminating signal, in a child process of the test.
#include "base/panic.hpp"
#include "base/process.hpp"
#include "base/termination.hpp"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

using namespace vashtralen;
namespace fs = std::filesystem;

namespace {

void make_file(int dir, const char* name) {
    int fd = ::openat(dir, name, O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, "x", 1) != 1) std::abort();
    ::close(fd);
}

// A new, empty folder of its own in the temporary folder.
fs::path make_temp_dir() {
    std::string tmpl = (fs::temp_directory_path() / "vashtralen-term-XXXXXX").native();
    if (::mkdtemp(tmpl.data()) == nullptr) return {};
    return tmpl;
}

} // namespace

TEST(TerminationDeathTest, SignalEndsChildrenRemovesPartialFilesAndExits) {
    const fs::path dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    EXPECT_EXIT(
        {
            termination::watch_signals();
            int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            make_file(d, "partial.jpg");
            termination::PartialFile partial(d, "partial.jpg");
            make_file(d, "complete.jpg");
            termination::PartialFile complete(d, "complete.jpg");
            complete.forget();
            ::close(d); // the token keeps its own descriptor
            auto child = spawn("/bin/sleep", {"60"}, {});
            if (!child) std::abort();
            std::ofstream(dir / "child") << child->pid();
            ::kill(::getpid(), SIGTERM);
            for (;;)
                ::pause();
        },
        testing::ExitedWithCode(128 + SIGTERM), "");
    EXPECT_FALSE(fs::exists(dir / "partial.jpg"));
    EXPECT_TRUE(fs::exists(dir / "complete.jpg"));
    pid_t child = 0;
    std::ifstream(dir / "child") >> child;
    ASSERT_GT(child, 0);
    EXPECT_NE(::kill(child, 0), 0) << "the child outlived the process";
    fs::remove_all(dir);
}

// A signal that comes while a file is being created waits for its registration, so the clean-up
// still removes it.
TEST(TerminationDeathTest, SignalDuringCreationStillRemovesTheFile) {
    const fs::path dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    EXPECT_EXIT(
        {
            termination::watch_signals();
            int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            termination::PartialFile partial(d, [&]() -> std::optional<std::string> {
                make_file(d, "new.jpg");
                ::kill(::getpid(), SIGTERM);
                // Time for the clean-up to start, had it not to wait.
                ::usleep(200 * 1000);
                return "new.jpg";
            });
            for (;;)
                ::pause();
        },
        testing::ExitedWithCode(128 + SIGTERM), "");
    EXPECT_FALSE(fs::exists(dir / "new.jpg"));
    fs::remove_all(dir);
}

// The signal's clean-up ends children, which can let the work finish and main return at once:
// the end stays the signal's, not success.
TEST(TerminationDeathTest, ANormalEndDuringTheCleanUpLeavesItTheSignalsEnd) {
    static std::atomic<bool> cleaning{false};
    EXPECT_EXIT(
        {
            termination::watch_signals();
            termination::set_restore_terminal([] {
                cleaning.store(true);
                ::usleep(200 * 1000);
            });
            ::kill(::getpid(), SIGTERM);
            while (!cleaning.load())
                ::usleep(1000);
            termination::exit_process(0);
        },
        testing::ExitedWithCode(128 + SIGTERM), "");
}

namespace {

// A pseudo-terminal whose far side stands for the user's terminal.
struct Pty {
    int master = -1, slave = -1;
    Pty() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
        const char* name = ::ptsname(master);
        if (name) slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    ~Pty() {
        if (slave >= 0) ::close(slave);
        if (master >= 0) ::close(master);
    }
    std::string drain() const {
        std::string out;
        char buf[256];
        int flags = ::fcntl(master, F_GETFL);
        ::fcntl(master, F_SETFL, flags | O_NONBLOCK);
        for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;)
            out.append(buf, static_cast<std::size_t>(n));
        return out;
    }
};

volatile std::uintptr_t no_address = 0;

} // namespace

// Every fatal end the process can still act on puts the terminal back: the mode (through the
// reset of a fault or abort, or the clean-up of a terminating signal) and the screen.
TEST(FatalEnd, TheTerminalIsPutBackOnEveryWayOut) {
    struct Case {
        const char* what;
        void (*end)();
        bool under_sanitizers; // the sanitizers end these themselves
    } cases[] = {
        {"abort", [] { std::abort(); }, true},
        {"exhausted memory",
         [] {
             // The handler that turns an allocation failure into the end of the process.
             install_fault_handlers();
             static volatile std::size_t huge = std::size_t{1} << 62;
             void* p = ::operator new(huge);
             ::operator delete(p);
         },
         false},
        {"fault", [] { *reinterpret_cast<volatile int*>(no_address) = 1; }, false},
        {"SIGUSR1", [] { ::kill(::getpid(), SIGUSR1); }, true},
        {"SIGABRT sent", [] { ::kill(::getpid(), SIGABRT); }, true},
    };
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr bool sanitized = true;
#else
    constexpr bool sanitized = false;
#endif
    for (const auto& c : cases) {
        if (sanitized && !c.under_sanitizers) continue;
        SCOPED_TRACE(c.what);
        Pty pty;
        ASSERT_GE(pty.slave, 0);
        struct termios before {};
        ASSERT_EQ(::tcgetattr(pty.slave, &before), 0);
        ASSERT_TRUE(before.c_lflag & ICANON);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            termination::watch_signals();
            struct termios raw = before;
            ::cfmakeraw(&raw);
            // As the interface sets it up: the mode for a fatal end, the hook for a signal's.
            termination::set_fatal_terminal_reset(pty.slave, before, pty.slave, "RESET");
            termination::set_restore_terminal([&] {
                ::tcsetattr(pty.slave, TCSANOW, &before);
                (void)!::write(pty.slave, "HOOK", 4);
            });
            if (::tcsetattr(pty.slave, TCSANOW, &raw) != 0) ::_exit(3);
            c.end();
            for (;;)
                ::pause();
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        struct termios after {};
        ASSERT_EQ(::tcgetattr(pty.slave, &after), 0);
        EXPECT_TRUE(after.c_lflag & ICANON);
        EXPECT_TRUE(after.c_lflag & ECHO);
        const std::string written = pty.drain();
        if (std::string(c.what) == "SIGUSR1") {
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 128 + SIGUSR1);
            EXPECT_NE(written.find("HOOK"), std::string::npos);
        } else {
            EXPECT_NE(written.find("RESET"), std::string::npos) << written;
            if (!sanitized) {
                ASSERT_TRUE(WIFSIGNALED(status));
                EXPECT_EQ(WTERMSIG(status), std::string(c.what) == "fault" ? SIGSEGV : SIGABRT);
            }
        }
    }
}

namespace {

// Leaves room for what is mapped now, none for a thread's stack, then watches the signals; the
// panic leaves it as it would leave main.
void watch_signals_without_room() noexcept {
    install_fault_handlers();
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    statm >> pages;
    const rlim_t now = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
    struct rlimit limit {};
    limit.rlim_cur = limit.rlim_max = now + (1 << 20);
    ::setrlimit(RLIMIT_AS, &limit);
    termination::watch_signals();
    std::_Exit(0);
}

} // namespace

// With no thread to wait for the signals the process cannot run safely: it ends as a thread
// that cannot be started does.
TEST(TerminationDeathTest, SignalThreadThatCannotStartIsAPanic) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers reserve more address space than the limit leaves";
#endif
    EXPECT_EXIT(watch_signals_without_room(), testing::ExitedWithCode(101),
                "panicked at .*failed to spawn the signal thread");
}
