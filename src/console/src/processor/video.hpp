// The video pipeline: probe, decoder, frame reader, frame loop, encoder, and the clip of the
// flagged stretches.
#pragma once

#include "base/channel.hpp"
#include "base/panic.hpp"
#include "base/process.hpp"
#include "base/termination.hpp"
#include "console/src/app_state.hpp"
#include "console/src/processor/batch.hpp"
#include "console/src/processor/ffmpeg.hpp"
#include "console/src/processor/output.hpp"
#include "core/src/image/rgb_image.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace vashtralen::processor {

// How long a decoder or encoder may make no progress before it is killed and the video fails.
inline constexpr std::chrono::milliseconds kStallLimit{60000};
// Memory for the frames that wait for their keep decision; the rest wait in a temporary file.
inline constexpr std::uint64_t kLookAheadBudget = 512ull << 20;

// What one run lends every video. `Det` is the detection side: a Balancer, or anything with
// detect_at(picture, index) and detect_any(picture) returning an expected flag.
template <class Det>
struct VideoSettings {
    const Det& detector;
    std::uint64_t batch_size = 1;
    std::uint64_t device_count = 1;
    std::uint64_t frame_padding = 4;
    // The detector runs on the processor: a batch's frames run side by side, each pass on its
    // share of the cores, even with one model.
    bool share_cores = false;
    std::chrono::milliseconds stall_limit = kStallLimit;
    std::uint64_t lookahead_budget = kLookAheadBudget;
};

struct RawFrame {
    RgbImage image;
    std::uint64_t frame_number = 0;
};

struct QueuedFrame {
    std::vector<std::uint8_t> data;
    bool flagged = false;
};

// The detected frames waiting for their keep decision, in frame order. The oldest are held in
// memory up to `memory_budget` bytes; the newer ones in an unnamed temporary file in the folder
// `spill_dir` (borrowed; -1 for the system's temporary folder), made when first needed and gone
// with the queue. `capacity` is the most frames the queue ever holds: the file is a ring of that
// many frame slots, so it never grows beyond the window however long the video.
class FrameQueue {
  public:
    explicit FrameQueue(std::uint64_t capacity = std::numeric_limits<std::uint64_t>::max(),
                        std::uint64_t memory_budget = kLookAheadBudget, int spill_dir = -1)
        : capacity_(capacity == 0 ? 1 : capacity), budget_(memory_budget), spill_dir_(spill_dir) {}

    std::uint64_t size() const { return back_ - front_; }
    bool empty() const { return size() == 0; }
    // A frame that cannot be set aside sets error() and is lost; the queue stays usable.
    void push_back(QueuedFrame frame);
    bool front_flagged() const { return !flagged_.empty() && flagged_.front() == front_; }
    // Whether any of the first `n` frames is flagged.
    bool flagged_within(std::uint64_t n) const {
        return !flagged_.empty() && flagged_.front() - front_ < n;
    }
    // Removes the front frame (the queue must not be empty); its bytes when `want_data`, read
    // back from the file if need be.
    std::expected<std::vector<std::uint8_t>, std::error_code> pop_front(bool want_data);
    // The first failure to set a frame aside or to read it back.
    const std::optional<std::error_code>& error() const { return error_; }
    std::uint64_t bytes_in_memory() const { return memory_bytes_; }
    std::uint64_t frames_set_aside() const { return spill_back_; }

  private:
    std::uint64_t front_ = 0, back_ = 0;           // numbers of the front frame and of the next one
    std::deque<std::uint64_t> flagged_;            // numbers of the flagged frames queued
    std::deque<std::vector<std::uint8_t>> memory_; // the oldest frames
    std::uint64_t memory_bytes_ = 0;
    std::uint64_t capacity_;
    std::uint64_t budget_;
    int spill_dir_;
    Fd spill_;
    std::uint64_t slot_bytes_ = 0;
    std::uint64_t spill_front_ = 0, spill_back_ = 0; // frames ever read from / put in the file
    std::optional<std::error_code> error_;
};

// The encoder's standard input: a write that waits longer than the stall limit for the encoder
// to take more fails with std::errc::timed_out.
class EncoderInput {
  public:
    EncoderInput(Fd fd, std::chrono::milliseconds stall_limit);
    std::expected<void, std::error_code> write_all(std::span<const std::uint8_t> data);
    bool stalled() const { return stalled_; }
    void close() { fd_.close(); }

