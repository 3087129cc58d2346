// The processing driver over the services a run uses (detector, image decoder, video pipeline).
// processor::run passes the real ones; the tests put a double in their place.
#pragma once

#include "base/channel.hpp"
#include "base/panic.hpp"
#include "console/src/app_state.hpp"
#include "console/src/args.hpp"
#include "console/src/processor/batch.hpp"
#include "console/src/processor/lookahead.hpp"
#include "console/src/processor/output.hpp"
#include "console/src/processor/run_error.hpp"
#include "console/src/processor/scan.hpp"
#include "console/src/processor/text.hpp"
#include "core/src/detector/detector.hpp"
#include "core/src/image/codec.hpp"
#include "core/src/image/picture_budget.hpp"

#include <atomic>
#include <cerrno>
#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace vashtralen::processor {

struct ImageOutcome {
    std::filesystem::path path;
    std::expected<bool, std::string> outcome;
    // A flagged image's open file, which its copy reads, and its size from the one decode.
    std::optional<ImageFile> file;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
};

// One video's part of the run's settings (the detector is passed beside it).
struct VideoJob {
    std::uint64_t batch_size = 1;
    std::uint64_t device_count = 1;
    std::uint64_t frame_padding = 4;
    std::filesystem::path video;
    // The run's output folder, open: clips go where the copies go, and fail as they do.
    const Fd* output_dir = nullptr;
    bool share_cores = false; // see Services::shares_cores
};

// "small" below one megapixel, "large" from four, "medium" between and when the size is unknown.
const char* size_class(std::optional<std::pair<std::uint32_t, std::uint32_t>> size);

// The name of a copied image: "{folder}_{stem}_{n}" and the extension as written.
NameParts copy_name(const std::filesystem::path& image, std::uint64_t n);

// The folders the scan leaves out for a run writing into `output`: the output folder itself, or,
// when it is the input folder, the folders the run writes into there.
std::vector<FolderId> output_folders(const Fd& output, const std::filesystem::path& input);

// The list entry of a folder whose listing could not be read.
ProcessedEntry unreadable_folder_entry(const UnreadableFolder& folder);

// The error of a run that cannot start: the input is a file and no output folder was named.
std::error_code output_inside_file_error();
// The error of a run whose default output folder, `_output` in the input folder, is a link.
std::error_code output_link_error();

// The detector a Services type creates, and what it makes of an image file ready for a pass.
template <class S>
using DetectorOf = decltype(std::declval<S&>().create_detector(
    float{}, std::optional<std::vector<std::uint64_t>>{}));
template <class S>
using PreparedOf = typename decltype(std::declval<S&>().prepare_image(
    std::declval<const ImageFile&>()))::value_type;

// What the driver needs of a run's services. Neither image call lets a fault out.
template <class S>
concept Services = requires(S& s, const DetectorOf<S>& detector, const ImageFile& file,
                            PreparedOf<S> prepared, std::uint64_t index, const VideoJob& job,
                            Sender<ProgressEvent>& progress) {
    { s.model_count(detector) } -> std::convertible_to<std::size_t>;
    // Passes run on the processor and can share its cores.
    { s.shares_cores(detector) } -> std::convertible_to<bool>;
    { s.device_name(detector) } -> std::convertible_to<std::string>;
    // Images worth running side by side, each pass on its share of the cores, where a batch holds
    // one: more than one only while other work holds the processor's cores.
    { s.passes_at_once(detector) } -> std::convertible_to<std::size_t>;
    // Reads and decodes the open image file once; the error is the file's text. Runs ahead of the
    // passes, on threads of the driver's own.
    { s.prepare_image(file) } -> std::same_as<std::expected<PreparedOf<S>, std::string>>;
    // Width and height from that decode, or nothing when they cannot be had.
    {
        prepared.size
        } -> std::convertible_to<std::optional<std::pair<std::uint32_t, std::uint32_t>>>;
    // The verdict on a prepared image with the model at index.
    {
        s.detect_image(std::move(prepared), detector, index)
        } -> std::same_as<std::expected<bool, std::string>>;
    { s.ffmpeg_version() } -> std::convertible_to<std::string>;
    // The error is the text for "Video processing failed: {}".
    { s.process_video(detector, job, progress) } -> std::same_as<std::expected<void, std::string>>;
};

