// Lane traits: the vector operations of the project's own kernels, for 16 lanes (AVX-512) and for
// 8 (AVX2). A kernel is written once over the traits in a level file (vec_math_lanes.hpp,
// attention_tiles.hpp, the image library's letterbox_lanes.hpp), which a source file includes once
// per level:
//
//     namespace avx512 {
//     using V = Lanes16;
//     #define VASHTRALEN_TARGET VASHTRALEN_TARGET_AVX512
//     #include "tensor/cpu/vec_math_lanes.hpp"
//     #undef VASHTRALEN_TARGET
//     } // namespace avx512
//
// inside an unnamed namespace, after including this header, so that every copy is compiled for
// its level and none is shared with another file. (A template over the traits cannot do it: a
// template's instances all take the target of its one definition.)
//
// Each operation is what the level has for it; `_where` operations act in the lanes of a mask and
// keep their first operand in the others.
#pragma once

#include "tensor/cpu/cpu_isa.hpp"

#include <cstdint>
#include <limits>
// GCC 12 reports its own AVX-512 intrinsics' undefined pass-through operands.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

namespace vashtralen::detail {

#define VASHTRALEN_LANES16 VASHTRALEN_TARGET_AVX512 static inline
#define VASHTRALEN_LANES8 VASHTRALEN_TARGET_AVX2 static inline

struct Lanes16 {
    using reg = __m512;
    using mask = __mmask16;
    static constexpr int width = 16;

