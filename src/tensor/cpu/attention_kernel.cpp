#include "tensor/cpu/attention_kernel.hpp"

#include "tensor/cpu/cpu_isa.hpp"
#include "tensor/cpu/storage.hpp"
#include "tensor/cpu/vec_lanes.hpp"
#include "tensor/cpu/vec_math.hpp"
#include "tensor/tensor.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

namespace vashtralen::detail {

namespace {

constexpr std::int64_t kHeadWidth = kAttentionHeadWidth;
constexpr std::int64_t kQueryBlock = 64; // queries per task
constexpr std::int64_t kKeyTile = 32;    // keys per register tile

// Keys and values of one band and head, packed once per call and shared by every thread:
// the keys transposed to [channel][token] (rows of ld floats, zero past the band's end), the
// values as [token][channel].
struct Packing {
    std::int64_t len, lp, ld;
    std::int64_t keys_size() const { return kHeadWidth * ld; }
    std::int64_t size() const { return keys_size() + len * kHeadWidth; }
};

constexpr std::int64_t kMaxTileRows = 8; // queries per register tile in the widest form

struct Scratch {
    std::vector<float> buf;
    float* q; // [tile rows][32]
    float* s; // [tile rows][ld]
    void reserve(const Packing& pk) {
        const auto need =
            static_cast<std::size_t>(kMaxTileRows * kHeadWidth + kMaxTileRows * pk.ld + 16);
        if (buf.size() < need) buf.resize(need);
        q = buf.data();
        s = q + kMaxTileRows * kHeadWidth;
    }
};

// Offset of channel c (< 16) of a channel group from its channel 0.
inline std::int64_t channel_offset(int c, std::int64_t half) {
    return c < 8 ? c : half + (c - 8);
}

// Keys [0, 16 * n) of the band, transposed 16 tokens at a time so that each row of kt is written a
// cache line at a time.
VASHTRALEN_TARGET_AVX512 void transpose_keys_avx512(const float* k0, const float* k1,
                                                    std::int64_t in_token, std::int64_t in_half,
                                                    const Packing& pk, float* kt, std::int64_t n) {
    const __m512i idx =
        _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                           _mm512_set1_epi32(static_cast<int>(in_token)));
    for (std::int64_t j0 = 0; j0 < 16 * n; j0 += 16)
        for (int c = 0; c < 16; ++c) {
            const std::int64_t at = j0 * in_token + channel_offset(c, in_half);
            _mm512_storeu_ps(kt + c * pk.ld + j0, _mm512_i32gather_ps(idx, k0 + at, 4));
            _mm512_storeu_ps(kt + (c + 16) * pk.ld + j0, _mm512_i32gather_ps(idx, k1 + at, 4));
        }
}

// The 16 channels of a group at p into out, and back.
inline void read_group(const float* p, std::int64_t half, float* out) {
    std::memcpy(out, p, 32);
    std::memcpy(out + 8, p + half, 32);
}
inline void write_group(const float* in, float* p, std::int64_t half) {
    std::memcpy(p, in, 32);
    std::memcpy(p + half, in + 8, 32);
}

void pack_band_head(const BandAttentionArgs& a, const Packing& pk, std::int64_t band,
                    std::int64_t hd, float* kt, float* vp, CpuIsa isa) {
    const std::int64_t t0 = band * pk.len;
    const float* k0 = a.src + (6 * hd + 2) * a.in_group + t0 * a.in_token;
    const float* k1 = a.src + (6 * hd + 3) * a.in_group + t0 * a.in_token;
    const float* v0 = a.src + (6 * hd + 4) * a.in_group + t0 * a.in_token;
    const float* v1 = a.src + (6 * hd + 5) * a.in_group + t0 * a.in_token;
    float* val0 = a.values + (2 * hd) * a.out_group + t0 * a.out_token;
    float* val1 = a.values + (2 * hd + 1) * a.out_group + t0 * a.out_token;
    std::int64_t j0 = 0;
    if (isa == CpuIsa::avx512) {
        transpose_keys_avx512(k0, k1, a.in_token, a.in_half, pk, kt, pk.len / 16);
        j0 = pk.len / 16 * 16;
    }
    for (int c = 0; c < 16; ++c)
        for (std::int64_t j = j0; j < pk.len; ++j) {
            const std::int64_t at = j * a.in_token + channel_offset(c, a.in_half);
            kt[c * pk.ld + j] = k0[at];
            kt[(c + 16) * pk.ld + j] = k1[at];
        }
    for (std::int64_t c = 0; c < kHeadWidth; ++c)
        std::fill(kt + c * pk.ld + pk.len, kt + (c + 1) * pk.ld, 0.0f);
    // The value image is the same channels at the same tokens.
    for (std::int64_t j = 0; j < pk.len; ++j) {
        float* v = vp + j * kHeadWidth;
        read_group(v0 + j * a.in_token, a.in_half, v);
        read_group(v1 + j * a.in_token, a.in_half, v + 16);
        write_group(v, val0 + j * a.out_token, a.out_half);
        write_group(v + 16, val1 + j * a.out_token, a.out_half);
    }
}

// Sixteen lanes and 32 registers: tiles of 8 queries by 32 keys (16 accumulators), the weighted
// values in one pass over the 32 channels.
namespace avx512 {
using V = Lanes16;
constexpr int tile_rows = 8;
#define VASHTRALEN_TARGET VASHTRALEN_TARGET_AVX512
#include "tensor/cpu/attention_tiles.hpp"
#undef VASHTRALEN_TARGET
} // namespace avx512

// Eight lanes and sixteen registers: tiles of 6 queries by 16 keys (12 accumulators), and the
// weighted values in two halves of 16 channels on the same tiles.
namespace avx2 {
using V = Lanes8;
constexpr int tile_rows = 6;
#define VASHTRALEN_TARGET VASHTRALEN_TARGET_AVX2
#include "tensor/cpu/attention_tiles.hpp"
#undef VASHTRALEN_TARGET
} // namespace avx2

// The form for any x86-64.
namespace portable {

// One query at a time.
void query_block_task(const BandAttentionArgs& a, const Packing& pk, const float* kt,
                      const float* vp, std::int64_t band, std::int64_t hd, std::int64_t i0,
                      std::int64_t rows, Scratch& sc) {
    for (std::int64_t r = 0; r < rows; ++r) {
        const std::int64_t t = band * pk.len + i0 + r;
        read_group(a.src + (6 * hd) * a.in_group + t * a.in_token, a.in_half, sc.q);
        read_group(a.src + (6 * hd + 1) * a.in_group + t * a.in_token, a.in_half, sc.q + 16);
        float* s = sc.s;
        std::fill(s, s + pk.len, 0.0f);
        for (std::int64_t c = 0; c < kHeadWidth; ++c) {
            const float qc = sc.q[c];
            const float* kc = kt + c * pk.ld;
            for (std::int64_t j = 0; j < pk.len; ++j)
                s[j] += qc * kc[j];
        }
        float m = -std::numeric_limits<float>::infinity();
        for (std::int64_t j = 0; j < pk.len; ++j) {
            s[j] *= a.scale;
            m = std::max(m, s[j]);
        }
        float sum = 0;
        for (std::int64_t j = 0; j < pk.len; ++j) {
            s[j] = vexp(s[j] - m);
            sum += s[j];
        }
        float o[kHeadWidth] = {};
        for (std::int64_t j = 0; j < pk.len; ++j)
            for (std::int64_t c = 0; c < kHeadWidth; ++c)
                o[c] += s[j] * vp[j * kHeadWidth + c];
        const float inv = 1.0f / sum;
        for (float& v : o)
            v *= inv;
        write_group(o, a.attended + (2 * hd) * a.out_group + t * a.out_token, a.out_half);
        write_group(o + 16, a.attended + (2 * hd + 1) * a.out_group + t * a.out_token, a.out_half);
    }
}

} // namespace portable

using QueryBlockTask = void (*)(const BandAttentionArgs&, const Packing&, const float*,
                                const float*, std::int64_t, std::int64_t, std::int64_t,
                                std::int64_t, Scratch&);

QueryBlockTask query_block_task(CpuIsa isa) {
    switch (isa) {
    case CpuIsa::avx512:
        return avx512::query_block_task;
    case CpuIsa::avx2:
        return avx2::query_block_task;
    case CpuIsa::sse41:
        break;
    }
    return portable::query_block_task;
}

} // namespace

