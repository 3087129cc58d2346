/*
 * Checks how a panic travels: the hook is called with its location and message, and catch_panic
 * returns it as an error value, while an uncaught one ends the thread or the process. The hook is
 * shared by all threads, so tests that replace it in their own process hold a HookGuard. Ends of
 * the process are observed in a forked child, whose exit status carries the result.
 */
#include "base/panic.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace vashtralen;

namespace {

// Restores whatever hook a test replaced.
struct HookGuard {
    // Taken on construction, so the guard has to come before the test's own set_panic_hook. The
    // destructor also runs when a failed ASSERT returns early.
    std::shared_ptr<const PanicHook> saved = take_panic_hook();
    ~HookGuard() { set_panic_hook(saved); }
};

} // namespace

TEST(Panic, HookRunsBeforeUnwindingAndGuardTurnsItIntoAValue) {
    HookGuard guard;
    std::vector<std::string> seen;
    bool unwound_when_hook_ran = true;
    set_panic_hook([&](const PanicInfo& info) {
        seen.push_back(render_panic(info));
        unwound_when_hook_ran = false;
    });
    int line = 0;
    auto result = catch_panic([&]() -> int {
        // The panic call sits one line below, hence the + 1; the two statements must stay
        // adjacent.
        line = __LINE__ + 1;
        panic("boom");
    });
    ASSERT_FALSE(result.has_value());
    EXPECT_FALSE(unwound_when_hook_ran);
    EXPECT_EQ(result.error().message, "boom");
    EXPECT_EQ(result.error().location.file, "tests/base/panic_test.cpp");
    EXPECT_EQ(result.error().location.line, static_cast<std::uint32_t>(line));
    EXPECT_GT(result.error().location.column, 0u);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], "panicked at tests/base/panic_test.cpp:" + std::to_string(line) + ":" +
                           std::to_string(result.error().location.column) + ":\nboom");
}

TEST(Panic, PayloadWithoutTextRendersLocationOnly) {
    HookGuard guard;
    set_panic_hook(silent_panic_hook());
    auto result = catch_panic([] { panic_without_message(); });
    ASSERT_FALSE(result.has_value());
    EXPECT_FALSE(result.error().message.has_value());
    std::string text = render_panic(result.error());
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // The text ends with the column, so for column 37 the last character is 7, with no colon after
    // it.
    EXPECT_EQ(text.back(), std::to_string(result.error().location.column).back());
}

TEST(Panic, GuardPassesValuesAndOtherExceptionsThrough) {
    EXPECT_EQ(catch_panic([] { return 7; }).value(), 7);
    EXPECT_TRUE(catch_panic([] {}).has_value());
    EXPECT_THROW((void)catch_panic([]() -> int { throw std::runtime_error("x"); }),
                 std::runtime_error);
}

TEST(Panic, TakeHandsBackTheInstalledHookAndSetPutsItBack) {
    HookGuard guard;
    int calls = 0;
    set_panic_hook([&](const PanicInfo&) { ++calls; });
    auto mine = take_panic_hook();
    set_panic_hook(silent_panic_hook());
    (void)catch_panic([] { panic("silenced"); });
    EXPECT_EQ(calls, 0);
    set_panic_hook(mine);
    (void)catch_panic([] { panic("seen"); });
    EXPECT_EQ(calls, 1);
}

TEST(Panic, HookSeesPanicsOfOtherThreadsAndThreadBodyEndsOnlyThatThread) {
    HookGuard guard;
    std::atomic<int> calls{0};
    set_panic_hook([&](const PanicInfo&) { ++calls; });
    std::thread t(thread_body([] { panic("in a worker"); }));
    // Returning from join shows that the panic did not reach std::terminate, which would have
    // ended the whole test process.
    t.join();
    EXPECT_EQ(calls.load(), 1);
}

namespace {

// Gives the exit code, or 128 plus the signal number for a killed child: SIGABRT is 6 on Linux, so
// an abort gives 134.
int exit_status_of_child(void (*body)()) {
    pid_t pid = fork();
    if (pid == 0) {
        // Outside the test framework's own exception handling, as on a real main thread.
        [body]() noexcept { body(); }();
        // Leaves without running exit handlers or flushing stdio buffers copied from the parent.
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

TEST(Panic, UncaughtPanicOnTheMainThreadExitsWith101) {
    int status = exit_status_of_child([] {
        install_fault_handlers();
        set_panic_hook(silent_panic_hook());
        panic("uncaught");
    });
    EXPECT_EQ(status, 101);
}

TEST(Panic, ExhaustedMemoryAbortsAndIsNoPanic) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator handles exhausted memory itself";
#endif
    int status = exit_status_of_child([] {
        install_fault_handlers();
        std::atomic<bool> hook_ran{false};
        set_panic_hook([&](const PanicInfo&) { hook_ran = true; });
        // A request no allocator can satisfy.
        volatile std::size_t huge = std::size_t(1) << 62;
        auto* p = new char[huge];
        p[0] = 1;
        // A panic would leave with 101 as above; 3 or 4 would mean that the allocation came back.
        _exit(hook_ran ? 3 : 4);
    });
    EXPECT_EQ(status, 128 + SIGABRT);
}