  private:
    Fd fd_;
    std::chrono::milliseconds stall_limit_;
    bool stalled_ = false;
};

// Limits on what a probe may make us allocate: one frame, and the frames waiting in the channel
// and the batch together.
inline constexpr std::uint64_t kMaxFrameBytes = 256ull << 20;
inline constexpr std::uint64_t kMaxFrameBytesInFlight = 2ull << 30;

struct FrameBudget {
    std::uint64_t frame_size = 0;
    std::size_t channel_capacity = 0;
};
// The frame size and the channel's room for a probed size and batch size, or why the video
// cannot be taken on.
std::expected<FrameBudget, std::string> frame_budget(std::uint64_t width, std::uint64_t height,
                                                     std::uint64_t batch_size);

// The clip's name for a video: its sanitised stem and its extension ("mp4" when it has none);
// create_new_file numbers it when it is taken.
std::expected<NameParts, std::string> clip_name(const std::filesystem::path& video);

struct ReaderOutcome {
    std::atomic<std::uint64_t> frames_read{0};
    // The decoder gave no byte for the stall limit.
    std::atomic<bool> stalled{false};
};

// Cuts the decoder's output into numbered frames and sends them until the output ends, the
// stop flag is set, the receiving end is gone or the decoder stalls.
void read_frames(Fd decoder_out, Sender<RawFrame> frames, std::uint64_t width, std::uint64_t height,
                 std::uint64_t frame_size, std::shared_ptr<std::atomic<bool>> stop_flag,
                 std::shared_ptr<ReaderOutcome> outcome,
                 std::chrono::milliseconds stall_limit = kStallLimit);

// 2p + 1 frames, short of wrapping.
inline std::uint64_t keep_window(std::uint64_t p) {
    return p >= std::numeric_limits<std::uint64_t>::max() / 2
               ? std::numeric_limits<std::uint64_t>::max()
               : 2 * p + 1;
}

// The most frames the queue holds: the window and one batch.
inline std::uint64_t queue_capacity(std::uint64_t p, std::uint64_t batch_size) {
    const std::uint64_t w = keep_window(p);
    return w > std::numeric_limits<std::uint64_t>::max() - batch_size
               ? std::numeric_limits<std::uint64_t>::max()
               : w + batch_size;
}

// Writes the frames whose window holds a flagged frame; keeps at most 2p + 1 frames queued unless
// flushing. Returns how many frames went to the sink.
template <class Sink>
std::expected<std::uint64_t, std::error_code>
write_kept_frames(std::uint64_t p, FrameQueue& queue, Sink& encoder, std::uint64_t& trailing_frames,
                  bool flush) {
    if (queue.error()) return std::unexpected(*queue.error());
    const std::uint64_t window = keep_window(p);
    const std::uint64_t limit = flush ? 0 : window;
    std::uint64_t count = 0;
    while (queue.size() > limit) {
        const bool keep = queue.flagged_within(window) || trailing_frames > 0;
        if (queue.front_flagged()) trailing_frames = p;
        auto data = queue.pop_front(keep);
        if (!data) return std::unexpected(data.error());
        if (keep) {
            auto written = encoder.write_all(std::span<const std::uint8_t>(*data));
            if (!written) return std::unexpected(written.error());
            ++count;
            if (trailing_frames > 0) --trailing_frames;
        }
    }
    return count;
}

// Sets the batch's flags (detecting, or counting it flagged while skip_frames lasts), reports
// each frame and moves the frames to the back of the queue.
template <class Det>
void detect_batch(const VideoSettings<Det>& settings, std::vector<RawFrame>& batch,
                  FrameQueue& queue, std::uint64_t& skip_frames, Sender<ProgressEvent>& progress) {
    std::vector<char> flags(batch.size(), 0);
    if (skip_frames > 0) {
        std::fill(flags.begin(), flags.end(), 1);
        skip_frames = skip_frames > batch.size() ? skip_frames - batch.size() : 0;
    } else {
        run_batch(batch.size(), static_cast<std::size_t>(settings.device_count),
                  settings.share_cores, [&](std::size_t i, std::optional<std::uint64_t> model) {
                      auto r = model ? settings.detector.detect_at(batch[i].image, *model)
                                     : settings.detector.detect_any(batch[i].image);
                      flags[i] = r && *r;
                  });
        for (char f : flags)
            if (f) {
                skip_frames = settings.frame_padding;
                break;
            }
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
        (void)progress.send(
            ProgressEvent(ProgressEvent::VideoFrame{batch[i].frame_number, flags[i] != 0}));
        queue.push_back(QueuedFrame{std::move(batch[i].image.pixels), flags[i] != 0});
    }
    batch.clear();
}