void band_attention_kernel(const BandAttentionArgs& a) {
    Packing pk;
    pk.len = a.tokens / a.bands;
    pk.lp = (pk.len + kKeyTile - 1) / kKeyTile * kKeyTile;
    // Row strides off a multiple of 4 KiB, so that the rows of the keys and of the logits do not
    // all fall into the same L1 set.
    pk.ld = pk.lp + 16;
    const std::int64_t band_heads = a.bands * a.heads;
    const std::int64_t qblocks = (pk.len + kQueryBlock - 1) / kQueryBlock;
    const std::int64_t tasks = band_heads * qblocks;
    float* packed;
    const CpuTensor packs = new_plain({band_heads, pk.size()}, &packed);
    const bool parallel = worth_parallel(a.tokens * a.heads * kHeadWidth);
    const CpuIsa isa = cpu_isa();
    const QueryBlockTask task_of = query_block_task(isa);

    // One barrier per call, between packing and attending; the tasks are handed out dynamically,
    // so a thread slowed down by other work on the machine does not hold the others up.
#pragma omp parallel if (parallel)
    {
        thread_local Scratch scratch; // kept between calls: fresh pages would fault every time
        scratch.reserve(pk);
#pragma omp for schedule(static)
        for (std::int64_t bh = 0; bh < band_heads; ++bh) {
            float* kt = packed + bh * pk.size();
            pack_band_head(a, pk, bh / a.heads, bh % a.heads, kt, kt + pk.keys_size(), isa);
        }
#pragma omp for schedule(dynamic, 1)
        for (std::int64_t task = 0; task < tasks; ++task) {
            const std::int64_t bh = task / qblocks, qb = task % qblocks;
            const float* kt = packed + bh * pk.size();
            const std::int64_t i0 = qb * kQueryBlock;
            task_of(a, pk, kt, kt + pk.keys_size(), bh / a.heads, bh % a.heads, i0,
                    std::min(kQueryBlock, pk.len - i0), scratch);
        }
    }
}

} // namespace vashtralen::detail
