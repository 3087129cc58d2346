// The values the record writer stores: drawn from a seed, then calibrated on the network itself.
#pragma once

#include "core/src/model/last.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vashtralen::record_writer {

inline constexpr std::uint64_t kDefaultSeed = 0x5eed0f7a5b1e2026ull;

struct StoredTensor {
    std::uint64_t id = 0;
    std::string id_text; // 13 characters of lower-case base32hex
    std::vector<std::uint64_t> shape;
    std::vector<float> values;
};

struct StoredLayer {
    StoredTensor weight;
    std::optional<StoredTensor> bias;
};

struct SyntheticParameters {
    StoredTensor stage3_scale;
    StoredTensor stage4_scale;
    StoredTensor anchor_points_lt;
    StoredTensor anchor_points_rb;
    StoredTensor anchor_strides;
    std::vector<StoredLayer> layers; // conv1 .. conv212
};

// Identifiers, anchors, conv212's bin indices and the plain draws; nothing calibrated yet.
SyntheticParameters draw_parameters(std::uint64_t seed);

struct CalibrationReport {
    int layers = 0;
    std::array<double, 2> top_logits{}; // smooth and flat picture, after the shift
    double class_bias_shift = 0.0;
    double observed_pass_s = 0.0;
    double fast_pass_s = 0.0;
};

// Rescales every layer so its pre-activation output has the set spread on a smooth picture, then
// shifts the class-logit biases (see the writer's --help).
CalibrationReport calibrate_parameters(SyntheticParameters& params, std::uint64_t seed);

// Puts the values into a network, as loading a record of them would.
void load_into(Model<Cpu>& model, const SyntheticParameters& params);

// Pictures [1, 3, 1024, 1024] with values in 0..1.
Tensor<Cpu> smooth_picture(std::uint64_t seed, std::int64_t content_rows = 1024);
Tensor<Cpu> flat_picture(float r, float g, float b, std::int64_t content_rows);
Tensor<Cpu> noise_picture(std::uint64_t seed);

// The whole record: metadata, the 221 elements.
void encode_record(const SyntheticParameters& params, std::vector<std::uint8_t>& out);
bool write_record_file(const SyntheticParameters& params, const std::string& path);

} // namespace vashtralen::record_writer