// What the steps of one run share.
template <Services S>
struct RunContext {
    S& services;
    const DetectorOf<S>& detector;
    SharedAppState& state;
    Sender<ProgressEvent>& progress;
    std::uint64_t models = 1;
    // On the processor a batch's images also run side by side, each pass on its share of the
    // cores, so that one image's decoding overlaps the others' passes.
    bool share_cores = false;
    std::uint64_t batch_size = 1;
    std::uint64_t frame_padding = 4;
    Fd output;

    // Not inlined: GCC 12 at -O1 takes the event's variant move, inlined into the report loop,
    // for a read of uninitialised members (-Wmaybe-uninitialized).
    [[gnu::noinline]] void send(ProgressEvent e) { (void)progress.send(std::move(e)); }
};

// The run's output folder, opened, and its path; the error ends the run before any file.
struct OutputFolder {
    std::filesystem::path input_dir;
    std::filesystem::path output_dir;
    Fd fd;
};

std::expected<OutputFolder, RunError> open_output_folder(const Args& args);

// Copies that failed: the run ends as failed once every file has been processed.
struct CopyFailures {
    std::uint64_t count = 0;
    std::string first;
};

// An image file opened and prepared ahead of its pass; no file when it could not be opened.
template <class P>
struct OpenedImage {
    std::optional<ImageFile> file;
    std::expected<P, std::string> prepared;
};

// Each image is opened once, here: its decoding and its copy read that one descriptor.
template <Services S>
OpenedImage<PreparedOf<S>> open_and_prepare(S& services, const std::filesystem::path& path) {
    auto file = open_image_file(path);
    if (!file)
        return {std::nullopt, std::unexpected(std::string(kOpenImageErrorPrefix) + file.error())};
    auto prepared = services.prepare_image(*file);
    return {std::move(*file), std::move(prepared)};
}

template <Services S>
ImageOutcome judge_image(S& services, const DetectorOf<S>& detector,
                         const std::filesystem::path& path, OpenedImage<PreparedOf<S>> image,
                         std::uint64_t index) {
    if (!image.prepared) return {path, std::unexpected(std::move(image.prepared.error())), {}, {}};
    auto size = image.prepared->size;
    ImageOutcome out{
        path, services.detect_image(std::move(*image.prepared), detector, index), {}, {}};
    // Only a flagged image's file is kept open, for its copy.
    if (out.outcome && *out.outcome) {
        out.file = std::move(image.file);
        out.size = size;
    }
    return out;
}

// Copies a flagged image from its open file into its size-class folder under a new name;
// returns why it failed.
inline std::optional<std::string> copy_flagged_image(const ImageOutcome& image,
                                                     const Fd& output_dir,
                                                     std::atomic<std::uint64_t>& copy_counter) {
    const char* class_name = size_class(image.size);
    const std::uint64_t n = copy_counter.fetch_add(1);
    auto folder = enter_subfolder(output_dir, class_name);
    if (!folder) return "Copy failed: " + folder.error();
    NameParts name = copy_name(image.path, n);
    const ImageFile& file = *image.file;
    auto copied = copy_to_new_file(file.fd, file.size, file.mode, *folder, name.stem, name.ext);
    if (!copied) return "Copy failed: " + copied.error();
    return std::nullopt;
}

// Images of batches of one that run side by side on a busy processor, each on its share of the
// cores: four halve the figure a scan loses beside a core-filling load on eight cores.
inline constexpr std::size_t kBusyPassesAtOnce = 4;

// How far the images are worked on ahead of their turn.
struct ImageFlowLimits {
    // Threads that open and prepare images ahead of the passes; as many pictures are decoded at
    // once as a batch side by side decoded before.
    std::size_t workers = 1;
    // Images prepared and not yet in a pass: each holds the network's input (12 MiB).
    std::size_t ahead = 2;
    // Images opened and not yet finished: each holds a descriptor.
    std::size_t open = 1;
    Refill refill = Refill::Continuous;
    // Picture memory of the images being prepared at once, beyond the oldest one's: twice what
    // one picture may take, so that a few large pictures are decoded at once.
    std::uint64_t picture_bytes = 2 * kDecodedImageLimit;
};
// For a batch size, within the descriptors this process may open; `share_cores` when the passes
// run on the processor.
ImageFlowLimits image_flow_limits(std::uint64_t batch_size, bool share_cores);

