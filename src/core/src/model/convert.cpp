#include "core/src/model/convert.hpp"

#include "base/panic.hpp"
#include "core/src/record/payload_convert.hpp"
#include "tensor/gpu_runtime.hpp"

#include <array>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace vashtralen {

std::string rank_error_report(int rank, const std::vector<std::uint64_t>& shape) {
    return "=== Tensor Operation Error ===\n"
           "  Operation: 'From Data'\n"
           "  Reason:\n"
           "    1. Given dimensions differ from the tensor rank. Tensor rank: '" +
           std::to_string(rank) + "', given dimensions: '" + shape_to_string(shape) + "'. \n";
}

namespace {

template <class B, int Rank>
Parameter<B> parameter_from_payload(ParamEntry entry, const Device<B>& device) {
    // The id text lives until the parameter exists, and is parsed before anything else.
    const ParameterId id = parse_parameter_id(entry.id);
    TensorPayload payload = std::move(entry.tensor);
    if (payload.dtype != ElementType::QuantizedFloat) {
        auto converted = convert_payload_to_float32(std::move(payload));
        if (!converted) panic(converted.error().describe());
        payload = std::move(*converted);
    }
    if (payload.shape.size() != static_cast<std::size_t>(Rank))
        panic(rank_error_report(Rank, payload.shape));
    if (payload.dtype == ElementType::QuantizedFloat)
        panic("Building a tensor from stored data is not implemented for " +
              (payload.scheme ? payload.scheme->describe() : std::string("this scheme")));

    Shape shape;
    shape.reserve(payload.shape.size());
    std::uint64_t numel = 1;
    for (std::uint64_t d : payload.shape) {
        if (d > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
            (d != 0 && numel > std::numeric_limits<std::uint64_t>::max() / 4 / d))
            panic("stored shape " + shape_to_string(payload.shape) + " is too large for a tensor");
        numel *= d;
        shape.push_back(static_cast<std::int64_t>(d));
    }
    // A payload shorter than its shape is refused rather than read past its end.
    if (payload.bytes->size() < numel * 4)
        panic("stored tensor of shape " + shape_to_string(payload.shape) + " needs " +
              std::to_string(numel * 4) + " bytes but its payload holds " +
              std::to_string(payload.bytes->size()));
    std::shared_ptr<const AlignedBuffer> storage(std::move(payload.bytes));
    Tensor<B> value = Tensor<B>::from_buffer(std::move(storage), 0, std::move(shape), device);
    return Parameter<B>(id, std::move(value));
}

// On a graphics adapter a parameter is made as one unit of work on the device: under the device's
// lock, with the calling thread's stream in persistent mode while its memory is reserved and its
// upload queued. Switching back to automatic mode carries the upload out and releases the host
// bytes; the stream is automatic afterwards whatever it was before, also after a fault.
template <int Rank>
Parameter<Gpu> parameter_from_entry(ParamEntry entry, const DeviceClient& client,
                                    const Device<Gpu>& device) {
    const auto lock = client.lock();
    client.set_allocation_mode(AllocationMode::Persistent);
    std::optional<Parameter<Gpu>> made;
    try {
        made.emplace(parameter_from_payload<Gpu, Rank>(std::move(entry), device));
    } catch (...) {
        try {
            client.set_allocation_mode(AllocationMode::Automatic);
        } catch (...) {
            // The first fault is the one that goes on.
        }
        throw;
    }
    client.set_allocation_mode(AllocationMode::Automatic);
    return std::move(*made);
}

} // namespace

template <class B, int Rank>
Parameter<B> convert_param_entry(ParamEntry entry, const Device<B>& device) {
    if constexpr (std::is_same_v<B, Gpu>) {
        // A client of its own for every parameter; the first one for a device opens its adapter.
        const DeviceClient client(device);
        return parameter_from_entry<Rank>(std::move(entry), client, device);
    } else {
        return parameter_from_payload<B, Rank>(std::move(entry), device);
    }
}