    VASHTRALEN_LANES16 reg zero() { return _mm512_setzero_ps(); }
    VASHTRALEN_LANES16 reg set1(float x) { return _mm512_set1_ps(x); }
    VASHTRALEN_LANES16 reg broadcast(const float* p) { return _mm512_set1_ps(*p); }
    VASHTRALEN_LANES16 reg load(const float* p) { return _mm512_loadu_ps(p); }
    VASHTRALEN_LANES16 void store(float* p, reg v) { _mm512_storeu_ps(p, v); }
    // The 16 bytes at p as floats.
    VASHTRALEN_LANES16 reg load_bytes(const std::uint8_t* p) {
        return _mm512_cvtepi32_ps(
            _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
    }

    // Lanes [0, n).
    VASHTRALEN_LANES16 mask lanes_below(std::int64_t n) {
        return n >= 16 ? mask(0xffff) : n <= 0 ? mask(0) : mask((1u << n) - 1);
    }
    // 0 outside m.
    VASHTRALEN_LANES16 reg load(mask m, const float* p) { return _mm512_maskz_loadu_ps(m, p); }
    VASHTRALEN_LANES16 void store(mask m, float* p, reg v) { _mm512_mask_storeu_ps(p, m, v); }

    // The 16 channels of a group at p (channels 8-15 half floats after channel 0), and back.
    VASHTRALEN_LANES16 reg load_channels(const float* p, std::int64_t half) {
        return _mm512_insertf32x8(_mm512_castps256_ps512(_mm256_loadu_ps(p)),
                                  _mm256_loadu_ps(p + half), 1);
    }
    VASHTRALEN_LANES16 void store_channels(float* p, std::int64_t half, reg v) {
        _mm256_storeu_ps(p, _mm512_castps512_ps256(v));
        _mm256_storeu_ps(p + half, _mm512_extractf32x8_ps(v, 1));
    }

    VASHTRALEN_LANES16 reg add(reg a, reg b) { return _mm512_add_ps(a, b); }
    VASHTRALEN_LANES16 reg sub(reg a, reg b) { return _mm512_sub_ps(a, b); }
    VASHTRALEN_LANES16 reg mul(reg a, reg b) { return _mm512_mul_ps(a, b); }
    VASHTRALEN_LANES16 reg div(reg a, reg b) { return _mm512_div_ps(a, b); }
    VASHTRALEN_LANES16 reg max(reg a, reg b) { return _mm512_max_ps(a, b); }
    // a b + c and c - a b, rounded once.
    VASHTRALEN_LANES16 reg fmadd(reg a, reg b, reg c) { return _mm512_fmadd_ps(a, b, c); }
    VASHTRALEN_LANES16 reg fnmadd(reg a, reg b, reg c) { return _mm512_fnmadd_ps(a, b, c); }
    VASHTRALEN_LANES16 reg neg_abs(reg x) { return _mm512_sub_ps(zero(), _mm512_abs_ps(x)); }
    VASHTRALEN_LANES16 reg round(reg x) {
        return _mm512_roundscale_ps(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    }
    VASHTRALEN_LANES16 mask negative(reg x) { return _mm512_cmp_ps_mask(x, zero(), _CMP_LT_OQ); }

    VASHTRALEN_LANES16 reg max_where(mask m, reg a, reg b) {
        return _mm512_mask_max_ps(a, m, a, b);
    }
    VASHTRALEN_LANES16 reg add_where(mask m, reg a, reg b) {
        return _mm512_mask_add_ps(a, m, a, b);
    }
    VASHTRALEN_LANES16 reg mul_where(mask m, reg a, reg b, reg c) {
        return _mm512_mask_mul_ps(a, m, b, c);
    }

    VASHTRALEN_LANES16 float reduce_max(reg v) { return _mm512_reduce_max_ps(v); }
    VASHTRALEN_LANES16 float reduce_add(reg v) { return _mm512_reduce_add_ps(v); }

    // exp for arguments <= 0 (as in a softmax after subtracting the maximum): vscalefps applies
    // the power of two and underflows gracefully; below the floor the result is 0 anyway, and the
    // floor keeps n finite for -inf.
    static constexpr float exp_floor = -104.0f;
    VASHTRALEN_LANES16 reg exp_scale(reg y, reg n, reg /*x*/) { return _mm512_scalef_ps(y, n); }
};

struct Lanes8 {
    using reg = __m256;
    using mask = __m256i; // as masked loads and stores take it
    static constexpr int width = 8;

    VASHTRALEN_LANES8 reg zero() { return _mm256_setzero_ps(); }
    VASHTRALEN_LANES8 reg set1(float x) { return _mm256_set1_ps(x); }
    VASHTRALEN_LANES8 reg broadcast(const float* p) { return _mm256_broadcast_ss(p); }
    VASHTRALEN_LANES8 reg load(const float* p) { return _mm256_loadu_ps(p); }
    VASHTRALEN_LANES8 void store(float* p, reg v) { _mm256_storeu_ps(p, v); }
    // The 8 bytes at p as floats.
    VASHTRALEN_LANES8 reg load_bytes(const std::uint8_t* p) {
        return _mm256_cvtepi32_ps(
            _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
    }

    // Lanes [0, n).
    VASHTRALEN_LANES8 mask lanes_below(std::int64_t n) {
        const int k = n <= 0 ? 0 : n >= 8 ? 8 : static_cast<int>(n);
        return _mm256_cmpgt_epi32(_mm256_set1_epi32(k), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    }
    // 0 outside m.
    VASHTRALEN_LANES8 reg load(mask m, const float* p) { return _mm256_maskload_ps(p, m); }
    VASHTRALEN_LANES8 void store(mask m, float* p, reg v) { _mm256_maskstore_ps(p, m, v); }

    // 8 channels of a group at p, all in one run of 8.
    VASHTRALEN_LANES8 reg load_channels(const float* p, std::int64_t /*half*/) {
        return _mm256_loadu_ps(p);
    }
    VASHTRALEN_LANES8 void store_channels(float* p, std::int64_t /*half*/, reg v) {
        _mm256_storeu_ps(p, v);
    }

    VASHTRALEN_LANES8 reg add(reg a, reg b) { return _mm256_add_ps(a, b); }
    VASHTRALEN_LANES8 reg sub(reg a, reg b) { return _mm256_sub_ps(a, b); }
    VASHTRALEN_LANES8 reg mul(reg a, reg b) { return _mm256_mul_ps(a, b); }
    VASHTRALEN_LANES8 reg div(reg a, reg b) { return _mm256_div_ps(a, b); }
    VASHTRALEN_LANES8 reg max(reg a, reg b) { return _mm256_max_ps(a, b); }
    // a b + c and c - a b, rounded once.
    VASHTRALEN_LANES8 reg fmadd(reg a, reg b, reg c) { return _mm256_fmadd_ps(a, b, c); }
    VASHTRALEN_LANES8 reg fnmadd(reg a, reg b, reg c) { return _mm256_fnmadd_ps(a, b, c); }
    VASHTRALEN_LANES8 reg neg_abs(reg x) { return _mm256_or_ps(x, _mm256_set1_ps(-0.0f)); }
    VASHTRALEN_LANES8 reg round(reg x) {
        return _mm256_round_ps(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    }
    VASHTRALEN_LANES8 mask negative(reg x) {
        return _mm256_castps_si256(_mm256_cmp_ps(x, zero(), _CMP_LT_OQ));
    }

    // Without mask registers: the lanes outside m take -inf, 0 or the first operand before the
    // operation (which keeps the first operand there, a NaN in max_where's aside).
    VASHTRALEN_LANES8 reg max_where(mask m, reg a, reg b) {
        return _mm256_max_ps(
            a, _mm256_blendv_ps(_mm256_set1_ps(-std::numeric_limits<float>::infinity()), b,
                                _mm256_castsi256_ps(m)));
    }
    VASHTRALEN_LANES8 reg add_where(mask m, reg a, reg b) {
        return _mm256_add_ps(a, _mm256_and_ps(b, _mm256_castsi256_ps(m)));
    }
    VASHTRALEN_LANES8 reg mul_where(mask m, reg a, reg b, reg c) {
        return _mm256_blendv_ps(a, _mm256_mul_ps(b, c), _mm256_castsi256_ps(m));
    }

    VASHTRALEN_LANES8 float reduce_max(reg v) {
        __m128 m = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
        m = _mm_max_ps(m, _mm_movehl_ps(m, m));
        m = _mm_max_ss(m, _mm_shuffle_ps(m, m, 1));
        return _mm_cvtss_f32(m);
    }
    VASHTRALEN_LANES8 float reduce_add(reg v) {
        __m128 m = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
        m = _mm_add_ps(m, _mm_movehl_ps(m, m));
        m = _mm_add_ss(m, _mm_shuffle_ps(m, m, 1));
        return _mm_cvtss_f32(m);
    }

    // exp for arguments <= 0: the power of two is put into the exponent bits, which reach down to
    // 2^-126 only, so the result is 0 below vexp's range (and for NaN).
    static constexpr float exp_floor = -87.3365447505531f;
    VASHTRALEN_LANES8 reg exp_scale(reg y, reg n, reg x) {
        const __m256 inside = _mm256_cmp_ps(x, _mm256_set1_ps(exp_floor), _CMP_GE_OQ);
        const __m256 scale = _mm256_castsi256_ps(
            _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23));
        return _mm256_and_ps(_mm256_mul_ps(y, scale), inside);
    }
};

#undef VASHTRALEN_LANES16
#undef VASHTRALEN_LANES8

} // namespace vashtralen::detail
