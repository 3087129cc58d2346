// The processing driver over the services a run uses (detector, image decoder, video pipeline).
// processor::run passes the real ones; the tests put a double in their place.
//
// A Services type provides:
//   create_detector(float threshold, std::optional<std::vector<std::uint64_t>> gpus) -> D
//   model_count(const D&) -> std::size_t
//   shares_cores(const D&) -> bool (passes run on the processor and can share its cores)
//   device_name(const D&) -> std::string
//   process_image(const ImageFile&, const D&, std::uint64_t index)
//       -> std::expected<bool, std::string>
//   image_size(const ImageFile&) -> std::optional<std::pair<std::uint32_t, std::uint32_t>>
//   (a double may take the image's path instead of its open file in these two)
//   ffmpeg_version() -> std::string
//   process_video(const D&, const VideoJob&, Sender<ProgressEvent>&)
//       -> std::expected<void, std::string>
#pragma once

#include "base/channel.hpp"
#include "base/panic.hpp"
#include "base/pool_handoff.hpp"
#include "console/src/app_state.hpp"
#include "console/src/args.hpp"
#include "console/src/processor/output.hpp"
#include "console/src/processor/run_error.hpp"
#include "console/src/processor/scan.hpp"
#include "console/src/processor/text.hpp"
#include "core/src/detector/balancer.hpp"
#include "core/src/detector/detector.hpp"
#include "core/src/image/codec.hpp"
#include "tensor/tensor.hpp"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <utility>
#include <vector>

namespace vashtralen::processor {

struct ImageOutcome {
    std::filesystem::path path;
    std::expected<bool, std::string> outcome;
    // A flagged image's open file, which its copy reads.
    std::optional<ImageFile> file;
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

// Services take the open file; a double that takes the path gets the path.
template <class Services, class D>
std::expected<bool, std::string> judge_open_image(Services& services, const ImageFile& file,
                                                  const D& detector, std::uint64_t index) {
    if constexpr (requires { services.process_image(file, detector, index); })
        return services.process_image(file, detector, index);
    else
        return services.process_image(file.path, detector, index);
}

template <class Services>
std::optional<std::pair<std::uint32_t, std::uint32_t>> open_image_size(Services& services,
                                                                       const ImageFile& file) {
    if constexpr (requires { services.image_size(file); })
        return services.image_size(file);
    else
        return services.image_size(file.path);
}

// Each image is opened once, here: its detection, size and copy all read that one descriptor.
template <class Services, class D>
ImageOutcome judge_image(Services& services, const D& detector, const std::filesystem::path& path,
                         std::uint64_t index) {
    auto file = open_image_file(path);
    if (!file)
        return {path, std::unexpected(std::string(kOpenImageErrorPrefix) + file.error()), {}};
    ImageOutcome out{path, judge_open_image(services, *file, detector, index), std::nullopt};
    // Only a flagged image's file is kept open, for its copy.
    if (out.outcome && *out.outcome) out.file.emplace(std::move(*file));
    return out;
}

template <class Services, class D>
std::vector<ImageOutcome> run_batch_sequential(Services& services, const D& detector,
                                               const std::vector<std::filesystem::path>& batch) {
    std::vector<ImageOutcome> out;
    out.reserve(batch.size());
    for (const auto& path : batch)
        out.push_back(judge_image(services, detector, path, 0));
    return out;
}

// share_cores: each pass is held to its share of the processor's cores, so that the passes of the
// batch run side by side rather than each spreading over every core.
template <class Services, class D>
std::vector<ImageOutcome> run_batch_parallel(Services& services, const D& detector,
                                             const std::vector<std::filesystem::path>& batch,
                                             std::size_t model_count, bool share_cores = false) {
    std::vector<std::optional<ImageOutcome>> slots(batch.size());
    const int threads = processor_thread_share(batch.size());
    // One task per image on the process-wide pool; each result lands at its image's position.
    PoolHandoff handoff;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, batch.size(), 1),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          PoolHandoff::Task task(handoff);
                          for (std::size_t k = range.begin(); k != range.end(); ++k) {
                              std::optional<ProcessorThreadLimit> limit;
                              if (share_cores) limit.emplace(threads);
                              slots[k].emplace(
                                  judge_image(services, detector, batch[k], k % model_count));
                          }
                      });
    std::vector<ImageOutcome> out;
    out.reserve(batch.size());
    for (auto& s : slots)
        out.push_back(std::move(*s));
    return out;
}

