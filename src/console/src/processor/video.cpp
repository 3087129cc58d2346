#include "console/src/processor/video.hpp"

#include "console/src/processor/sanitize.hpp"
#include "console/src/processor/scan.hpp"
#include "console/src/processor/text.hpp"
#include "console/src/utf8.hpp"

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <poll.h>
#include <sys/stat.h>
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

namespace {

std::error_code errno_code(int e = errno) {
    return {e, std::generic_category()};
}

// How long to wait at most between two looks at a stop flag.
constexpr std::chrono::milliseconds kPollSlice{100};

int poll_ms(std::chrono::steady_clock::duration left) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left);
    if (ms > kPollSlice) ms = kPollSlice;
    return ms.count() < 0 ? 0 : static_cast<int>(ms.count());
}

// An unnamed file for reading and writing in `dir`: gone once closed, whatever ends the run.
std::expected<Fd, std::error_code> unnamed_file(int dir) {
    Fd fd(::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd) return fd;
    // Without O_TMPFILE in this file system: a new name, removed at once. Both happen under the
    // clean-up's lock, so no clean-up on a signal falls between them.
    static std::atomic<std::uint64_t> counter{0};
    int error = 0;
    for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
        const std::string name = ".vashtralen-frames-" + std::to_string(::getpid()) + "-" +
                                 std::to_string(counter.fetch_add(1));
        termination::PartialFile lock_only(dir, [&]() -> std::optional<std::string> {
            fd = Fd(::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             0600));
            error = errno;
            if (fd) ::unlinkat(dir, name.c_str(), 0);
            return std::nullopt;
        });
        if (!fd && error != EEXIST) break;
    }
    if (!fd) return std::unexpected(errno_code(error));
    return fd;
}

