/*
 * Turns progress events into changes of the run state and estimates a video's remaining time from
 * its frame count and smoothed rate. A frame event stores the new count first and then derives the
 * rate from it; the estimate later reads both. The current time is passed in, so one event is
 * judged against a single instant. Applying an event takes no lock itself: threads that share the
 * state reach it through the guard returned by `lock`.
 */
#include "console/src/app_state.hpp"

#include "base/panic.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

namespace vashtralen {

namespace {

double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// Saturating conversion: NaN and negatives give 0, values beyond the range the maximum.
std::uint64_t saturating_u64(double v) {
    // Written as a negated comparison because comparing NaN with anything is false, so NaN ends
    // here too.
    if (!(v > 0.0)) return 0;
    // The literal is 2^64, which a double holds exactly. Casting a value this large to 64 bits
    // would be undefined behaviour.
    if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

} // namespace

std::optional<std::string> VideoProgress::eta_text_at(Clock::time_point now) const {
    if (!total_frames) return std::nullopt;
    double elapsed = seconds_between(started, now);
    if (frames_done < 30 || elapsed < 10.0 || !rate) return std::string("[calculating]");
    if (*total_frames == 0 || !(*rate > 0.0)) return std::nullopt;
    // More frames than the announced total may have been done; the unsigned subtraction would then
    // wrap to a huge number.
    std::uint64_t remaining = *total_frames > frames_done ? *total_frames - frames_done : 0;
    // With 100 frames in total, 40 done and a rate of 7, 60 / 7 = 8.57 is rounded up to 9 and
    // shown as "00:00:09".
    std::uint64_t secs = saturating_u64(std::ceil(static_cast<double>(remaining) / *rate));
    char buf[64];
    std::snprintf(buf, sizeof buf, "%02llu:%02llu:%02llu",
                  static_cast<unsigned long long>(secs / 3600),
                  static_cast<unsigned long long>((secs % 3600) / 60),
                  static_cast<unsigned long long>(secs % 60));
    return std::string(buf);
}

void VideoProgress::update_rate_at(Clock::time_point now) {
    double t = seconds_between(started, now);
    if (t < 1.0 || frames_done < 2) return;
    double sample = static_cast<double>(frames_done) / t;
    // The sample is the average since the start, not the speed of the last frame. An old rate of
    // 20 and a sample of 30 give 3 + 18 = 21.
    rate = rate ? sample * 0.1 + *rate * 0.9 : sample;
}

void AppState::apply_event_at(ProgressEvent event, Clock::time_point now) {
    std::visit(
        [&](auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, ProgressEvent::Status>) {
                status_visible = true;
                status = std::move(e.text);
            } else if constexpr (std::is_same_v<E, ProgressEvent::Checking>) {
                if (status_visible) status = "Optimize detector for your hardware";
            } else if constexpr (std::is_same_v<E, ProgressEvent::FileDone>) {
                status_visible = false;
            } else if constexpr (std::is_same_v<E, ProgressEvent::Finished>) {
                done = true;
                status_visible = false;
            } else if constexpr (std::is_same_v<E, ProgressEvent::VideoStarted>) {
                VideoProgress v;
                v.name = std::move(e.name);
                v.total_frames = e.total_frames;
                v.started = now;
                // Replaces a video that never got its VideoFinished; that one leaves no entry in
                // `processed`.
                current_video = std::move(v);
            } else if constexpr (std::is_same_v<E, ProgressEvent::VideoFrame>) {
                status_visible = false;
                if (!current_video) return;
                // Must precede the rate update, which divides this count by the elapsed time.
                current_video->frames_done = e.frame_number;
                current_video->update_rate_at(now);
                if (e.flagged) ++current_video->frames_flagged;
            } else if constexpr (std::is_same_v<E, ProgressEvent::VideoFinished>) {
                if (!current_video) return;
                VideoProgress v = std::move(*current_video);
                current_video.reset();
                processed.push_back(
                    ProcessedEntry::verdict(std::move(v.name), v.frames_flagged > 0));
            }
        },
        event.value);
}

SharedAppState::Guard SharedAppState::lock(std::source_location where) {
    mutex_.lock();
    // Read only once the mutex is held, since a guard sets the flag before it unlocks. No Guard
    // exists yet at this point, so the mutex has to be released by hand before the panic.
    if (poisoned_.load()) {
        mutex_.unlock();
        panic("the run state lock is poisoned", where);
    }
    return Guard(this);
}

void record_run_failure(SharedAppState& state, std::string text) {
    // One guard covers both writes, so a reader under the lock can't see `done` without the error
    // text.
    auto guard = state.lock();
    guard->run_error = std::move(text);
    guard->done = true;
}

} // namespace vashtralen
