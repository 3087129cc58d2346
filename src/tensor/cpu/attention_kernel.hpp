// The band attention computation on raw buffers; the operation in attention.cpp checks the
// arguments and picks the layouts.
#pragma once

#include <cstdint>

namespace vashtralen::detail {

// Channel group g (16 channels) of token t lives at base + g * group + t * token, for the input
// (heads x [q, k, v] x 32 channels) and for both outputs (heads x 32 channels); its channels 0-7
// are contiguous there, and channels 8-15 follow `half` floats after them (8 when the 16 are
// contiguous, H * W * 8 in nChw8c).
struct BandAttentionArgs {
    const float* src;
    std::int64_t in_group, in_token, in_half;
    float* attended;
    float* values;
    std::int64_t out_group, out_token, out_half;
    std::int64_t heads;
    std::int64_t tokens; // per image; split into `bands` bands of tokens / bands
    std::int64_t bands;
    float scale; // applied to the query-key products
};

void band_attention_kernel(const BandAttentionArgs& a);

} // namespace vashtralen::detail