// All of `data` at `offset` through `io` (pread or pwrite), across short counts and signals; a
// count of 0 ends it with `at_end`.
template <class Byte, class Io>
std::expected<void, std::error_code> positioned_all(Io io, int fd, std::span<Byte> data,
                                                    std::uint64_t offset, std::errc at_end) {
    while (!data.empty()) {
        const ssize_t n = io(fd, data.data(), data.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_code());
        }
        if (n == 0) return std::unexpected(std::make_error_code(at_end));
        data = data.subspan(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

std::expected<void, std::error_code> pwrite_all(int fd, std::span<const std::uint8_t> data,
                                                std::uint64_t offset) {
    return positioned_all(::pwrite, fd, data, offset, std::errc::no_space_on_device);
}

std::expected<void, std::error_code> pread_all(int fd, std::span<std::uint8_t> data,
                                               std::uint64_t offset) {
    return positioned_all(::pread, fd, data, offset, std::errc::io_error);
}

} // namespace

void FrameQueue::push_back(QueuedFrame frame) {
    if (frame.flagged) flagged_.push_back(back_);
    ++back_;
    const std::uint64_t bytes = frame.data.size();
    if (spill_front_ == spill_back_ && bytes <= budget_ && memory_bytes_ <= budget_ - bytes) {
        memory_bytes_ += bytes;
        memory_.push_back(std::move(frame.data));
        return;
    }
    // Behind the frames already in the file, so that the order holds.
    const std::uint64_t slot = spill_back_++;
    if (error_) return;
    auto fail = [&](std::error_code e) { error_ = e; };
    if (!spill_) {
        Fd tmp_dir;
        int dir = spill_dir_;
        if (dir < 0) {
            std::error_code ec;
            const auto tmp = std::filesystem::temp_directory_path(ec);
            if (ec) return fail(ec);
            tmp_dir = Fd(::open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!tmp_dir) return fail(errno_code());
            dir = tmp_dir.get();
        }
        auto file = unnamed_file(dir);
        if (!file) return fail(file.error());
        spill_ = std::move(*file);
        slot_bytes_ = bytes;
    }
    if (bytes != slot_bytes_) return fail(std::make_error_code(std::errc::invalid_argument));
    if (spill_back_ - spill_front_ > capacity_)
        return fail(std::make_error_code(std::errc::value_too_large));
    const std::uint64_t index = slot % capacity_;
    if (slot_bytes_ != 0 && index > std::numeric_limits<std::uint64_t>::max() / slot_bytes_)
        return fail(std::make_error_code(std::errc::file_too_large));
    auto written = pwrite_all(spill_.get(), frame.data, index * slot_bytes_);
    if (!written) fail(written.error());
}

std::expected<std::vector<std::uint8_t>, std::error_code> FrameQueue::pop_front(bool want_data) {
    if (empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    if (front_flagged()) flagged_.pop_front();
    ++front_;
    if (!memory_.empty()) {
        std::vector<std::uint8_t> data = std::move(memory_.front());
        memory_.pop_front();
        memory_bytes_ -= data.size();
        if (!want_data) return std::vector<std::uint8_t>{};
        return data;
    }
    const std::uint64_t slot = spill_front_++;
    if (error_) return std::unexpected(*error_);
    // A frame that is not kept is never read back.
    if (!want_data) return std::vector<std::uint8_t>{};
    std::vector<std::uint8_t> data(static_cast<std::size_t>(slot_bytes_));
    auto read = pread_all(spill_.get(), data, (slot % capacity_) * slot_bytes_);
    if (!read) {
        error_ = read.error();
        return std::unexpected(read.error());
    }
    return data;
}

EncoderInput::EncoderInput(Fd fd, std::chrono::milliseconds stall_limit)
    : fd_(std::move(fd)), stall_limit_(stall_limit) {
    // Our own end of the pipe: writes never block, so that a stall can be seen.
    if (fd_) ::fcntl(fd_.get(), F_SETFL, ::fcntl(fd_.get(), F_GETFL) | O_NONBLOCK);
}

std::expected<void, std::error_code> EncoderInput::write_all(std::span<const std::uint8_t> data) {
    using clock = std::chrono::steady_clock;
    auto last_progress = clock::now();
    while (!data.empty()) {
        const ssize_t n = ::write(fd_.get(), data.data(), data.size());
        if (n > 0) {
            data = data.subspan(static_cast<std::size_t>(n));
            last_progress = clock::now();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(errno_code());
        const auto left = last_progress + stall_limit_ - clock::now();
        if (left <= clock::duration::zero()) {
            stalled_ = true;
            return std::unexpected(std::make_error_code(std::errc::timed_out));
        }
        pollfd p{fd_.get(), POLLOUT, 0};
        ::poll(&p, 1, poll_ms(left));
    }
    return {};
}

namespace {

enum class FrameRead { Whole, End, Stalled, Stopped };

// Reads one whole frame; the stall limit counts from the last byte that came.
FrameRead read_frame(const Fd& in, std::span<std::uint8_t> out, std::chrono::milliseconds limit,
                     const std::atomic<bool>& stop_flag) {
    using clock = std::chrono::steady_clock;
    auto last_progress = clock::now();
    std::size_t done = 0;
    while (done < out.size()) {
        const auto left = last_progress + limit - clock::now();
        if (left <= clock::duration::zero()) return FrameRead::Stalled;
        pollfd p{in.get(), POLLIN, 0};
        const int rc = ::poll(&p, 1, poll_ms(left));
        if (rc < 0 && errno != EINTR) return FrameRead::End;
        if (rc <= 0) {
            if (stop_flag.load(std::memory_order_relaxed)) return FrameRead::Stopped;
            continue;
        }
        const ssize_t n = ::read(in.get(), out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // The end of the output, a last frame cut short or a read error all end the video.
        if (n <= 0) return FrameRead::End;
        done += static_cast<std::size_t>(n);
        last_progress = clock::now();
    }
    return FrameRead::Whole;
}

} // namespace

void read_frames(Fd decoder_out, Sender<RawFrame> frames, std::uint64_t width, std::uint64_t height,
                 std::uint64_t frame_size, std::shared_ptr<std::atomic<bool>> stop_flag,
                 std::shared_ptr<ReaderOutcome> outcome, std::chrono::milliseconds stall_limit) {
    std::uint64_t counter = 0;
    while (!stop_flag->load(std::memory_order_relaxed)) {
        // Read straight into the frame's own bytes: nothing is copied on the way to the loop.
        RawFrame frame;
        frame.image.width = static_cast<std::uint32_t>(width);
        frame.image.height = static_cast<std::uint32_t>(height);
        frame.image.pixels.resize(static_cast<std::size_t>(frame_size));
        const FrameRead got = read_frame(decoder_out, frame.image.pixels, stall_limit, *stop_flag);
        if (got == FrameRead::Stalled) outcome->stalled.store(true);
        if (got != FrameRead::Whole) break;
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
    // The encoder finishing the clip makes progress as the clip grows.
    if (encoder_in_.stalled()) encoder_.kill();
    if (auto s = encoder_.wait_unless_stalled(stall_limit_, [this] { return clip_.size(); })) {
        ended_.encoder = s->status;
        ended_.encoder_stalled = encoder_in_.stalled() || s->stalled;
    }
    // Its output is closed: a decoder still busy ends at its next write, or once it stalls.
    if (outcome_->stalled.load()) decoder_.kill();
    if (auto s = decoder_.wait_unless_stalled(stall_limit_)) {
        ended_.decoder = s->status;
        ended_.decoder_stalled = outcome_->stalled.load() || s->stalled;
    }
    return ended_;
}

std::uint64_t ClipFile::size() const {
    struct stat st {};
    if (!file_.fd || ::fstat(file_.fd.get(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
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
    // Opened once: the probe and the decoder read this file and nothing else.
    auto opened = open_video(video);
    if (!opened) return std::unexpected(opened.error());
    auto info = probe_video(*opened);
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
    return VideoStart{std::move(*opened), *info, *budget, name->ext,
                      ClipFile(std::move(*clips), std::move(*file))};
}

std::expected<std::unique_ptr<VideoRun>, std::string>
launch_video(VideoStart start, std::chrono::milliseconds stall_limit) {
    // On every early return the clip file goes with `start`.
    auto decoder = spawn_decoder(start.video, {start.info.width, start.info.height});
    if (!decoder) return std::unexpected(decoder.error().message());
    start.video.close();
    auto encoder = spawn_encoder(start.clip.fd(), start.clip_ext, start.info.width,
                                 start.info.height, start.info.frame_rate);
    if (!encoder) {
        decoder->kill(); // it would read the whole video for nobody
        return std::unexpected(encoder.error().message()); // the decoder is reaped
    }
    auto decoder_out = decoder->take_stdout();
    if (!decoder_out) return std::unexpected("No decoder stdout");
    auto encoder_in = encoder->take_stdin();
    if (!encoder_in) return std::unexpected("No encoder stdin");

    auto [sender, receiver] = bounded_channel<RawFrame>(start.budget.channel_capacity);
    auto stop_flag = std::make_shared<std::atomic<bool>>(false);
    auto outcome = std::make_shared<ReaderOutcome>();
    std::thread reader;
    try {
        reader = std::thread(read_frames, std::move(*decoder_out), std::move(sender),
                             start.info.width, start.info.height, start.budget.frame_size,
                             stop_flag, outcome, stall_limit);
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
    return std::make_unique<VideoRun>(std::move(*decoder), std::move(*encoder),
                                      EncoderInput(std::move(*encoder_in), stall_limit),
                                      std::move(receiver), std::move(stop_flag), std::move(outcome),
                                      std::move(reader), std::move(start.clip), stall_limit);
}

namespace {

std::string duration_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
    return std::to_string(d.count()) + " ms";
}

} // namespace

std::expected<void, std::string>
finish_video(VideoRun& run, const std::expected<std::uint64_t, std::error_code>& loop,
             const VideoRun::Ended& ended, const FrameQueue& queue, const VideoInfo& info) {
    auto status_text = [](const std::optional<ExitStatus>& s) {
        return s ? s->describe() : std::string("not waited for");
    };
    const std::string stall = " made no progress for " + duration_text(run.stall_limit());
    if (!loop) {
        if (queue.error())
            return std::unexpected("Failed to set frames aside for the clip: " +
                                   queue.error()->message());
        if (ended.encoder_stalled) return std::unexpected("The encoder" + stall);
        return std::unexpected("Writing to the encoder failed: " + loop.error().message() +
                               " (encoder " + status_text(ended.encoder) + ")");
    }
    const std::uint64_t read = run.frames_read();
    if (read == 0 && !ended.decoder_stalled)
        return std::unexpected("The decoder yielded no frame (decoder " +
                               status_text(ended.decoder) + ")");
    if (*loop > 0) {
        if (ended.encoder_stalled) return std::unexpected("The encoder" + stall);
        if (!ended.encoder || !ended.encoder->success())
            return std::unexpected("The encoder failed (" + status_text(ended.encoder) + ")");
        // The flagged frames found are real, even in a video read only in part.
        run.keep_clip();
    }
    // A verdict on part of the frames is no verdict on the video.
    const bool short_of_expected =
        info.expected_frames &&
        read<*info.expected_frames&& * info.expected_frames - read> info.expected_slack;
    const bool decoder_failed = !ended.decoder || !ended.decoder->success();
    if (ended.decoder_stalled || decoder_failed || short_of_expected) {
        std::string text = "decoding stopped after " + std::to_string(read);
        if (info.expected_frames) text += " of " + std::to_string(*info.expected_frames);
        text += read == 1 && !info.expected_frames ? " frame" : " frames";
        if (ended.decoder_stalled) text += ": the decoder" + stall;
        return std::unexpected(text);
    }
    return {};
}

} // namespace detail

} // namespace vashtralen::processor
