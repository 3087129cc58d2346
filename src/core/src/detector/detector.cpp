/*
 * Picks the devices, loads a model on each and prepares image files for their pass;
 * create_detector hands both loaders to create_detector_with, which calls load_cpu_models only
 * after the GPU attempt has panicked.
 */
#include "core/src/detector/detector.hpp"

namespace vashtralen {

std::vector<Device<Gpu>> gpu_device_list(const std::optional<std::vector<std::uint64_t>>& gpus) {
    std::vector<Device<Gpu>> devices;
    if (gpus && !gpus->empty()) {
        devices.reserve(gpus->size());
        for (const std::uint64_t index : *gpus)
            devices.push_back(Device<Gpu>::discrete(index));
    } else {
        devices.push_back(Device<Gpu>::default_adapter());
    }
    return devices;
}

std::vector<std::pair<Device<Gpu>, Model<Gpu>>>
load_gpu_models(const std::optional<std::vector<std::uint64_t>>& gpus) {
    return load_models<Gpu>(gpu_device_list(gpus));
}

std::vector<std::pair<Device<Cpu>, Model<Cpu>>> load_cpu_models() {
    return load_models<Cpu>({Device<Cpu>::cpu()});
}

std::expected<PreparedImage, std::string> prepare_image(const ImageFile& file) {
    return guard_file_work(kProcessingPanicked, [&]() -> std::expected<PreparedImage, std::string> {
        auto picture = open_image_letterboxed(file, network::kInputSize, network::kInputSize);
        // A file that opens but fails to decode gets the same prefix as one process_image cannot
        // open.
        if (!picture) return std::unexpected(std::string(kOpenImageErrorPrefix) + picture.error());
        // The canvas is already letterboxed, so network_input would letterbox it twice; the size
        // is the picture's own, not the canvas's.
        return PreparedImage{network_values(picture->canvas),
                             std::pair{picture->width, picture->height}};
    });
}

Detector create_detector(float threshold, std::optional<std::vector<std::uint64_t>> gpus) {
    return create_detector_with(threshold, std::move(gpus), load_gpu_models, load_cpu_models);
}

} // namespace vashtralen
