// How many threads a pass takes beside other work, and the restart that makes waiting threads
// sleep soon.
#include "tensor/cpu_runtime.hpp"

#include <array>
#include <cstdio>
#include <gtest/gtest.h>
#include <set>
#include <string>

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
        {8, 8, 5.0, 8},    // the cores must be shared anyway: all threads get the larger share
        {8, 8, 50.0, 8},   // heavy load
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
        EXPECT_LE(counts.size(), 5u) << limit;
        EXPECT_GE(*counts.begin(), std::max(1, limit / 2)) << limit;
        EXPECT_EQ(*counts.rbegin(), limit);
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

namespace {

// The probe's output (its argument list, then the OpenMP runtime's settings that it printed as it
// loaded), run with `env` in front.
std::string run_probe(const std::string& env) {
    const std::string command =
        "env -u OMP_WAIT_POLICY -u GOMP_SPINCOUNT OMP_DISPLAY_ENV=VERBOSE " + env +
        " '" RESTART_PROBE "' 'one arg' two 2>&1";
    FILE* p = popen(command.c_str(), "r");
    if (!p) return "popen failed";
    std::string out;
    std::array<char, 256> buf;
    while (std::fgets(buf.data(), buf.size(), p))
        out += buf.data();
    pclose(p);
    return out;
}

// The last spin count the OpenMP runtime reported as it loaded.
std::string loaded_spin_count(const std::string& out) {
    const auto at = out.rfind("GOMP_SPINCOUNT = '");
    if (at == std::string::npos) return "none";
    const auto from = at + 18;
    return out.substr(from, out.find('\'', from) - from);
}

} // namespace

TEST(RestartWithSleepingWaits, TheRuntimeLoadsWithAShortSpinUnlessTheEnvironmentChoseOne) {
    struct Case {
        const char* env;
        const char* spin;
    } cases[] = {
        {"", "2000"},
        {"OMP_WAIT_POLICY=ACTIVE", "30000000000"},
        {"GOMP_SPINCOUNT=77", "77"},
    };
    for (const auto& c : cases) {
        const std::string out = run_probe(c.env);
        EXPECT_EQ(loaded_spin_count(out), c.spin) << c.env << "\n" << out;
        // The program runs once, with its arguments as they were.
        EXPECT_NE(out.find("args: [one arg] [two]\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("args:"), out.rfind("args:")) << out;
    }
}
