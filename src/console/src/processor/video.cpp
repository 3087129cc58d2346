#include "console/src/processor/video.hpp"

#include "console/src/processor/sanitize.hpp"
#include "console/src/processor/scan.hpp"
#include "console/src/processor/text.hpp"
#include "console/src/utf8.hpp"

#include <fcntl.h>
#include <limits>
#include <unistd.h>

namespace vashtralen::processor {

namespace fs = std::filesystem;

std::expected<FrameBudget, std::string> frame_budget(std::uint64_t width, std::uint64_t height,
                                                     std::uint64_t batch_size) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    if (width == 0 || height == 0) return std::unexpected("Video has no picture (" + size + ")");
    constexpr std::uint64_t u32max = std::numeric_limits<std::uint32_t>::max();
    // Checked one factor at a time so that the product cannot wrap.
    if (width > u32max || height > u32max || width * 3 > kMaxFrameBytes / height)
        return std::unexpected("Video frames of " + size + " are too large");
    FrameBudget budget;
    budget.frame_size = width * height * 3;
    if (batch_size == 0) batch_size = 1;
    const std::uint64_t frames_allowed = kMaxFrameBytesInFlight / budget.frame_size;
    // The batch must fit whole beside at least one waiting frame.
    if (batch_size >= frames_allowed)
        return std::unexpected("Video frames of " + size + " are too large for batch size " +
                               std::to_string(batch_size));
    std::uint64_t capacity = batch_size > std::numeric_limits<std::uint64_t>::max() / 4
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : 4 * batch_size;
    if (capacity > frames_allowed - batch_size) capacity = frames_allowed - batch_size;
    budget.channel_capacity = static_cast<std::size_t>(capacity);
    return budget;
}

std::expected<NameParts, std::string> clip_name(const fs::path& video) {
    auto stem = file_stem(video);
    if (!stem) return std::unexpected("No filename");
    NameParts name{"", "mp4"};
    if (auto e = file_extension(video); e && is_valid_utf8(*e)) name.ext = *e;
    // With the extension and the suffix create_new_file may add, within the name limit.
    const std::size_t fixed = 1 + name.ext.size() + kNumberSuffixLimit;
    name.stem = sanitize_component(lossy_utf8(*stem),
                                   kFileNameLimit > fixed + 7 ? kFileNameLimit - fixed : 7);
    return name;
}

void read_frames(Fd decoder_out, Sender<RawFrame> frames, std::uint64_t width, std::uint64_t height,
                 std::uint64_t frame_size, std::shared_ptr<std::atomic<bool>> stop_flag,
                 std::shared_ptr<ReaderOutcome> outcome) {
    std::uint64_t counter = 0;
    while (!stop_flag->load(std::memory_order_relaxed)) {
        // Read straight into the frame's own bytes: nothing is copied on the way to the loop.
        RawFrame frame;
        frame.image.width = static_cast<std::uint32_t>(width);
        frame.image.height = static_cast<std::uint32_t>(height);
        frame.image.pixels.resize(static_cast<std::size_t>(frame_size));
        auto got = decoder_out.read_full(frame.image.pixels);
        // The end of the output, a last frame cut short or a read error all end the video.
        if (!got || *got != frame_size) break;
        frame.frame_number = ++counter;
        outcome->frames_read.store(counter);
        if (!frames.send_ok(std::move(frame))) break;
    }
    decoder_out.close();
    frames.close();
}

