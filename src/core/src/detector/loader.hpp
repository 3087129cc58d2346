// Loading one model per device from the embedded parameter record.
#pragma once

#include "core/src/model/last.hpp"
#include "tensor/tensor.hpp"

#include <type_traits>
#include <utility>
#include <vector>

namespace vashtralen {

// One model per device, in device order, each built by load_one(device). A fault at any device
// ends the whole call; the models built so far are released while it unwinds.
template <class B, class LoadOne>
auto load_models_with(std::vector<Device<B>> devices, LoadOne&& load_one)
    -> std::vector<std::pair<Device<B>, std::invoke_result_t<LoadOne&, const Device<B>&>>> {
    using M = std::invoke_result_t<LoadOne&, const Device<B>&>;
    std::vector<std::pair<Device<B>, M>> models;
    models.reserve(devices.size());
    for (const Device<B>& device : devices) {
        M model = load_one(device);
        models.emplace_back(device, std::move(model));
    }
    return models;
}

// The network on one device with the trained parameters: a private copy of the embedded record,
// decoded and converted on the device, then loaded into a freshly built network.
template <class B>
Model<B> load_model(const Device<B>& device);

template <class B>
std::vector<std::pair<Device<B>, Model<B>>> load_models(std::vector<Device<B>> devices) {
    return load_models_with(std::move(devices),
                            [](const Device<B>& device) { return load_model<B>(device); });
}

extern template Model<Cpu> load_model<Cpu>(const Device<Cpu>&);
extern template Model<Gpu> load_model<Gpu>(const Device<Gpu>&);

} // namespace vashtralen
