// The decoded parameter record: its metadata and the 221 elements in the order of Model's fields.
#pragma once

#include "core/src/record/record_types.hpp"

#include <array>
#include <string>

namespace vashtralen {

inline constexpr int kConvLayerCount = 212;
inline constexpr std::uint64_t kModelRecordItemElements = 221;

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
    // conv1 .. conv212: conv k is conv[k - 1]. upsample1 stands between conv121 and conv122,
    // upsample2 between conv137 and conv138.
    std::array<ConvLayerRecord, kConvLayerCount> conv;
    ConstantItem upsample1;
    ConstantItem upsample2;
    ConstantItem backend;
    ConstantItem device;
};

struct RecordEnvelope {
    RecordMetadata metadata;
    ModelRecordItem item;
};

} // namespace vashtralen
