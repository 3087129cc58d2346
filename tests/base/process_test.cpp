// Child processes run for their output within a time limit.
#include "base/process.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>

using namespace vashtralen;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Whether the process is gone or only waits to be reaped by whoever adopted it.
bool ended(pid_t pid) {
    // A killed process disappears only once it is reaped, which happens in its own time, so the
    // state is polled for about 2 s (200 times 10 ms).
    for (int i = 0; i < 200; ++i) {
        // Signal 0 delivers nothing and only tests for the process. ESRCH is required because a
        // call refused with EPERM still means that it exists.
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string pid_text, name, state;
        if (stat >> pid_text >> name >> state && state == "Z") return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

} // namespace

TEST(RunCaptured, AProgramThatOutlivesItsLimitIsEndedWithWhatItStarted) {
    const fs::path pid_file = fs::temp_directory_path() / ("vsh-run-" + std::to_string(::getpid()));
    // Each script leaves a sleep in the background and records its pid. The shell then waits with
    // its output open, or waits with its output closed, so that the end of output comes long
    // before the exit, or exits at once while the sleep still holds the output.
    struct Case {
        const char* what;
        std::string script;
    } cases[] = {
        {"silent", "sleep 60 & echo $! > " + pid_file.native() + "; wait"},
        {"output closed", "exec >&-; sleep 60 & echo $! > " + pid_file.native() + "; wait"},
        {"output held by what it started",
         "echo partial; sleep 60 & echo $! > " + pid_file.native() + "; exit 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A pid left by the previous case would pass for this one's.
        fs::remove(pid_file);
        auto r = run_captured("/bin/sh", {"-c", c.script}, 300ms);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), std::errc::timed_out);
        pid_t started = 0;
        std::ifstream(pid_file) >> started;
        ASSERT_GT(started, 0);
        EXPECT_TRUE(ended(started));
    }
    fs::remove(pid_file);
    // In time, the output and the status are as without a limit.
    auto r = run_captured("/bin/sh", {"-c", "echo hello; exit 3"}, 5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "hello\n");
    EXPECT_EQ(r->status.code, 3);
}

// A child is waited for while it makes progress, and killed with what it started once it has
// made none for the limit.
TEST(WaitUnlessStalled, ProgressKeepsAChildAliveAndAStallEndsItsGroup) {
    const fs::path dir = fs::temp_directory_path() / ("vsh-stall-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path pid_file = dir / "pid";
    const fs::path grows = dir / "grows";
    // Ten rounds of 0.2 s last 2 s, twice the 1000 ms limit, but the gaps between writes stay well
    // below it; a limit on the total time would end this child.
    struct Case {
        const char* what;
        std::string script;
        bool stalled;
    } cases[] = {
        {"growing for twice the limit",
         "for i in 1 2 3 4 5 6 7 8 9 10; do echo x >> " + grows.native() + "; sleep 0.2; done",
         false},
        {"silent", "sleep 60 & echo $! > " + pid_file.native() + "; wait", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(pid_file);
        fs::remove(grows);
        SpawnOptions options{Stdio::Null, Stdio::Null, Stdio::Null};
        // The script's sleep joins this group, so killing the group reaches it as well as the
        // shell.
        options.own_group = true;
        auto child = spawn("/bin/sh", {"-c", c.script}, options);
        ASSERT_TRUE(child);
        // A file that does not exist counts as size 0, so the silent script, which never creates
        // it, shows a constant value and hence no progress.
        auto size = [&] {
            std::error_code ec;
            auto n = fs::file_size(grows, ec);
            return ec ? std::uint64_t{0} : static_cast<std::uint64_t>(n);
        };
        auto r = child->wait_unless_stalled(1000ms, size);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->stalled, c.stalled);
        if (c.stalled) {
            EXPECT_EQ(r->status.signal, SIGKILL);
            pid_t started = 0;
            std::ifstream(pid_file) >> started;
            ASSERT_GT(started, 0);
            EXPECT_TRUE(ended(started));
        } else {
            EXPECT_TRUE(r->status.success());
        }
    }
    fs::remove_all(dir);
}
