// The busy load of the benchmarks: children that run while it lives and are gone after.
#include "busy_load.hpp"

#include <cerrno>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using vashtralen::bench::BusyLoad;

namespace {

// The scheduler state letter of a process ('R' running or ready, 'S' asleep, 'Z' unreaped...).
char state_of(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_text, name;
    char state = '?';
    stat >> pid_text >> name >> state;
    return state;
}

// Resident kibibytes of a process.
long resident_kib(long pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1;
}

} // namespace

TEST(BusyLoad, ChildrenSpinWhileItLivesAndAreReapedAfter) {
    for (const int k : {0, 1, 3}) {
        std::vector<long> children;
        {
            // Threads already running, as OpenMP's are when a bench makes the load.
            std::jthread other([] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); });
            const BusyLoad load(k);
            ASSERT_EQ(load.processes(), k);
            children = load.children();
            for (const long pid : children) {
                EXPECT_NE(pid, ::getpid());
                EXPECT_EQ(state_of(pid), 'R') << "child " << pid << " of " << k;
            }
        }
        for (const long pid : children) {
            // Reaped: no longer a child of ours, and no process of that id (short of reuse).
            EXPECT_EQ(::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG), -1);
            EXPECT_EQ(errno, ECHILD);
            EXPECT_NE(state_of(pid), 'R');
        }
    }
}

// A forked child would share the measuring process's pages copy-on-write, so that each page a
// measured pass writes would be copied: a cost no other program on the machine imposes.
TEST(BusyLoad, ChildrenShareNoMemoryWithTheMeasuringProcess) {
    constexpr std::size_t kBytes = std::size_t{256} << 20;
    std::vector<unsigned char> touched(kBytes, 1);
    const BusyLoad load(1);
    const long child_kib = resident_kib(load.children().at(0));
    ASSERT_GT(child_kib, 0);
    EXPECT_LT(child_kib, static_cast<long>(kBytes >> 10) / 4);
    EXPECT_GT(resident_kib(::getpid()), static_cast<long>(kBytes >> 10));
}