template <class B>
ConvLayerParams<B> convert_conv_layer_record(ConvLayerRecord record, const Device<B>& device) {
    Parameter<B> weight = convert_param_entry<B, 4>(std::move(record.weight), device);
    if (!record.bias) return ConvLayerParams<B>{std::move(weight), std::nullopt};
    Parameter<B> bias = convert_param_entry<B, 1>(std::move(*record.bias), device);
    return ConvLayerParams<B>{std::move(weight), std::move(bias)};
}

namespace {

template <class B, std::size_t... Is>
ModelRecord<B> assemble(std::array<Parameter<B>*, 5> constants,
                        std::vector<ConvLayerParams<B>>& layers, std::index_sequence<Is...>) {
    return ModelRecord<B>{std::move(*constants[0]), std::move(*constants[1]),
                          std::move(*constants[2]), std::move(*constants[3]),
                          std::move(*constants[4]), std::move(layers[Is])...};
}

} // namespace

template <class B>
ModelRecord<B> convert_record_item(ModelRecordItem item, const Device<B>& device) {
    Parameter<B> stage3_scale = convert_param_entry<B, 4>(std::move(item.stage3_scale), device);
    Parameter<B> stage4_scale = convert_param_entry<B, 4>(std::move(item.stage4_scale), device);
    Parameter<B> lt = convert_param_entry<B, 3>(std::move(item.anchor_points_lt), device);
    Parameter<B> rb = convert_param_entry<B, 3>(std::move(item.anchor_points_rb), device);
    Parameter<B> strides = convert_param_entry<B, 2>(std::move(item.anchor_strides), device);
    std::vector<ConvLayerParams<B>> layers;
    layers.reserve(kConvLayerCount);
    // On a fault the layers made so far go newest first, before the constants.
    struct NewestFirst {
        std::vector<ConvLayerParams<B>>& made;
        ~NewestFirst() {
            while (!made.empty())
                made.pop_back();
        }
    } newest_first{layers};
    // conv1 .. conv212; the constant elements between them carry nothing.
    for (auto& layer : item.conv)
        layers.push_back(convert_conv_layer_record<B>(std::move(layer), device));
    return assemble<B>({&stage3_scale, &stage4_scale, &lt, &rb, &strides}, layers,
                       std::make_index_sequence<kConvLayerCount>{});
}

template Parameter<Cpu> convert_param_entry<Cpu, 1>(ParamEntry, const Device<Cpu>&);
template Parameter<Cpu> convert_param_entry<Cpu, 2>(ParamEntry, const Device<Cpu>&);
template Parameter<Cpu> convert_param_entry<Cpu, 3>(ParamEntry, const Device<Cpu>&);
template Parameter<Cpu> convert_param_entry<Cpu, 4>(ParamEntry, const Device<Cpu>&);
template Parameter<Gpu> convert_param_entry<Gpu, 1>(ParamEntry, const Device<Gpu>&);
template Parameter<Gpu> convert_param_entry<Gpu, 2>(ParamEntry, const Device<Gpu>&);
template Parameter<Gpu> convert_param_entry<Gpu, 3>(ParamEntry, const Device<Gpu>&);
template Parameter<Gpu> convert_param_entry<Gpu, 4>(ParamEntry, const Device<Gpu>&);
template ConvLayerParams<Cpu> convert_conv_layer_record<Cpu>(ConvLayerRecord, const Device<Cpu>&);
template ConvLayerParams<Gpu> convert_conv_layer_record<Gpu>(ConvLayerRecord, const Device<Gpu>&);
template ModelRecord<Cpu> convert_record_item<Cpu>(ModelRecordItem, const Device<Cpu>&);
template ModelRecord<Gpu> convert_record_item<Gpu>(ModelRecordItem, const Device<Gpu>&);

} // namespace vashtralen
