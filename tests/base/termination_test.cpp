// The end of the process on a terminating signal, in a child process of the test.
#include "base/process.hpp"
#include "base/termination.hpp"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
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
