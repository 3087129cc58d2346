// How many threads a pass takes beside other work.
#include "tensor/cpu_runtime.hpp"

#include <gtest/gtest.h>
#include <set>

using vashtralen::detail::pass_threads;

TEST(PassThreads, KeepsOffCoresOthersUseOnlyWhileHalfTheShareStaysFree) {
    struct Case {
        int limit, cores;
        double others;
        int want;
    } cases[] = {
        {8, 8, 0.0, 8},    // quiet
        {8, 8, 0.4, 8},    // a passing daemon
        {8, 8, 2.0, 6},    //
        {8, 8, 4.0, 4},    // half the machine taken
        {8, 8, 5.0, 9},    // the cores must be shared anyway: one thread more for short waits
        {8, 8, 50.0, 9},   // heavy load
        {16, 8, 50.0, 16}, // already more threads than cores
        {4, 8, 4.0, 2},    // a pass beside another on half the cores meets half the others
        {4, 8, 9.0, 4},    //
        {1, 8, 6.0, 1},    //
        {64, 64, 3.0, 56}, // counts move in steps of an eighth
        {64, 64, 20.0, 40},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pass_threads(c.limit, c.cores, c.others), c.want)
            << c.limit << " of " << c.cores << " cores, others " << c.others;
}

TEST(PassThreads, UsesAFewCountsWhateverTheLoad) {
    for (const int limit : {1, 2, 3, 8, 12, 64}) {
        std::set<int> counts;
        for (int quarter = 0; quarter <= 400; ++quarter)
            counts.insert(pass_threads(limit, limit, quarter / 4.0));
        EXPECT_LE(counts.size(), 6u) << limit;
        EXPECT_GE(*counts.begin(), std::max(1, limit / 2)) << limit;
        EXPECT_EQ(*counts.rbegin(), limit + 1);
    }
}

TEST(PassThreads, TheNextPassStaysWithinTheCallersLimit) {
    const vashtralen::ProcessorThreadLimit limit(3);
    for (int i = 0; i < 3; ++i) {
        const int n = vashtralen::processor_threads_for_next_pass();
        EXPECT_GE(n, 1);
        EXPECT_LE(n, 3);
    }
}

TEST(PassesAtOnce, SideBySideOnlyOnceOthersTakeMoreThanHalfTheCores) {
    using vashtralen::detail::passes_at_once;
    struct Case {
        std::size_t busy;
        int threads, cores;
        double others;
        std::size_t want;
    } cases[] = {
        {4, 8, 8, 0.0, 1}, // quiet
        {4, 8, 8, 4.0, 1}, // half taken: a pass on every free core still does best
        {4, 8, 8, 4.5, 4}, //
        {4, 8, 8, 30.0, 4}, {4, 4, 8, 30.0, 2}, // each pass keeps two threads
        {4, 2, 2, 5.0, 1},                      // too few to split
        {1, 8, 8, 30.0, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(passes_at_once(c.busy, c.threads, c.cores, c.others), c.want)
            << c.threads << " threads of " << c.cores << " cores, others " << c.others;
}

#if defined(__linux__)
#include <cstdint>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

// A user who started the scan with nice keeps it: the turn request rewrites the thread's whole
// scheduling record, so it must carry the policy and nice value over.
TEST(ShortTurns, KeepTheThreadsNiceValueAndGoBackToTheDefault) {
    using vashtralen::detail::request_short_turns;
    using vashtralen::detail::turn_length_ns;
    // A thread of its own: a raised nice value cannot be lowered again without privileges.
    std::thread([] {
        const auto tid = static_cast<id_t>(::gettid());
        ASSERT_EQ(::setpriority(PRIO_PROCESS, tid, 7), 0);
        const auto by_default = turn_length_ns();
        if (!request_short_turns(true)) GTEST_SKIP() << "no turn-length request here";
        EXPECT_EQ(::getpriority(PRIO_PROCESS, tid), 7);
        // Kernels before custom turn lengths take the request and keep nothing of it.
        if (turn_length_ns() != by_default) {
            EXPECT_EQ(turn_length_ns(), vashtralen::detail::kShortTurnNs);
        }
        // What the thread starts begins with the default turns, not with its own.
        std::uint64_t started_with = 0;
        std::thread([&] { started_with = turn_length_ns(); }).join();
        EXPECT_EQ(started_with, by_default);
        ASSERT_TRUE(request_short_turns(false));
        EXPECT_EQ(::getpriority(PRIO_PROCESS, tid), 7);
        EXPECT_EQ(turn_length_ns(), by_default);
    }).join();
}
#endif
