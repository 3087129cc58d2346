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
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace vashtralen::processor {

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
};

struct RawFrame {
    RgbImage image;
    std::uint64_t frame_number = 0;
};

struct QueuedFrame {
    std::vector<std::uint8_t> data;
    bool flagged = false;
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
};

// Cuts the decoder's output into numbered frames and sends them until the output ends, the
// stop flag is set or the receiving end is gone.
void read_frames(Fd decoder_out, Sender<RawFrame> frames, std::uint64_t width, std::uint64_t height,
                 std::uint64_t frame_size, std::shared_ptr<std::atomic<bool>> stop_flag,
                 std::shared_ptr<ReaderOutcome> outcome);

// Writes the frames whose window holds a flagged frame; keeps at most 2p + 1 frames queued unless
// flushing. Returns how many frames went to the sink.
template <class Sink>
std::expected<std::uint64_t, std::error_code>
write_kept_frames(std::uint64_t p, std::deque<QueuedFrame>& queue, Sink& encoder,
                  std::uint64_t& trailing_frames, bool flush) {
    const std::uint64_t window = 2 * p + 1;
    const std::uint64_t limit = flush ? 0 : window;
    std::uint64_t count = 0;
    while (queue.size() > limit) {
        bool ahead = false;
        const std::size_t look = queue.size() < window ? queue.size() : std::size_t(window);
        for (std::size_t i = 0; i < look && !ahead; ++i)
            ahead = queue[i].flagged;
        const bool keep = ahead || trailing_frames > 0;
        if (queue.front().flagged) trailing_frames = p;
        QueuedFrame frame = std::move(queue.front());
        queue.pop_front();
        if (keep) {
            auto written = encoder.write_all(std::span<const std::uint8_t>(frame.data));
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
                  std::deque<QueuedFrame>& queue, std::uint64_t& skip_frames,
                  Sender<ProgressEvent>& progress) {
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
// frames written, or the error of a failed write.
template <class Det, class Sink>
std::expected<std::uint64_t, std::error_code> frame_loop(const VideoSettings<Det>& settings,
                                                         Receiver<RawFrame>& frames, Sink& encoder,
                                                         Sender<ProgressEvent>& progress) {
    const std::uint64_t batch_size = settings.batch_size == 0 ? 1 : settings.batch_size;
    std::vector<RawFrame> batch;
    batch.reserve(static_cast<std::size_t>(batch_size < 4096 ? batch_size : 4096));
    std::deque<QueuedFrame> queue;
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
    // Our own descriptor, once the encoder has its copy.
    void close_fd() { file_.fd.close(); }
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
    VideoRun(Child decoder, Child encoder, Fd encoder_in, Receiver<RawFrame> frames,
             std::shared_ptr<std::atomic<bool>> stop_flag, std::shared_ptr<ReaderOutcome> outcome,
             std::thread reader, ClipFile clip)
        : decoder_(std::move(decoder)), encoder_(std::move(encoder)),
          encoder_in_(std::move(encoder_in)), frames_(std::move(frames)),
          stop_flag_(std::move(stop_flag)), outcome_(std::move(outcome)),
          reader_(std::move(reader)), clip_(std::move(clip)) {}
    VideoRun(const VideoRun&) = delete;
    VideoRun& operator=(const VideoRun&) = delete;
    ~VideoRun() { shutdown(); }

    Receiver<RawFrame>& frames() { return frames_; }
    Fd& encoder_in() { return encoder_in_; }

    struct Ended {
        std::optional<ExitStatus> encoder;
        std::optional<ExitStatus> decoder;
    };
    // Stop flag, channel, reader, encoder input, encoder, decoder: in this order.
    Ended shutdown() noexcept;
    void keep_clip() { clip_.keep(); }
    std::uint64_t frames_read() const { return outcome_->frames_read.load(); }

  private:
    Child decoder_;
    Child encoder_;
    Fd encoder_in_;
    Receiver<RawFrame> frames_;
    std::shared_ptr<std::atomic<bool>> stop_flag_;
    std::shared_ptr<ReaderOutcome> outcome_;
    std::thread reader_;
    ClipFile clip_;
    bool down_ = false;
    Ended ended_;
};

// Probes, creates the clips folder and picks the clip name, announcing the video after the
// probe. Everything before the children start.
struct VideoStart {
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
launch_video(const std::filesystem::path& video, VideoStart start);

// After the loop and the shutdown: the error text, if the clip is no good or the video could
// not be read. Decides whether the clip stays.
std::expected<void, std::string>
finish_video(VideoRun& run, const std::expected<std::uint64_t, std::error_code>& loop,
             const VideoRun::Ended& ended);

} // namespace detail

// The whole work for one video, its clip in the open output folder. Success means the pipeline
// ran to its end, with or without a clip; the error is the text for "Video processing failed: {}".
template <class Det>
std::expected<void, std::string>
process_video(const VideoSettings<Det>& settings, const std::filesystem::path& video,
              const Fd& output_dir, Sender<ProgressEvent>& progress) {
    auto start = detail::start_video(video, output_dir, settings.batch_size, progress);
    if (!start) return std::unexpected(start.error());
    auto run = detail::launch_video(video, std::move(*start));
    if (!run) return std::unexpected(run.error());
    auto loop = frame_loop(settings, (*run)->frames(), (*run)->encoder_in(), progress);
    auto ended = (*run)->shutdown();
    auto result = detail::finish_video(**run, loop, ended);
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