// The scan and the run state it fills; the media files in scan order.
template <Services S>
std::vector<std::filesystem::path> scan(RunContext<S>& run, const Args& args,
                                        const OutputFolder& output) {
    ScanResult found = scan_media(std::filesystem::path(args.input_dir),
                                  output_folders(output.fd, output.input_dir));
    // ffmpeg runs before the lock is taken, so the interface never waits for it.
    std::string ffmpeg_version = run.services.ffmpeg_version();
    auto s = run.state.lock();
    s->input_path = path_text(output.input_dir);
    s->output_path = path_text(output.output_dir);
    s->device_name = run.services.device_name(run.detector);
    s->device_count = run.models;
    s->ffmpeg_version = std::move(ffmpeg_version);
    // Only files count as files; a folder that could not be read is an entry of its own.
    s->total_files = found.media.size();
    for (const auto& folder : found.unreadable)
        s->processed.push_back(unreadable_folder_entry(folder));
    if (found.media.empty()) s->done = true;
    return std::move(found.media);
}

// Images in the batch that begins `remaining` images before the end.
inline std::size_t batch_length(std::uint64_t batch_size, std::size_t remaining) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(batch_size, remaining));
}

// The output strand of run_images: for each batch its Checking events, then each image's copy,
// entry and FileDone in order. Returns early once the outcomes are stopped.
template <Services S, class Opened>
CopyFailures report_images(RunContext<S>& run, const std::vector<std::filesystem::path>& images,
                           OrderedSlots<ImageOutcome>& outcomes, LookAhead<Opened>& ahead) {
    std::atomic<std::uint64_t> copy_counter{1};
    CopyFailures failures;
    for (std::size_t begin = 0; begin < images.size();) {
        const std::size_t count = batch_length(run.batch_size, images.size() - begin);
        for (std::size_t k = 0; k < count; ++k)
            run.send(ProgressEvent::Checking{display_name(images[begin + k])});
        for (std::size_t k = 0; k < count; ++k) {
            std::optional<ImageOutcome> o = outcomes.take(begin + k);
            if (!o) return failures; // the run is unwinding
            std::string name = display_name(o->path);
            ProcessedEntry entry = [&] {
                if (!o->outcome) return ProcessedEntry::error(name, std::move(o->outcome.error()));
                if (*o->outcome && o->file) {
                    auto failed = copy_flagged_image(*o, run.output, copy_counter);
                    o->file.reset();
                    if (failed) {
                        if (failures.count++ == 0) failures.first = name + ": " + *failed;
                        return ProcessedEntry::flagged_with_error(name, std::move(*failed));
                    }
                }
                return ProcessedEntry::verdict(name, *o->outcome);
            }();
            ahead.release();
            {
                auto s = run.state.lock();
                s->processed_files += 1;
                s->processed.push_back(std::move(entry));
            }
            run.send(ProgressEvent::FileDone{});
        }
        begin += count;
    }
    return failures;
}

