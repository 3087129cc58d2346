// The decoded parameter record: its metadata and its elements in the order of Model's fields.
#pragma once

#include "core/src/record/last_layers.hpp"
#include "core/src/record/record_types.hpp"

#include <array>
#include <cstdint>
#include <string>

namespace vashtralen {

// The item's elements: the five constant parameters, one element per entry of
// VASHTRALEN_LAST_LAYERS, then backend and device.
inline constexpr std::uint64_t kRecordConstantCount = 5;
inline constexpr std::uint64_t kRecordTrailerCount = 2;
inline constexpr std::uint64_t kModelRecordItemElements =
    kRecordConstantCount + kLastLayers.size() + kRecordTrailerCount;

struct RecordMetadata {
    std::string float_type;
    std::string int_type;
    std::string writer_format;
    std::string writer_version;
    std::string precision;
};

struct ModelRecordItem {
    ParamEntry stage3_scale;
    ParamEntry stage4_scale;
    ParamEntry anchor_points_lt;
    ParamEntry anchor_points_rb;
    ParamEntry anchor_strides;
    // conv k is conv[k - 1]; the upsamplers stand between the convolutions where the list puts
    // them.
    std::array<ConvLayerRecord, kConvLayerCount> conv;
#define VASHTRALEN_RECORD_UPSAMPLE_FIELD(i) ConstantItem upsample##i;
    VASHTRALEN_LAST_UPSAMPLES(VASHTRALEN_RECORD_UPSAMPLE_FIELD)
#undef VASHTRALEN_RECORD_UPSAMPLE_FIELD
    ConstantItem backend;
    ConstantItem device;
};

struct RecordEnvelope {
    RecordMetadata metadata;
    ModelRecordItem item;
};

} // namespace vashtralen
