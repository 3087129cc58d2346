#include "tensor/cpu/attention_kernel.hpp"

#include "tensor/cpu/cpu_isa.hpp"
#include "tensor/cpu/storage.hpp"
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

// Keys [j0, j0 + 16 * n) of the band, transposed 16 tokens at a time so that each row of kt is
// written a cache line at a time.
// Offset of channel c (< 16) of a channel group from its channel 0.
inline std::int64_t channel_offset(int c, std::int64_t half) {
    return c < 8 ? c : half + (c - 8);
}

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

namespace avx512 {

VASHTRALEN_TARGET_AVX512 inline __mmask16 lanes_below(std::int64_t n) {
    return n >= 16 ? __mmask16(0xffff) : n <= 0 ? __mmask16(0) : __mmask16((1u << n) - 1);
}

constexpr int tile_rows = 8; // queries per register tile

// The 16 channels of a group at p (channels 8-15 half floats after channel 0).
VASHTRALEN_TARGET_AVX512 inline __m512 load_group(const float* p, std::int64_t half) {
    return _mm512_insertf32x8(_mm512_castps256_ps512(_mm256_loadu_ps(p)), _mm256_loadu_ps(p + half),
                              1);
}
VASHTRALEN_TARGET_AVX512 inline void store_group(float* p, std::int64_t half, __m512 v) {
    _mm256_storeu_ps(p, _mm512_castps512_ps256(v));
    _mm256_storeu_ps(p + half, _mm512_extractf32x8_ps(v, 1));
}

// Logits of tile_rows queries (q: [tile_rows][32], already scaled) against every key into s (rows
// of ld floats); returns each row's maximum over the band's keys in m.
VASHTRALEN_TARGET_AVX512 void tile_logits(const float* q, const float* kt, const Packing& pk,
                                          float* s, float* m) {
    __m512 vmax[tile_rows];
#pragma GCC unroll 8
    for (int r = 0; r < tile_rows; ++r)
        vmax[r] = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
    for (std::int64_t j0 = 0; j0 < pk.lp; j0 += kKeyTile) {
        __m512 acc0[tile_rows], acc1[tile_rows];
#pragma GCC unroll 8
        for (int r = 0; r < tile_rows; ++r)
            acc0[r] = acc1[r] = _mm512_setzero_ps();
        const float* kc = kt + j0;
#pragma GCC unroll 4
        for (std::int64_t c = 0; c < kHeadWidth; ++c, kc += pk.ld) {
            const __m512 k0 = _mm512_loadu_ps(kc);
            const __m512 k1 = _mm512_loadu_ps(kc + 16);
#pragma GCC unroll 8
            for (int r = 0; r < tile_rows; ++r) {
                const __m512 b = _mm512_set1_ps(q[r * kHeadWidth + c]);
                acc0[r] = _mm512_fmadd_ps(b, k0, acc0[r]);
                acc1[r] = _mm512_fmadd_ps(b, k1, acc1[r]);
            }
        }
        const __mmask16 m0 = lanes_below(pk.len - j0), m1 = lanes_below(pk.len - j0 - 16);
#pragma GCC unroll 8
        for (int r = 0; r < tile_rows; ++r) {
            _mm512_storeu_ps(s + r * pk.ld + j0, acc0[r]);
            _mm512_storeu_ps(s + r * pk.ld + j0 + 16, acc1[r]);
            vmax[r] = _mm512_mask_max_ps(vmax[r], m0, vmax[r], acc0[r]);
            vmax[r] = _mm512_mask_max_ps(vmax[r], m1, vmax[r], acc1[r]);
        }
    }
#pragma GCC unroll 8
    for (int r = 0; r < tile_rows; ++r)
        m[r] = _mm512_reduce_max_ps(vmax[r]);
}

// row[j] = exp(row[j] - m) for j < len; returns the sum.
VASHTRALEN_TARGET_AVX512 float exp_row(float* row, std::int64_t len, float m) {
    const __m512 vm = _mm512_set1_ps(m);
    __m512 acc0 = _mm512_setzero_ps(), acc1 = _mm512_setzero_ps();
    std::int64_t j = 0;
    for (; j + 32 <= len; j += 32) {
        const __m512 a = exp16(_mm512_sub_ps(_mm512_loadu_ps(row + j), vm));
        const __m512 b = exp16(_mm512_sub_ps(_mm512_loadu_ps(row + j + 16), vm));
        _mm512_storeu_ps(row + j, a);
        _mm512_storeu_ps(row + j + 16, b);
        acc0 = _mm512_add_ps(acc0, a);
        acc1 = _mm512_add_ps(acc1, b);
    }
    for (; j < len; j += 16) {
        const __mmask16 k = lanes_below(len - j);
        const __m512 a = exp16(_mm512_sub_ps(_mm512_maskz_loadu_ps(k, row + j), vm));
        _mm512_mask_storeu_ps(row + j, k, a);
        acc0 = _mm512_mask_add_ps(acc0, k, acc0, a);
    }
    return _mm512_reduce_add_ps(_mm512_add_ps(acc0, acc1));
}

// o[r] = sum over the band's keys j of p[r][j] v[j], for tile_rows rows of weights p.
VASHTRALEN_TARGET_AVX512 void tile_values(const float* p, const float* vp, const Packing& pk,
                                          __m512* o0, __m512* o1) {
    __m512 acc0[tile_rows], acc1[tile_rows];
#pragma GCC unroll 8
    for (int r = 0; r < tile_rows; ++r)
        acc0[r] = acc1[r] = _mm512_setzero_ps();
#pragma GCC unroll 2
    for (std::int64_t j = 0; j < pk.len; ++j) {
        const __m512 v0 = _mm512_loadu_ps(vp + j * kHeadWidth);
        const __m512 v1 = _mm512_loadu_ps(vp + j * kHeadWidth + 16);
#pragma GCC unroll 8
        for (int r = 0; r < tile_rows; ++r) {
            const __m512 b = _mm512_set1_ps(p[r * pk.ld + j]);
            acc0[r] = _mm512_fmadd_ps(b, v0, acc0[r]);
            acc1[r] = _mm512_fmadd_ps(b, v1, acc1[r]);
        }
    }
#pragma GCC unroll 8
    for (int r = 0; r < tile_rows; ++r) {
        o0[r] = acc0[r];
        o1[r] = acc1[r];
    }
}

// Queries [i0, i0 + rows) of one band and head.
VASHTRALEN_TARGET_AVX512 void query_block_task(const BandAttentionArgs& a, const Packing& pk,
                                               const float* kt, const float* vp, std::int64_t band,
                                               std::int64_t hd, std::int64_t i0, std::int64_t rows,
                                               Scratch& sc) {
    const std::int64_t t0 = band * pk.len + i0;
    const float* q0 = a.src + (6 * hd) * a.in_group + t0 * a.in_token;
    const float* q1 = a.src + (6 * hd + 1) * a.in_group + t0 * a.in_token;
    float* att0 = a.attended + (2 * hd) * a.out_group + t0 * a.out_token;
    float* att1 = a.attended + (2 * hd + 1) * a.out_group + t0 * a.out_token;
    // The logit scale rides on the query.
    const __m512 scale = _mm512_set1_ps(a.scale);
    for (std::int64_t r0 = 0; r0 < rows; r0 += tile_rows) {
        const std::int64_t n = std::min<std::int64_t>(tile_rows, rows - r0);
        for (std::int64_t r = 0; r < tile_rows; ++r) {
            float* qr = sc.q + r * kHeadWidth;
            if (r < n) {
                _mm512_storeu_ps(
                    qr, _mm512_mul_ps(scale, load_group(q0 + (r0 + r) * a.in_token, a.in_half)));
                _mm512_storeu_ps(
                    qr + 16,
                    _mm512_mul_ps(scale, load_group(q1 + (r0 + r) * a.in_token, a.in_half)));
            } else {
                std::fill(qr, qr + kHeadWidth, 0.0f);
            }
        }
        float m[tile_rows];
        tile_logits(sc.q, kt, pk, sc.s, m);
        float inv[tile_rows];
        for (int r = 0; r < tile_rows; ++r)
            inv[r] = 1.0f / exp_row(sc.s + r * pk.ld, pk.len, m[r]);
        __m512 o0[tile_rows], o1[tile_rows];
        tile_values(sc.s, vp, pk, o0, o1);
        for (std::int64_t r = 0; r < n; ++r) {
            const __m512 f = _mm512_set1_ps(inv[r]);
            store_group(att0 + (r0 + r) * a.out_token, a.out_half, _mm512_mul_ps(o0[r], f));
            store_group(att1 + (r0 + r) * a.out_token, a.out_half, _mm512_mul_ps(o1[r], f));
        }
    }
}

} // namespace avx512

