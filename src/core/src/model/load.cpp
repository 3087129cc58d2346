#include "core/src/model/load.hpp"

#include <optional>
#include <type_traits>
#include <utility>

namespace vashtralen {

namespace {

// On the processor the loaded parameter owns a copy of the record's values. On a graphics adapter
// it takes the record's tensor over as it is, and moves it only when it lies on another device
// than the network parameter's (devices compared by value).
template <class B>
Tensor<B> loaded_value(const Tensor<B>& stored, const Device<B>& target) {
    if constexpr (std::is_same_v<B, Cpu>)
        return clone(stored);
    else
        return to_device(stored, target);
}

} // namespace

template <class B>
Parameter<B> load_parameters(Parameter<B> network, Parameter<B> record) {
    const ParameterId id = record.id();
    std::optional<Tensor<B>> value;
    {
        Tensor<B> stored = record.value();
        const Parameter<B> used_up = std::move(record);
        value.emplace(loaded_value(stored, network.device()));
        // stored and the record parameter go here: at most one tensor exists twice at a time.
    }
    Parameter<B> loaded(id, std::move(*value));
    { const Parameter<B> replaced = std::move(network); }
    return loaded;
}

template <class B>
ConvLayer<B> load_parameters(ConvLayer<B> network, ConvLayerParams<B> record) {
    Parameter<B> weight = load_parameters(std::move(network.weight), std::move(record.weight));
    std::optional<Parameter<B>> bias;
    if (network.bias && record.bias)
        bias.emplace(load_parameters(std::move(*network.bias), std::move(*record.bias)));
    network.bias.reset();
    record.bias.reset();
    return ConvLayer<B>{std::move(weight), std::move(bias), network.stride, network.kernel_size,
                        network.dilation,  network.groups,  network.padding};
}

template <class B>
void Model<B>::load_parameters(ModelRecord<B> record) {
    using vashtralen::load_parameters;
    stage3_scale = load_parameters(std::move(stage3_scale), std::move(record.stage3_scale));
    stage4_scale = load_parameters(std::move(stage4_scale), std::move(record.stage4_scale));
    anchor_points_lt =
        load_parameters(std::move(anchor_points_lt), std::move(record.anchor_points_lt));
    anchor_points_rb =
        load_parameters(std::move(anchor_points_rb), std::move(record.anchor_points_rb));
    anchor_strides = load_parameters(std::move(anchor_strides), std::move(record.anchor_strides));
    // conv1 .. conv212; upsample1, upsample2, backend and device stay as built.
    const auto net = layers();
    const auto rec = record.layers();
    for (std::size_t i = 0; i < net.size(); ++i)
        *net[i] = load_parameters(std::move(*net[i]), std::move(*rec[i]));
}

template Parameter<Cpu> load_parameters<Cpu>(Parameter<Cpu>, Parameter<Cpu>);
template Parameter<Gpu> load_parameters<Gpu>(Parameter<Gpu>, Parameter<Gpu>);
template ConvLayer<Cpu> load_parameters<Cpu>(ConvLayer<Cpu>, ConvLayerParams<Cpu>);
template ConvLayer<Gpu> load_parameters<Gpu>(ConvLayer<Gpu>, ConvLayerParams<Gpu>);
template void Model<Cpu>::load_parameters(ModelRecord<Cpu>);
template void Model<Gpu>::load_parameters(ModelRecord<Gpu>);

} // namespace vashtralen