// The images in batches, in three strands: threads of their own open and prepare the next images;
// this thread runs the batches' passes, so that the processor's threads it starts stay warm from
// one run to the next; an output thread sends all of a batch's Checking events, then in batch
// order makes each image's copy, entry and FileDone, while the next passes run.
template <Services S>
CopyFailures run_images(RunContext<S>& run, const std::vector<std::filesystem::path>& images) {
    using Opened = OpenedImage<PreparedOf<S>>;
    const ImageFlowLimits limits = image_flow_limits(run.batch_size, run.share_cores);
    PictureBudget pictures(limits.picture_bytes);
    LookAhead<Opened> ahead(
        images.size(), limits.workers, limits.ahead, limits.open,
        [&](std::size_t i) {
            PictureBudget::Scope scope(pictures, i);
            return open_and_prepare(run.services, images[i]);
        },
        limits.refill);
    OrderedSlots<ImageOutcome> outcomes;
    auto batch_at = [&](std::size_t begin) {
        return batch_length(run.batch_size, images.size() - begin);
    };
    CopyFailures failures;
    std::exception_ptr output_fault;
    std::thread output = start_thread([&] {
        try {
            failures = report_images(run, images, outcomes, ahead);
        } catch (...) {
            output_fault = std::current_exception();
            ahead.stop();
        }
    });
    struct Join {
        LookAhead<Opened>& ahead;
        OrderedSlots<ImageOutcome>& outcomes;
        std::thread& output;
        ~Join() {
            ahead.stop();
            outcomes.stop();
            if (output.joinable()) output.join();
        }
    };
    {
        Join join{ahead, outcomes, output};
        for (std::size_t begin = 0; begin < images.size();) {
            // On a busy processor, images of batches of one run side by side; the output thread
            // still reports them batch by batch.
            std::size_t count = batch_at(begin);
            if (run.batch_size == 1 && run.share_cores)
                count =
                    std::min(std::max<std::size_t>(1, run.services.passes_at_once(run.detector)),
                             images.size() - begin);
            run_batch(count, static_cast<std::size_t>(run.models), run.share_cores,
                      [&](std::size_t k, std::optional<std::uint64_t> model) {
                          auto image = ahead.take(begin + k);
                          if (!image) return; // the run is unwinding
                          outcomes.put(begin + k,
                                       judge_image(run.services, run.detector, images[begin + k],
                                                   std::move(*image), model.value_or(0)));
                      });
            begin += count;
        }
        // The output thread ends once it has reported the last image.
        output.join();
    }
    if (output_fault) std::rethrow_exception(output_fault);
    return failures;
}

// The videos one by one; a video that succeeds gets its entry from its VideoFinished event.
template <Services S>
void run_videos(RunContext<S>& run, const std::vector<std::filesystem::path>& videos) {
    for (const auto& video : videos) {
        std::string name = display_name(video);
        run.send(ProgressEvent::Checking{name});
        VideoJob job{run.batch_size, run.models,  run.frame_padding,
                     video,          &run.output, run.share_cores};
        auto result =
            guard_file_work("Video processing panicked", [&]() -> std::expected<void, std::string> {
                auto done = run.services.process_video(run.detector, job, run.progress);
                if (!done) return std::unexpected("Video processing failed: " + done.error());
                return {};
            });
        {
            auto s = run.state.lock();
            s->processed_files += 1;
            if (!result) s->processed.push_back(ProcessedEntry::error(name, result.error()));
        }
        run.send(ProgressEvent::FileDone{});
    }
}

// The run's end: done, and the copies that failed as the run's error.
template <Services S>
void finish(RunContext<S>& run, const CopyFailures& failures) {
    {
        auto s = run.state.lock();
        s->done = true;
        if (failures.count > 0)
            s->run_error = std::to_string(failures.count) +
                           (failures.count == 1 ? " flagged image could not be copied: "
                                                : " flagged images could not be copied, first: ") +
                           failures.first;
    }
    run.send(ProgressEvent::Finished{});
}

template <Services S>
std::expected<void, RunError> run_with(S& services, const Args& args, SharedAppState& state,
                                       Sender<ProgressEvent> progress) {
    (void)progress.send(ProgressEvent::Status{"Initializing detector..."});
    const auto detector = services.create_detector(kDetectionThreshold, args.gpus);
    const std::uint64_t models = services.model_count(detector);
    RunContext<S> run{services, detector, state, progress, models, services.shares_cores(detector),
                      // The command line refuses 0; a batch needs at least one item whatever the
                      // caller passes.
                      std::max<std::uint64_t>(1, args.batch_size.value_or(models)),
                      args.frame_padding, Fd()};
    run.send(ProgressEvent::Status{"Scanning files..."});

    auto output = open_output_folder(args);
    if (!output) return std::unexpected(output.error());
    std::vector<std::filesystem::path> media = scan(run, args, *output);
    run.output = std::move(output->fd);
    if (media.empty()) {
        run.send(ProgressEvent::Finished{});
        return {};
    }
    std::vector<std::filesystem::path> images, videos;
    for (auto& p : media)
        (media_kind(p) == MediaKind::Image ? images : videos).push_back(std::move(p));
    media.clear();

    const CopyFailures failures = run_images(run, images);
    run_videos(run, videos);
    finish(run, failures);
    return {};
}

} // namespace vashtralen::processor
