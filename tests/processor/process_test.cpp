/*
 * Checks how child processes are started, fed and cleaned up, using small system programs as
 * children. Arguments must arrive untouched, a bare name must be looked up only in absolute PATH
 * entries, and start failures must come back as errors. The last tests cover pipes and signals: a
 * write to a finished child fails, and a child that goes out of scope leaves no zombie behind.
 */
#include "base/process.hpp"
#include "processor/test_support.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>

using namespace vashtralen;
namespace fs = std::filesystem;

namespace {

// Sets PATH for one scope. An empty saved_ means the variable did not exist, so it is removed
// again instead of being left as an empty string.
class ScopedPath {
  public:
    explicit ScopedPath(const char* value) {
        if (const char* old = std::getenv("PATH")) saved_ = old;
        ::setenv("PATH", value, 1);
    }
    ~ScopedPath() {
        if (saved_)
            ::setenv("PATH", saved_->c_str(), 1);
        else
            ::unsetenv("PATH");
    }

  private:
    std::optional<std::string> saved_;
};

// ECHILD means the pid is no longer a child of this process, so it was already waited for. A
// running child would give 0 and a zombie its own pid; both count as not reaped.
bool reaped(pid_t pid) {
    errno = 0;
    return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

} // namespace

TEST(Process, ArgumentsPassOneByOneWithoutAShell) {
    // printf repeats its format for each argument, so every argument shows up in its own brackets,
    // including the empty one at the end.
    auto out = run_captured("/usr/bin/printf", {"[%s]\n", "a b", "$(echo no)", "'q'", ";|&", ""});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->out, "[a b]\n[$(echo no)]\n['q']\n[;|&]\n[]\n");
    EXPECT_TRUE(out->status.success());
}

TEST(Process, NullInputReadsTheEndAtOnce) {
    auto out = run_captured("cat", {});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->out, "");
}

TEST(Process, MissingProgramAndDirectoryAreStartErrors) {
    auto missing = spawn("/no/such/program", {}, {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::make_error_code(std::errc::no_such_file_or_directory));
    test::TempDir dir;
    fs::create_directories(dir.path() / "tool.exe");
    EXPECT_FALSE(spawn(dir.path() / "tool.exe", {}, {}));
}

TEST(Process, PathSearchSkipsEmptyAndRelativeEntries) {
    test::TempDir dir;
    test::touch(dir.path() / "localtool", "#!/bin/sh\necho local\n");
    fs::permissions(dir.path() / "localtool", fs::perms::owner_all);
    test::CurrentDir cd(dir.path());
    {
        // The tool sits in the current directory, so an empty entry or a dot, if honoured, would
        // find it.
        ScopedPath path(":.:bin");
        EXPECT_FALSE(search_path("localtool"));
        EXPECT_FALSE(spawn("localtool", {}, {}));
    }
    {
        ScopedPath path("");
        EXPECT_FALSE(spawn("cat", {}, {}));
    }
    {
        ScopedPath path((":" + dir.path().native()).c_str());
        auto out = run_captured("localtool", {});
        ASSERT_TRUE(out);
        EXPECT_EQ(out->out, "local\n");
    }
}

TEST(Process, WriteToADeadChildIsAnError) {
    auto child = spawn("true", {}, {Stdio::Pipe, Stdio::Null, Stdio::Null});
    ASSERT_TRUE(child);
    auto in = child->take_stdin();
    ASSERT_TRUE(in);
    // Waiting first makes sure the reading end is gone; otherwise the write could still land in
    // the pipe's buffer. Getting an error back also shows that SIGPIPE did not end the test
    // process.
    ASSERT_TRUE(child->wait());
    std::vector<std::uint8_t> data(1 << 16, 7);
    auto w = in->write_all(data);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), std::make_error_code(std::errc::broken_pipe));
}

TEST(Process, ChildrenGetTheDefaultSigpipeAndAreReaped) {
    pid_t pid;
    {
        auto child = spawn("yes", {}, {Stdio::Null, Stdio::Pipe, Stdio::Null});
        ASSERT_TRUE(child);
        pid = child->pid();
        auto out = child->take_stdout();
        std::vector<std::uint8_t> buf(100);
        ASSERT_TRUE(out->read_full(buf));
        out->close();
        auto status = child->wait();
        ASSERT_TRUE(status);
        // An ignored SIGPIPE is inherited through exec, so dying from the signal proves that the
        // child had the default action restored.
        EXPECT_EQ(status->signal, SIGPIPE);
    }
    EXPECT_TRUE(reaped(pid));
    {
        // Releasing a child closes its pipes first, so one that reads its input ends.
        auto child = spawn("cat", {}, {Stdio::Pipe, Stdio::Null, Stdio::Null});
        ASSERT_TRUE(child);
        pid = child->pid();
    }
    EXPECT_TRUE(reaped(pid));
}
