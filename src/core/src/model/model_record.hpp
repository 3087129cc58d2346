// The converted parameter record of one network on one device: the five constant parameters and
// one ConvLayerParams per convolution, in the order of Model's fields. Nothing is held for the
// upsamplers, the backend marker or the device.
#pragma once

#include "core/src/model/last.hpp"
#include "tensor/parameter.hpp"

#include <array>
#include <optional>

namespace vashtralen {

template <class B>
struct ConvLayerParams {
    Parameter<B> weight;
    std::optional<Parameter<B>> bias;
};

template <class B>
struct ModelRecord {
    Parameter<B> stage3_scale;
    Parameter<B> stage4_scale;
    Parameter<B> anchor_points_lt;
    Parameter<B> anchor_points_rb;
    Parameter<B> anchor_strides;
#define VASHTRALEN_RECORD_CONV_FIELD(k) ConvLayerParams<B> conv##k;
    VASHTRALEN_LAST_CONVS(VASHTRALEN_RECORD_CONV_FIELD)
#undef VASHTRALEN_RECORD_CONV_FIELD

    // conv1 .. conv212 in field order.
    std::array<ConvLayerParams<B>*, kConvLayerCount> layers() {
#define VASHTRALEN_RECORD_CONV_ADDRESS(k) &conv##k,
        return {VASHTRALEN_LAST_CONVS(VASHTRALEN_RECORD_CONV_ADDRESS)};
#undef VASHTRALEN_RECORD_CONV_ADDRESS
    }
};

} // namespace vashtralen
