/*
 * Feeds progress events to AppState and checks what can be read from it: the status line, the
 * current video and the processed entries. VideoStarted opens the current video, VideoFrame
 * updates its counts and smoothed rate, and VideoFinished turns it into an entry; the
 * remaining-time text is derived from those numbers. Where timing matters, times are passed in
 * from a fixed start instead of being read from the clock. The last test covers the shared, locked
 * state and its poisoning by a panic.
 */
#include "base/panic.hpp"
#include "console/src/app_state.hpp"

#include <gtest/gtest.h>

using namespace vashtralen;
using namespace std::chrono_literals;

namespace {

const Clock::time_point kT0{std::chrono::seconds(1000)};

// Also sets the caller's now to the start plus elapsed, so now belongs to the video built last.
VideoProgress video(std::optional<std::uint64_t> total, std::uint64_t done, double rate,
                    Clock::duration elapsed, Clock::time_point& now) {
    VideoProgress v;
    v.total_frames = total;
    v.frames_done = done;
    v.rate = rate;
    v.started = kT0;
    now = kT0 + elapsed;
    return v;
}

} // namespace

TEST(AppState, StatusLineRules) {
    AppState s = AppState::make();
    EXPECT_EQ(s.status, "Starting...");
    EXPECT_TRUE(s.status_visible);
    s.apply_event(ProgressEvent::Checking{"a.jpg"});
    EXPECT_EQ(s.status, "Optimize detector for your hardware");
    s.apply_event(ProgressEvent::FileDone{});
    EXPECT_FALSE(s.status_visible);
    s.apply_event(ProgressEvent::Checking{"b.jpg"});
    EXPECT_EQ(s.status, "Optimize detector for your hardware");
    // The hidden line still holds the very text Checking would write, so a marker is needed to
    // tell whether the next event touches it.
    s.status = "kept";
    s.apply_event(ProgressEvent::Checking{"c.jpg"});
    EXPECT_EQ(s.status, "kept"); // hidden status line: unchanged
    s.apply_event(ProgressEvent::Status{"Scanning files..."});
    EXPECT_TRUE(s.status_visible);
    EXPECT_EQ(s.status, "Scanning files...");
    s.apply_event(ProgressEvent::VideoFrame{1, true}); // no video: only hides the status line
    EXPECT_FALSE(s.status_visible);
    EXPECT_FALSE(s.current_video);
    s.apply_event(ProgressEvent::Finished{});
    EXPECT_TRUE(s.done);
}

TEST(AppState, VideoLifecycleAndEntries) {
    AppState s;
    s.apply_event(ProgressEvent::VideoFinished{});
    EXPECT_TRUE(s.processed.empty());
    for (bool flag : {false, true}) {
        s.apply_event_at(ProgressEvent::VideoStarted{100, "v.mp4"}, kT0);
        ASSERT_TRUE(s.current_video);
        EXPECT_EQ(s.current_video->started, kT0);
        s.apply_event_at(ProgressEvent::VideoFrame{1, false}, kT0);
        s.apply_event_at(ProgressEvent::VideoFrame{2, flag}, kT0);
        // The frame number is a running total, not an increment: 1 and then 2 gives 2, not 3.
        EXPECT_EQ(s.current_video->frames_done, 2u);
        EXPECT_EQ(s.current_video->frames_flagged, flag ? 1u : 0u);
        s.apply_event(ProgressEvent::VideoFinished{});
        EXPECT_FALSE(s.current_video);
        ASSERT_FALSE(s.processed.empty());
        EXPECT_EQ(s.processed.back().name, "v.mp4");
        EXPECT_EQ(s.processed.back().flagged(), flag);
        EXPECT_FALSE(s.processed.back().is_error());
    }
    // A new video replaces one that never finished, without an entry.
    s.apply_event_at(ProgressEvent::VideoStarted{std::nullopt, "a"}, kT0);
    s.apply_event_at(ProgressEvent::VideoStarted{5, "b"}, kT0);
    EXPECT_EQ(s.current_video->name, "b");
    EXPECT_EQ(s.processed.size(), 2u);
}