namespace detail {

VideoRun::Ended VideoRun::shutdown() noexcept {
    if (down_) return ended_;
    down_ = true;
    stop_flag_->store(true, std::memory_order_relaxed);
    // Releasing the receiving end fails a send the reader may be waiting in.
    frames_.close();
    if (reader_.joinable()) reader_.join();
    encoder_in_.close();
    if (auto s = encoder_.wait()) ended_.encoder = *s;
    if (auto s = decoder_.wait()) ended_.decoder = *s;
    return ended_;
}

void ClipFile::remove() noexcept {
    file_.fd.close();
    if (folder_) ::unlinkat(folder_.get(), file_.name.c_str(), 0);
    file_.partial.forget();
    kept_ = true; // gone: nothing more to do
}

std::expected<VideoStart, std::string> start_video(const fs::path& video, const Fd& output_dir,
                                                   std::uint64_t batch_size,
                                                   Sender<ProgressEvent>& progress) {
    auto info = probe_video(video);
    if (!info) return std::unexpected(info.error());
    (void)progress.send(
        ProgressEvent(ProgressEvent::VideoStarted{info->total_frames, path_text(video)}));
    auto budget = frame_budget(info->width, info->height, batch_size);
    if (!budget) return std::unexpected(budget.error());
    // The folder the run opened at its start, never found again by path: a folder renamed or
    // replaced meanwhile fails the clip as it fails the image copies.
    auto clips = enter_subfolder(output_dir, "videos");
    if (!clips) return std::unexpected(clips.error());
    auto name = clip_name(video);
    if (!name) return std::unexpected(name.error());
    // The clip is created here, new, and handed to the encoder open: nothing in the output
    // folder can redirect it or make it replace a file.
    auto file = create_new_file(*clips, name->stem, name->ext);
    if (!file) return std::unexpected(file.error());
    return VideoStart{*info, *budget, name->ext, ClipFile(std::move(*clips), std::move(*file))};
}

std::expected<std::unique_ptr<VideoRun>, std::string> launch_video(const fs::path& video,
                                                                   VideoStart start) {
    // On every early return the clip file goes with `start`.
    auto decoder = spawn_decoder(video);
    if (!decoder) return std::unexpected(decoder.error().message());
    auto encoder = spawn_encoder(start.clip.fd(), start.clip_ext, start.info.width,
                                 start.info.height, start.info.frame_rate);
    if (!encoder) return std::unexpected(encoder.error().message()); // the decoder is reaped
    start.clip.close_fd();
    auto decoder_out = decoder->take_stdout();
    if (!decoder_out) return std::unexpected("No decoder stdout");
    auto encoder_in = encoder->take_stdin();
    if (!encoder_in) return std::unexpected("No encoder stdin");

    auto [sender, receiver] = bounded_channel<RawFrame>(start.budget.channel_capacity);
    auto stop_flag = std::make_shared<std::atomic<bool>>(false);
    auto outcome = std::make_shared<ReaderOutcome>();
    std::thread reader;
    try {
        reader =
            std::thread(read_frames, std::move(*decoder_out), std::move(sender), start.info.width,
                        start.info.height, start.budget.frame_size, stop_flag, outcome);
    } catch (const std::system_error& e) {
        // Same order as a normal shutdown, and no partial clip left behind.
        receiver.close();
        encoder_in.reset();
        encoder->release();
        decoder_out.reset();
        decoder->release();
        start.clip.remove();
        panic(std::string("failed to spawn the frame reader thread: ") + e.what());
    }
    return std::make_unique<VideoRun>(
        std::move(*decoder), std::move(*encoder), std::move(*encoder_in), std::move(receiver),
        std::move(stop_flag), std::move(outcome), std::move(reader), std::move(start.clip));
}

std::expected<void, std::string>
finish_video(VideoRun& run, const std::expected<std::uint64_t, std::error_code>& loop,
             const VideoRun::Ended& ended) {
    auto status_text = [](const std::optional<ExitStatus>& s) {
        return s ? s->describe() : std::string("not waited for");
    };
    if (!loop) {
        return std::unexpected("Writing to the encoder failed: " + loop.error().message() +
                               " (encoder " + status_text(ended.encoder) + ")");
    }
    // A decoder that fails part-way still gave real frames: they are judged and kept like any
    // others. Only a video of which nothing could be read is an error.
    if (run.frames_read() == 0)
        return std::unexpected("The decoder yielded no frame (decoder " +
                               status_text(ended.decoder) + ")");
    if (*loop == 0) return {}; // nothing flagged: no clip, and the clip file goes
    if (!ended.encoder || !ended.encoder->success())
        return std::unexpected("The encoder failed (" + status_text(ended.encoder) + ")");
    run.keep_clip();
    return {};
}

} // namespace detail

} // namespace vashtralen::processor