// Eight lanes and sixteen registers: tiles of 6 queries by 16 keys (12 accumulators), and the
// weighted values in two halves of 16 channels on the same tiles.
namespace avx2 {

constexpr int tile_rows = 6; // queries per register tile

// Lanes [0, n) of 8, as a mask for blends and masked loads.
VASHTRALEN_TARGET_AVX2 inline __m256i lanes_below(std::int64_t n) {
    const int k = n <= 0 ? 0 : n >= 8 ? 8 : static_cast<int>(n);
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(k), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

VASHTRALEN_TARGET_AVX2 inline float reduce_max(__m256 v) {
    __m128 m = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    m = _mm_max_ss(m, _mm_shuffle_ps(m, m, 1));
    return _mm_cvtss_f32(m);
}

VASHTRALEN_TARGET_AVX2 inline float reduce_add(__m256 v) {
    __m128 m = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    m = _mm_add_ps(m, _mm_movehl_ps(m, m));
    m = _mm_add_ss(m, _mm_shuffle_ps(m, m, 1));
    return _mm_cvtss_f32(m);
}

// Logits of tile_rows queries (q: [tile_rows][32], already scaled) against every key into s (rows
// of ld floats); returns each row's maximum over the band's keys in m.
VASHTRALEN_TARGET_AVX2 void tile_logits(const float* q, const float* kt, const Packing& pk,
                                        float* s, float* m) {
    const __m256 lowest = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
    __m256 vmax[tile_rows];
#pragma GCC unroll 6
    for (int r = 0; r < tile_rows; ++r)
        vmax[r] = lowest;
    for (std::int64_t j0 = 0; j0 < pk.lp; j0 += 16) {
        __m256 acc0[tile_rows], acc1[tile_rows];
#pragma GCC unroll 6
        for (int r = 0; r < tile_rows; ++r)
            acc0[r] = acc1[r] = _mm256_setzero_ps();
        const float* kc = kt + j0;
#pragma GCC unroll 4
        for (std::int64_t c = 0; c < kHeadWidth; ++c, kc += pk.ld) {
            const __m256 k0 = _mm256_loadu_ps(kc);
            const __m256 k1 = _mm256_loadu_ps(kc + 8);
#pragma GCC unroll 6
            for (int r = 0; r < tile_rows; ++r) {
                const __m256 b = _mm256_broadcast_ss(q + r * kHeadWidth + c);
                acc0[r] = _mm256_fmadd_ps(b, k0, acc0[r]);
                acc1[r] = _mm256_fmadd_ps(b, k1, acc1[r]);
            }
        }
        // The padding keys past the band's end stay out of the maximum.
        const __m256 m0 = _mm256_castsi256_ps(lanes_below(pk.len - j0));
        const __m256 m1 = _mm256_castsi256_ps(lanes_below(pk.len - j0 - 8));
#pragma GCC unroll 6
        for (int r = 0; r < tile_rows; ++r) {
            _mm256_storeu_ps(s + r * pk.ld + j0, acc0[r]);
            _mm256_storeu_ps(s + r * pk.ld + j0 + 8, acc1[r]);
            vmax[r] = _mm256_max_ps(vmax[r], _mm256_blendv_ps(lowest, acc0[r], m0));
            vmax[r] = _mm256_max_ps(vmax[r], _mm256_blendv_ps(lowest, acc1[r], m1));
        }
    }
#pragma GCC unroll 6
    for (int r = 0; r < tile_rows; ++r)
        m[r] = reduce_max(vmax[r]);
}

// row[j] = exp(row[j] - m) for j < len; returns the sum.
VASHTRALEN_TARGET_AVX2 float exp_row(float* row, std::int64_t len, float m) {
    const __m256 vm = _mm256_set1_ps(m);
    __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
    std::int64_t j = 0;
    for (; j + 16 <= len; j += 16) {
        const __m256 a = exp8(_mm256_sub_ps(_mm256_loadu_ps(row + j), vm));
        const __m256 b = exp8(_mm256_sub_ps(_mm256_loadu_ps(row + j + 8), vm));
        _mm256_storeu_ps(row + j, a);
        _mm256_storeu_ps(row + j + 8, b);
        acc0 = _mm256_add_ps(acc0, a);
        acc1 = _mm256_add_ps(acc1, b);
    }
    for (; j < len; j += 8) {
        const __m256i k = lanes_below(len - j);
        const __m256 a = exp8(_mm256_sub_ps(_mm256_maskload_ps(row + j, k), vm));
        _mm256_maskstore_ps(row + j, k, a);
        acc0 = _mm256_add_ps(acc0, _mm256_and_ps(a, _mm256_castsi256_ps(k)));
    }
    return reduce_add(_mm256_add_ps(acc0, acc1));
}

// o[r] = sum over the band's keys j of p[r][j] v[j] for channels [16 * half, 16 * half + 16), for
// tile_rows rows of weights p.
VASHTRALEN_TARGET_AVX2 void tile_values(const float* p, const float* vp, const Packing& pk,
                                        int half, __m256* o0, __m256* o1) {
    __m256 acc0[tile_rows], acc1[tile_rows];
#pragma GCC unroll 6
    for (int r = 0; r < tile_rows; ++r)
        acc0[r] = acc1[r] = _mm256_setzero_ps();
    const float* v = vp + 16 * half;
#pragma GCC unroll 2
    for (std::int64_t j = 0; j < pk.len; ++j) {
        const __m256 v0 = _mm256_loadu_ps(v + j * kHeadWidth);
        const __m256 v1 = _mm256_loadu_ps(v + j * kHeadWidth + 8);
#pragma GCC unroll 6
        for (int r = 0; r < tile_rows; ++r) {
            const __m256 b = _mm256_broadcast_ss(p + r * pk.ld + j);
            acc0[r] = _mm256_fmadd_ps(b, v0, acc0[r]);
            acc1[r] = _mm256_fmadd_ps(b, v1, acc1[r]);
        }
    }
#pragma GCC unroll 6
    for (int r = 0; r < tile_rows; ++r) {
        o0[r] = acc0[r];
        o1[r] = acc1[r];
    }
}

// Queries [i0, i0 + rows) of one band and head.
VASHTRALEN_TARGET_AVX2 void query_block_task(const BandAttentionArgs& a, const Packing& pk,
                                             const float* kt, const float* vp, std::int64_t band,
                                             std::int64_t hd, std::int64_t i0, std::int64_t rows,
                                             Scratch& sc) {
    const std::int64_t t0 = band * pk.len + i0;
    const float* q0 = a.src + (6 * hd) * a.in_group + t0 * a.in_token;
    const float* q1 = a.src + (6 * hd + 1) * a.in_group + t0 * a.in_token;
    float* att[2] = {a.attended + (2 * hd) * a.out_group + t0 * a.out_token,
                     a.attended + (2 * hd + 1) * a.out_group + t0 * a.out_token};
    // The logit scale rides on the query.
    const __m256 scale = _mm256_set1_ps(a.scale);
    for (std::int64_t r0 = 0; r0 < rows; r0 += tile_rows) {
        const std::int64_t n = std::min<std::int64_t>(tile_rows, rows - r0);
        for (std::int64_t r = 0; r < tile_rows; ++r) {
            float* qr = sc.q + r * kHeadWidth;
            if (r < n) {
                const float* g0 = q0 + (r0 + r) * a.in_token;
                const float* g1 = q1 + (r0 + r) * a.in_token;
                _mm256_storeu_ps(qr, _mm256_mul_ps(scale, _mm256_loadu_ps(g0)));
                _mm256_storeu_ps(qr + 8, _mm256_mul_ps(scale, _mm256_loadu_ps(g0 + a.in_half)));
                _mm256_storeu_ps(qr + 16, _mm256_mul_ps(scale, _mm256_loadu_ps(g1)));
                _mm256_storeu_ps(qr + 24, _mm256_mul_ps(scale, _mm256_loadu_ps(g1 + a.in_half)));
            } else {
                std::fill(qr, qr + kHeadWidth, 0.0f);
            }
        }
        float m[tile_rows];
        tile_logits(sc.q, kt, pk, sc.s, m);
        float inv[tile_rows];
        for (int r = 0; r < tile_rows; ++r)
            inv[r] = 1.0f / exp_row(sc.s + r * pk.ld, pk.len, m[r]);
        for (int half = 0; half < 2; ++half) {
            __m256 o0[tile_rows], o1[tile_rows];
            tile_values(sc.s, vp, pk, half, o0, o1);
            for (std::int64_t r = 0; r < n; ++r) {
                const __m256 f = _mm256_set1_ps(inv[r]);
                float* out = att[half] + (r0 + r) * a.out_token;
                _mm256_storeu_ps(out, _mm256_mul_ps(o0[r], f));
                _mm256_storeu_ps(out + a.out_half, _mm256_mul_ps(o1[r], f));
            }
        }
    }
}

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
