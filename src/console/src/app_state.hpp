// The run state shared by the interface thread and the processing thread, and the progress
// messages from the processing thread to the interface.
//
// How a run that cannot finish is reported: processor::run returns an error (for example the
// output directory cannot be created, or the input directory does not exist), or a panic escapes
// it. detector_thread then records the failure with record_run_failure: `run_error` holds the
// text, `done` becomes true, and the header's status line shows the text for the rest of the
// session whatever events arrive later. After the user quits, main exits with status 1 and an
// "Error: " line. processor::run writes `run_error` itself for a run that reached its end but
// could not copy every flagged image: every file was processed, yet the run failed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <variant>
#include <vector>

namespace vashtralen {

using Clock = std::chrono::steady_clock;

struct VideoProgress {
    std::string name;
    std::optional<std::uint64_t> total_frames;
    std::uint64_t frames_done = 0;
    std::uint64_t frames_flagged = 0;
    Clock::time_point started{};
    // Frames per second since `started`, smoothed; absent until the first update.
    std::optional<double> rate;

    // Remaining time as "HH:MM:SS", "[calculating]" early on, or nothing.
    std::optional<std::string> eta_text() const { return eta_text_at(Clock::now()); }
    std::optional<std::string> eta_text_at(Clock::time_point now) const;

    // Applies one frame's rate step (frames_done already set).
    void update_rate_at(Clock::time_point now);
};

struct ProcessedEntry {
    // index 0: flagged (true) or not flagged (false); index 1: the error text.
    using Outcome = std::variant<bool, std::string>;

    std::string name;
    Outcome outcome;

    static ProcessedEntry verdict(std::string name, bool flagged) {
        return ProcessedEntry{std::move(name), Outcome(std::in_place_index<0>, flagged), {}};
    }
    static ProcessedEntry error(std::string name, std::string text) {
        return ProcessedEntry{
            std::move(name), Outcome(std::in_place_index<1>, std::move(text)), {}};
    }
    // Flagged, but what should have followed the verdict failed (its copy, for an image).
    static ProcessedEntry flagged_with_error(std::string name, std::string text) {
        ProcessedEntry e = verdict(std::move(name), true);
        e.flagged_error = std::move(text);
        return e;
    }
    bool is_error() const { return outcome.index() == 1; }
    bool flagged() const { return outcome.index() == 0 && std::get<0>(outcome); }
    // The entry's error text, if any: the outcome's, or the failure after a flagged verdict.
    const std::string* error_text() const {
        if (outcome.index() == 1) return &std::get<1>(outcome);
        return flagged_error ? &*flagged_error : nullptr;
    }

    // Set by flagged_with_error.
    std::optional<std::string> flagged_error;
};

struct ProgressEvent {
    struct Status {
        std::string text;
    };
    struct Checking {
        std::string name;
    };
    struct FileDone {};
    struct Finished {};
    struct VideoStarted {
        std::optional<std::uint64_t> total_frames;
        std::string name;
    };
    struct VideoFrame {
        std::uint64_t frame_number = 0;
        bool flagged = false;
    };
    struct VideoFinished {};

    using Variant =
        std::variant<Status, Checking, FileDone, Finished, VideoStarted, VideoFrame, VideoFinished>;
    Variant value;

    ProgressEvent(Status e) : value(std::move(e)) {}
    ProgressEvent(Checking e) : value(std::move(e)) {}
    ProgressEvent(FileDone e) : value(e) {}
    ProgressEvent(Finished e) : value(e) {}
    ProgressEvent(VideoStarted e) : value(std::move(e)) {}
    ProgressEvent(VideoFrame e) : value(e) {}
    ProgressEvent(VideoFinished e) : value(e) {}
};

struct AppState {
    std::string status = "Starting...";
    bool status_visible = true;
    bool update_available = false;
    std::string device_name;
    std::uint64_t device_count = 0;
    std::string ffmpeg_version;
    std::string input_path;
    std::string output_path;
    std::uint64_t total_files = 0;
    std::uint64_t processed_files = 0;
    std::vector<ProcessedEntry> processed;
    std::optional<VideoProgress> current_video;
    bool done = false;
    // Set when the run ended without finishing; see the top of this file.
    std::optional<std::string> run_error;

    static AppState make() { return AppState{}; }

    void apply_event(ProgressEvent event) { apply_event_at(std::move(event), Clock::now()); }
    void apply_event_at(ProgressEvent event, Clock::time_point now);
};

// The one lock around the run state. A thread that unwinds (panics) while holding it poisons it;
// taking a poisoned lock is a panic of the taker.
class SharedAppState {
  public:
    class Guard {
      public:
        AppState& operator*() const { return owner_->state_; }
        AppState* operator->() const { return &owner_->state_; }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() {
            if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
            owner_->mutex_.unlock();
        }

      private:
        friend class SharedAppState;
        explicit Guard(SharedAppState* owner)
            : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
        SharedAppState* owner_;
        int exceptions_;
    };

    SharedAppState() = default;
    explicit SharedAppState(AppState state) : state_(std::move(state)) {}

    Guard lock(std::source_location where = std::source_location::current());
    bool poisoned() const { return poisoned_.load(); }

  private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    AppState state_;
};

using SharedState = std::shared_ptr<SharedAppState>;

inline SharedState make_shared_state() {
    return std::make_shared<SharedAppState>(AppState::make());
}

// Marks the run as over because it could not finish; the status line shows `text`.
void record_run_failure(SharedAppState& state, std::string text);

} // namespace vashtralen