// Copies a flagged image from its open file into its size-class folder under a new name;
// returns why it failed.
template <class Services>
std::optional<std::string> copy_flagged_image(Services& services, const ImageFile& image,
                                              const Fd& output_dir,
                                              std::atomic<std::uint64_t>& copy_counter) {
    const char* class_name = size_class(open_image_size(services, image));
    const std::uint64_t n = copy_counter.fetch_add(1);
    auto folder = enter_subfolder(output_dir, class_name);
    if (!folder) return "Copy failed: " + folder.error();
    NameParts name = copy_name(image.path, n);
    auto copied = copy_to_new_file(image.fd, image.size, image.mode, *folder, name.stem, name.ext);
    if (!copied) return "Copy failed: " + copied.error();
    return std::nullopt;
}

template <class Services>
std::expected<void, RunError> run_with(Services& services, const Args& args, SharedAppState& state,
                                       Sender<ProgressEvent> progress) {
    namespace fs = std::filesystem;
    auto send = [&](ProgressEvent e) { (void)progress.send(std::move(e)); };

    send(ProgressEvent::Status{"Initializing detector..."});
    auto detector = services.create_detector(kDetectionThreshold, args.gpus);
    const std::uint64_t models = services.model_count(detector);
    // On the processor, a batch's images also run side by side, each pass on its share of the
    // cores, so that one image's decoding overlaps the others' passes.
    const bool share_cores = services.shares_cores(detector);
    // The command line refuses 0; a batch needs at least one item whatever the caller passes.
    std::uint64_t batch_size = args.batch_size.value_or(models);
    if (batch_size == 0) batch_size = 1;
    send(ProgressEvent::Status{"Scanning files..."});

    const fs::path input_dir = absolute_path(fs::path(args.input_dir));
    const fs::path output_dir =
        args.output_dir ? absolute_path(fs::path(*args.output_dir)) : input_dir / "_output";
    Fd output_fd;
    {
        // A mistyped input folder is a failed run: it is never created, and no output goes there.
        // A single file is scanned like a folder of one.
        // An empty name, which would be the current folder to the system, is none.
        if (args.input_dir.empty() || (args.output_dir && args.output_dir->empty()))
            return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
        std::error_code ec;
        const fs::file_status input = fs::status(input_dir, ec);
        if (ec) return std::unexpected(RunError{ec, input_dir});
        if (input.type() == fs::file_type::regular) {
            if (!args.output_dir) return std::unexpected(output_inside_file_error());
        } else if (input.type() != fs::file_type::directory) {
            return std::unexpected(
                RunError{std::make_error_code(std::errc::not_a_directory), input_dir});
        } else if (auto unreadable = folder_read_error(input_dir)) {
            return std::unexpected(RunError{*unreadable, input_dir});
        }
        std::expected<Fd, std::error_code> opened;
        if (args.output_dir) {
            fs::create_directories(output_dir, ec);
            if (ec) return std::unexpected(RunError{ec, output_dir});
            opened = open_output_dir(output_dir);
        } else {
            // Whoever can write into the tree could plant `_output` as a link to elsewhere: the
            // default is only ever a folder of its own.
            if (::mkdir(output_dir.c_str(), 0777) != 0 && errno != EEXIST)
                return std::unexpected(
                    RunError{std::error_code(errno, std::generic_category()), output_dir});
            opened = open_output_dir(output_dir, false);
            if (!opened && opened.error() == std::errc::too_many_symbolic_link_levels)
                return std::unexpected(output_link_error());
        }
        if (!opened) return std::unexpected(RunError{opened.error(), output_dir});
        output_fd = std::move(*opened);
    }

    ScanResult scan = scan_media(fs::path(args.input_dir), output_folders(output_fd, input_dir));
    std::vector<fs::path> media = std::move(scan.media);
    // ffmpeg runs before the lock is taken, so the interface never waits for it.
    std::string ffmpeg_version = services.ffmpeg_version();
    {
        auto s = state.lock();
        s->input_path = path_text(input_dir);
        s->output_path = path_text(output_dir);
        s->device_name = services.device_name(detector);
        s->device_count = models;
        s->ffmpeg_version = std::move(ffmpeg_version);
        // Only files count as files; a folder that could not be read is an entry of its own.
        s->total_files = media.size();
        for (const auto& folder : scan.unreadable)
            s->processed.push_back(unreadable_folder_entry(folder));
        if (media.empty()) s->done = true;
    }
    if (media.empty()) {
        send(ProgressEvent::Finished{});
        return {};
    }

    std::atomic<std::uint64_t> copy_counter{1};
    // Copies that failed: the run ends as failed once every file has been processed.
    std::uint64_t failed_copies = 0;
    std::string first_copy_failure;
    std::vector<fs::path> images, videos;
    for (auto& p : media)
        (media_kind(p) == MediaKind::Image ? images : videos).push_back(p);
    media.clear();

    for (std::size_t begin = 0; begin < images.size();) {
        const std::size_t count =
            static_cast<std::size_t>(std::min<std::uint64_t>(batch_size, images.size() - begin));
        std::vector<fs::path> batch(images.begin() + static_cast<std::ptrdiff_t>(begin),
                                    images.begin() + static_cast<std::ptrdiff_t>(begin + count));
        begin += count;
        for (const auto& p : batch)
            send(ProgressEvent::Checking{display_name(p)});
        std::vector<ImageOutcome> outcomes =
            batch.size() < 2 || (models < 2 && !share_cores)
                ? run_batch_sequential(services, detector, batch)
                : run_batch_parallel(services, detector, batch, static_cast<std::size_t>(models),
                                     share_cores);
        for (auto& o : outcomes) {
            std::string name = display_name(o.path);
            ProcessedEntry entry = [&] {
                if (!o.outcome) return ProcessedEntry::error(name, std::move(o.outcome.error()));
                if (*o.outcome && o.file) {
                    auto failed = copy_flagged_image(services, *o.file, output_fd, copy_counter);
                    o.file.reset();
                    if (failed) {
                        if (failed_copies++ == 0) first_copy_failure = name + ": " + *failed;
                        return ProcessedEntry::flagged_with_error(name, std::move(*failed));
                    }
                }
                return ProcessedEntry::verdict(name, *o.outcome);
            }();
            {
                auto s = state.lock();
                s->processed_files += 1;
                s->processed.push_back(std::move(entry));
            }
            send(ProgressEvent::FileDone{});
        }
    }

    for (const auto& video : videos) {
        std::string name = display_name(video);
        send(ProgressEvent::Checking{name});
        VideoJob job{batch_size, models, args.frame_padding, video, &output_fd, share_cores};
        std::optional<std::string> error;
        try {
            auto result =
                catch_panic([&] { return services.process_video(detector, job, progress); });
            if (!result)
                error = "Video processing panicked";
            else if (!*result)
                error = "Video processing failed: " + result->error();
        } catch (const std::exception&) {
            // A library that throws instead of panicking ends this video like a panic.
            error = "Video processing panicked";
        }
        {
            auto s = state.lock();
            s->processed_files += 1;
            if (error) s->processed.push_back(ProcessedEntry::error(name, std::move(*error)));
        }
        send(ProgressEvent::FileDone{});
    }

    {
        auto s = state.lock();
        s->done = true;
        if (failed_copies > 0)
            s->run_error = std::to_string(failed_copies) +
                           (failed_copies == 1 ? " flagged image could not be copied: "
                                               : " flagged images could not be copied, first: ") +
                           first_copy_failure;
    }
    send(ProgressEvent::Finished{});
    return {};
}

} // namespace vashtralen::processor