TEST(AppState, RateIsSmoothedPerEvent) {
    AppState s;
    s.apply_event_at(ProgressEvent::VideoStarted{1000, "v"}, kT0);
    for (std::uint64_t f = 1; f <= 29; ++f)
        s.apply_event_at(ProgressEvent::VideoFrame{f, false}, kT0 + 900ms);
    EXPECT_EQ(s.current_video->frames_done, 29u);
    EXPECT_FALSE(s.current_video->rate);
    EXPECT_EQ(s.current_video->eta_text_at(kT0 + 900ms), "[calculating]");
    s.apply_event_at(ProgressEvent::VideoFrame{40, false}, kT0 + 2s);
    EXPECT_DOUBLE_EQ(*s.current_video->rate, 20.0);
    s.apply_event_at(ProgressEvent::VideoFrame{100, false}, kT0 + 4s);
    // The first rate was taken as it is, 40 frames in 2 s. Now 100 frames in 4 s average 25 since
    // the start, and a tenth of that plus nine tenths of 20 gives 20.5.
    EXPECT_DOUBLE_EQ(*s.current_video->rate, 25.0 * 0.1 + 20.0 * 0.9);
    // Fewer than two frames: unchanged.
    s.apply_event_at(ProgressEvent::VideoFrame{1, false}, kT0 + 5s);
    EXPECT_DOUBLE_EQ(*s.current_video->rate, 25.0 * 0.1 + 20.0 * 0.9);
}

TEST(AppState, EtaText) {
    Clock::time_point now;
    struct Case {
        std::optional<std::uint64_t> total;
        std::uint64_t done;
        double rate;
        Clock::duration elapsed;
        std::optional<std::string> expected;
    };
    // The text is the remaining frames over the rate, rounded up: 100 / 2 is 50 s, and 1 / 3
    // becomes 1 s. Being past the total gives zero. A total of 0 gives no text, but 29 frames
    // still show as calculating, so the warm-up is tested before it. The last case exceeds the
    // integer range and is held at 2^64 - 1 seconds, which is 5124095576030431 hours and 15
    // seconds.
    std::vector<Case> cases{
        {std::nullopt, 100, 2.0, 20s, std::nullopt},
        {130, 30, 2.0, 10s, "00:00:50"},
        {31, 30, 3.0, 10s, "00:00:01"},
        {400030, 30, 1.0, 10s, "111:06:40"},
        {0, 30, 1.0, 10s, std::nullopt},
        {0, 29, 1.0, 10s, "[calculating]"},
        {100, 30, 1.0, 9s, "[calculating]"},
        {10, 50, 1.0, 60s, "00:00:00"},
        {100, 30, 0.0, 10s, std::nullopt},
        {18446744073709551615ull, 30, 1e-300, 10s, "5124095576030431:00:15"},
    };
    for (const Case& c : cases) {
        VideoProgress v = video(c.total, c.done, c.rate, c.elapsed, now);
        EXPECT_EQ(v.eta_text_at(now), c.expected) << c.done << " " << c.rate;
    }
    VideoProgress no_rate = video(100, 50, 1.0, 20s, now);
    // A missing rate means still calculating, while a rate of 0 in the table gives no text.
    no_rate.rate.reset();
    EXPECT_EQ(no_rate.eta_text_at(now), "[calculating]");
}

TEST(AppState, RunFailureEndsTheRunAndPoisonedLockPanics) {
    SharedAppState shared;
    record_run_failure(shared, "output directory cannot be created");
    {
        // This guard must be gone before the same thread calls lock() again, hence the scope.
        auto g = shared.lock();
        EXPECT_TRUE(g->done);
        EXPECT_EQ(g->run_error, "output directory cannot be created");
    }
    // The hook is put back by hand on the last line; the checks until then are EXPECT, which do
    // not leave the test early.
    auto silent = take_panic_hook();
    set_panic_hook(silent_panic_hook());
    auto r = catch_panic([&] {
        // Unwinding destroys this guard during the panic, which leaves the state poisoned; the
        // next lock() then panics instead of giving access.
        auto g = shared.lock();
        panic("fault while holding the lock");
    });
    EXPECT_FALSE(r);
    EXPECT_TRUE(shared.poisoned());
    auto again = catch_panic([&] { (void)shared.lock(); });
    EXPECT_FALSE(again);
    set_panic_hook(silent);
}