// Detects the frames in batches and writes the kept ones to the encoder; returns the number of
// frames written, or the error of a failed write or of the queue (then queue.error() is set).
template <class Det, class Sink>
std::expected<std::uint64_t, std::error_code>
frame_loop(const VideoSettings<Det>& settings, Receiver<RawFrame>& frames, Sink& encoder,
           Sender<ProgressEvent>& progress, FrameQueue& queue) {
    const std::uint64_t batch_size = settings.batch_size == 0 ? 1 : settings.batch_size;
    std::vector<RawFrame> batch;
    batch.reserve(static_cast<std::size_t>(batch_size < 4096 ? batch_size : 4096));
    std::uint64_t skip_frames = 0;
    std::uint64_t trailing_frames = 0;
    std::uint64_t total = 0;
    const std::uint64_t p = settings.frame_padding;
    while (auto frame = frames.recv()) {
        batch.push_back(std::move(*frame));
        if (batch.size() < batch_size) continue;
        detect_batch(settings, batch, queue, skip_frames, progress);
        auto written = write_kept_frames(p, queue, encoder, trailing_frames, false);
        if (!written) return std::unexpected(written.error());
        total += *written;
    }
    if (!batch.empty()) detect_batch(settings, batch, queue, skip_frames, progress);
    auto written = write_kept_frames(p, queue, encoder, trailing_frames, true);
    if (!written) return std::unexpected(written.error());
    return total + *written;
}

// The same with a queue of its own, set aside in the system's temporary folder.
template <class Det, class Sink>
std::expected<std::uint64_t, std::error_code> frame_loop(const VideoSettings<Det>& settings,
                                                         Receiver<RawFrame>& frames, Sink& encoder,
                                                         Sender<ProgressEvent>& progress) {
    FrameQueue queue(
        queue_capacity(settings.frame_padding, settings.batch_size == 0 ? 1 : settings.batch_size),
        settings.lookahead_budget);
    return frame_loop(settings, frames, encoder, progress, queue);
}

namespace detail {

// The clip file from its creation on: removed when this goes, unless kept.
class ClipFile {
  public:
    ClipFile(Fd folder, NewFile file) : folder_(std::move(folder)), file_(std::move(file)) {}
    ClipFile(ClipFile&& o) noexcept
        : folder_(std::move(o.folder_)), file_(std::move(o.file_)),
          kept_(std::exchange(o.kept_, true)) {}
    ClipFile& operator=(ClipFile&&) = delete;
    ~ClipFile() {
        if (!kept_) remove();
    }
    int fd() const { return file_.fd.get(); }
    int folder() const { return folder_.get(); }
    // The bytes the encoder has written so far.
    std::uint64_t size() const;
    void keep() {
        kept_ = true;
        file_.partial.forget();
    }
    void remove() noexcept;

  private:
    Fd folder_;
    NewFile file_;
    bool kept_ = false;
};

// Owns the children, the reader and the channel of one video; shuts them down in order on every
// path, and removes the clip unless told it is good.
class VideoRun {
  public:
    VideoRun(Child decoder, Child encoder, EncoderInput encoder_in, Receiver<RawFrame> frames,
             std::shared_ptr<std::atomic<bool>> stop_flag, std::shared_ptr<ReaderOutcome> outcome,
             std::thread reader, ClipFile clip, std::chrono::milliseconds stall_limit)
        : decoder_(std::move(decoder)), encoder_(std::move(encoder)),
          encoder_in_(std::move(encoder_in)), frames_(std::move(frames)),
          stop_flag_(std::move(stop_flag)), outcome_(std::move(outcome)),
          reader_(std::move(reader)), clip_(std::move(clip)), stall_limit_(stall_limit) {}
    VideoRun(const VideoRun&) = delete;
    VideoRun& operator=(const VideoRun&) = delete;
    ~VideoRun() { shutdown(); }

