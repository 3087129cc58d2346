// The run's detector: the GPU backend's models when they load, otherwise one CPU model;
// and the whole detection work for one image file.
#pragma once

#include "base/panic.hpp"
#include "core/src/detector/balancer.hpp"
#include "core/src/detector/loader.hpp"
#include "core/src/image/codec.hpp"
#include "core/src/model/last.hpp"
#include "tensor/tensor.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vashtralen {

// Error texts of the work on one image.
inline constexpr std::string_view kOpenImageErrorPrefix = "Failed to open image: ";
inline constexpr std::string_view kDetectionFailedPrefix = "Detection failed: ";
inline constexpr std::string_view kProcessingPanicked = "Processing panicked";

// Index 0 is the GPU variant, index 1 the CPU variant.
template <class MG, class MC>
using BasicDetector = std::variant<Balancer<Gpu, MG>, Balancer<Cpu, MC>>;
using Detector = BasicDetector<Model<Gpu>, Model<Cpu>>;

template <class MG, class MC>
std::size_t model_count(const BasicDetector<MG, MC>& detector) {
    return std::visit([](const auto& balancer) { return balancer.model_count(); }, detector);
}

// Whether the detector is the CPU fallback.
template <class MG, class MC>
bool on_processor(const BasicDetector<MG, MC>& detector) {
    return detector.index() == 1;
}

// One selector per listed adapter index (repeats kept), or the default adapter when the list is
// absent or empty.
std::vector<Device<Gpu>> gpu_device_list(const std::optional<std::vector<std::uint64_t>>& gpus);

// The GPU models of the run: one per selector of gpu_device_list.
std::vector<std::pair<Device<Gpu>, Model<Gpu>>>
load_gpu_models(const std::optional<std::vector<std::uint64_t>>& gpus);
// The one CPU model of the fallback.
std::vector<std::pair<Device<Cpu>, Model<Cpu>>> load_cpu_models();

// The GPU attempt, load_gpu(gpus), runs under a panic guard with the silent hook installed, so a
// failed attempt is reported nowhere; the hook installed before is back in place whatever
// happens. If the attempt panicked, load_cpu() runs outside the guard.
template <class LoadGpu, class LoadCpu>
auto create_detector_with(float threshold, std::optional<std::vector<std::uint64_t>> gpus,
                          LoadGpu&& load_gpu, LoadCpu&& load_cpu) {
    using GpuModels =
        std::invoke_result_t<LoadGpu&, const std::optional<std::vector<std::uint64_t>>&>;
    using CpuModels = std::invoke_result_t<LoadCpu&>;
    using MG = typename GpuModels::value_type::second_type;
    using MC = typename CpuModels::value_type::second_type;
    using Result = BasicDetector<MG, MC>;

    std::optional<Balancer<Gpu, MG>> gpu;
    {
        struct RestoreHook {
            std::shared_ptr<const PanicHook> saved;
            ~RestoreHook() { set_panic_hook(std::move(saved)); }
        } restore{take_panic_hook()};
        set_panic_hook(silent_panic_hook());
        auto attempt = catch_panic([&] {
            return Balancer<Gpu, MG>{load_gpu(std::as_const(gpus)), threshold};
        });
        // The payload of a failed attempt is dropped unread.
        if (attempt) gpu.emplace(std::move(*attempt));
    }
    if (gpu) return Result(std::in_place_index<0>, std::move(*gpu));
    return Result(std::in_place_index<1>, Balancer<Cpu, MC>{load_cpu(), threshold});
}

Detector create_detector(float threshold, std::optional<std::vector<std::uint64_t>> gpus);

// An image file made ready for its pass by one read and one decode: the network's input, and the
// picture's width and height, which choose a flagged image's size class.
struct PreparedImage {
    std::vector<float> input;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
};

// Reads and decodes the open image file and letterboxes it; the decoded picture goes at the end.
// Never lets a fault out: every failure becomes the file's error text.
std::expected<PreparedImage, std::string> prepare_image(const ImageFile& file);

// Judges a prepared image with the model at index modulo the model count; the pass takes the
// input. Never lets a fault out.
template <class MG, class MC>
std::expected<bool, std::string>
detect_image(PreparedImage image, const BasicDetector<MG, MC>& detector, std::uint64_t index) {
    return guard_file_work(kProcessingPanicked, [&]() -> std::expected<bool, std::string> {
        auto flagged = std::visit(
            [&](const auto& balancer) { return balancer.detect_at(std::move(image.input), index); },
            detector);
        if (!flagged)
            return std::unexpected(std::string(kDetectionFailedPrefix) + flagged.error().message());
        return *flagged;
    });
}

// The whole detection work for one open image file: prepare_image, then detect_image.
template <class MG, class MC>
std::expected<bool, std::string>
process_image(const ImageFile& file, const BasicDetector<MG, MC>& detector, std::uint64_t index) {
    auto prepared = prepare_image(file);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    return detect_image(std::move(*prepared), detector, index);
}

// Opens the image file (see open_image_file), then as above.
template <class MG, class MC>
std::expected<bool, std::string> process_image(const std::filesystem::path& path,
                                               const BasicDetector<MG, MC>& detector,
                                               std::uint64_t index) {
    auto file = open_image_file(path);
    if (!file) return std::unexpected(std::string(kOpenImageErrorPrefix) + file.error());
    return process_image(*file, detector, index);
}

} // namespace vashtralen
