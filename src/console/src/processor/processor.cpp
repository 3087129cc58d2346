/*
 * Connects a run to the real detector, image, ffmpeg and video code. The entry point, run, makes a
 * RealServices and hands it to run_with together with the arguments, the state and the progress
 * sender. RealServices holds no data, so what its methods work on comes in through their
 * parameters.
 */
#include "console/src/processor/processor.hpp"

#include "console/src/processor/driver.hpp"
#include "console/src/processor/ffmpeg.hpp"
#include "console/src/processor/video.hpp"
#include "core/src/detector/detector.hpp"
#include "core/src/image/codec.hpp"
#include "tensor/cpu_runtime.hpp"

#include <variant>

namespace vashtralen::processor {

namespace fs = std::filesystem;

namespace {

// The graphics layer's short name, shown as the device text of a GPU detector.
constexpr const char* kGpuDeviceText = "VULK";

// Calls to functions that share a method's name are qualified by namespace: unqualified, the name
// would find the method itself.
struct RealServices {
    Detector create_detector(float threshold, std::optional<std::vector<std::uint64_t>> gpus) {
        return vashtralen::create_detector(threshold, std::move(gpus));
    }
    std::size_t model_count(const Detector& d) { return vashtralen::model_count(d); }
    bool shares_cores(const Detector& d) { return on_processor(d); }
    // Only a detector on the processor may run several passes at once; one on a GPU gets 1.
    std::size_t passes_at_once(const Detector& d) {
        return on_processor(d) ? processor_passes_at_once(kBusyPassesAtOnce) : 1;
    }
    std::string device_name(const Detector& d) { return on_processor(d) ? "CPU" : kGpuDeviceText; }
    std::expected<PreparedImage, std::string> prepare_image(const ImageFile& f) {
        return vashtralen::prepare_image(f);
    }
    std::expected<bool, std::string> detect_image(PreparedImage image, const Detector& d,
                                                  std::uint64_t index) {
        return vashtralen::detect_image(std::move(image), d, index);
    }
    std::string ffmpeg_version() { return read_ffmpeg_version(); }
    std::expected<void, std::string> process_video(const Detector& d, const VideoJob& job,
                                                   Sender<ProgressEvent>& progress) {
        // Detector is a variant, so the lambda is compiled once for each alternative, and
        // VideoSettings gets the concrete balancer type.
        return std::visit(
            [&](const auto& balancer) {
                using Det = std::decay_t<decltype(balancer)>;
                VideoSettings<Det> settings{balancer, job.batch_size, job.device_count,
                                            job.frame_padding, job.share_cores};
                // The output directory is dereferenced unchecked, so the job must carry one.
                return processor::process_video(settings, job.video, *job.output_dir, progress);
            },
            d);
    }
};

} // namespace

std::expected<void, RunError> run(const Args& args, SharedState state,
                                  Sender<ProgressEvent> progress) {
    // Lives on this stack frame, so it must not be used after run_with returns.
    RealServices services;
    // The state is dereferenced unchecked and must not be null; the by-value parameter keeps this
    // handle until run_with is done.
    return run_with(services, args, *state, std::move(progress));
}

} // namespace vashtralen::processor