    Receiver<RawFrame>& frames() { return frames_; }
    EncoderInput& encoder_in() { return encoder_in_; }
    // Where frames are set aside: beside the clip.
    int clips_folder() const { return clip_.folder(); }

    struct Ended {
        std::optional<ExitStatus> encoder;
        std::optional<ExitStatus> decoder;
        // Killed for making no progress within the stall limit.
        bool encoder_stalled = false;
        bool decoder_stalled = false;
    };
    // Stop flag, channel, reader, encoder input, encoder, decoder: in this order. Each child is
    // waited for while it makes progress, and killed with its process group once it stalls.
    Ended shutdown() noexcept;
    void keep_clip() { clip_.keep(); }
    std::uint64_t frames_read() const { return outcome_->frames_read.load(); }
    std::chrono::milliseconds stall_limit() const { return stall_limit_; }

  private:
    Child decoder_;
    Child encoder_;
    EncoderInput encoder_in_;
    Receiver<RawFrame> frames_;
    std::shared_ptr<std::atomic<bool>> stop_flag_;
    std::shared_ptr<ReaderOutcome> outcome_;
    std::thread reader_;
    ClipFile clip_;
    std::chrono::milliseconds stall_limit_;
    bool down_ = false;
    Ended ended_;
};

// Opens and probes the video, creates the clips folder and picks the clip name, announcing the
// video after the probe. Everything before the children start.
struct VideoStart {
    Fd video;
    VideoInfo info;
    FrameBudget budget;
    std::string clip_ext;
    ClipFile clip;
};
std::expected<VideoStart, std::string> start_video(const std::filesystem::path& video,
                                                   const Fd& output_dir, std::uint64_t batch_size,
                                                   Sender<ProgressEvent>& progress);

// Starts the decoder, the encoder and the reader thread.
std::expected<std::unique_ptr<VideoRun>, std::string>
launch_video(VideoStart start, std::chrono::milliseconds stall_limit);

// After the loop and the shutdown: the error text, if the clip is no good or the video could
// not be read whole. Decides whether the clip stays: the clip of a video read only in part is
// kept, and the video still fails.
std::expected<void, std::string>
finish_video(VideoRun& run, const std::expected<std::uint64_t, std::error_code>& loop,
             const VideoRun::Ended& ended, const FrameQueue& queue, const VideoInfo& info);

} // namespace detail

// The whole work for one video, its clip in the open output folder. Success means the pipeline
// ran to its end, with or without a clip; the error is the text for "Video processing failed: {}".
template <class Det>
std::expected<void, std::string>
process_video(const VideoSettings<Det>& settings, const std::filesystem::path& video,
              const Fd& output_dir, Sender<ProgressEvent>& progress) {
    auto start = detail::start_video(video, output_dir, settings.batch_size, progress);
    if (!start) return std::unexpected(start.error());
    const VideoInfo info = start->info;
    auto run = detail::launch_video(std::move(*start), settings.stall_limit);
    if (!run) return std::unexpected(run.error());
    FrameQueue queue(
        queue_capacity(settings.frame_padding, settings.batch_size == 0 ? 1 : settings.batch_size),
        settings.lookahead_budget, (*run)->clips_folder());
    auto loop = frame_loop(settings, (*run)->frames(), (*run)->encoder_in(), progress, queue);
    auto ended = (*run)->shutdown();
    auto result = detail::finish_video(**run, loop, ended, queue, info);
    run->reset();
    if (!result) return result;
    (void)progress.send(ProgressEvent(ProgressEvent::VideoFinished{}));
    return {};
}

// The same with the output folder named by a path, made when missing and opened first.
template <class Det>
std::expected<void, std::string>
process_video(const VideoSettings<Det>& settings, const std::filesystem::path& video,
              const std::filesystem::path& output_dir, Sender<ProgressEvent>& progress) {
    std::error_code ec;
    std::filesystem::create_directories(output_dir, ec);
    if (ec) return std::unexpected(ec.message());
    auto output = open_output_dir(output_dir);
    if (!output) return std::unexpected(output.error().message());
    return process_video(settings, video, *output, progress);
}

} // namespace vashtralen::processor
