#include "tensor/cpu/storage.hpp"
#include "tensor/cpu/vec_math.hpp"

#include <algorithm>
// GCC 12 reports its own AVX-512 intrinsics' undefined pass-through operands.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#include <cstring>
#include <limits>
#include <vector>

namespace vashtralen::detail {

namespace {

typedef float v16 __attribute__((vector_size(64), aligned(4)));

inline v16 load16(const float* p) {
    v16 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store16(float* p, v16 v) {
    std::memcpy(p, &v, sizeof v);
}
inline v16 splat(float x) {
    return v16{x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x};
}

#ifdef __AVX512F__
// exp of 16 lanes, arguments <= 0 (as in a softmax after subtracting the maximum): the same
// reduction and polynomial as vexp, with the power of two applied by vscalefps, which also
// underflows gracefully.
inline __m512 exp16(__m512 x) {
    x = _mm512_max_ps(x, _mm512_set1_ps(-104.0f));
    const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)),
                                          _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), x);
    r = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), r);
    __m512 p = _mm512_set1_ps(1.9875691500e-4f);
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.3981999507e-3f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(8.3334519073e-3f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.1665795894e-2f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.6666665459e-1f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(5.0000001201e-1f));
    const __m512 y =
        _mm512_add_ps(_mm512_fmadd_ps(p, _mm512_mul_ps(r, r), r), _mm512_set1_ps(1.0f));
    return _mm512_scalef_ps(y, n);
}
#endif

constexpr std::int64_t head_width = 32;
constexpr std::int64_t rows_per_tile = 8; // queries per register tile
constexpr std::int64_t query_block = 64;  // queries per task
constexpr std::int64_t key_tile = 32;     // keys per register tile

// s[r][j] = scale * (q[r] . kt[:, j]) for 8 queries and the keys [j0, j0 + 32); the running
// maxima of each row's first `valid` keys of the tile are folded into vmax.
inline void logits_tile(const float* q, const float* kt, std::int64_t lp, std::int64_t j0,
                        float scale, float* s, std::int64_t s_stride, v16* vmax,
                        std::int64_t valid) {
    v16 acc[rows_per_tile][2] = {};
    for (std::int64_t c = 0; c < head_width; ++c) {
        const v16 k0 = load16(kt + c * lp + j0);
        const v16 k1 = load16(kt + c * lp + j0 + 16);
        for (int r = 0; r < rows_per_tile; ++r) {
            const v16 qb = splat(q[r * head_width + c]);
            acc[r][0] += qb * k0;
            acc[r][1] += qb * k1;
        }
    }
    const v16 sc = splat(scale);
    if (valid >= key_tile) {
        for (int r = 0; r < rows_per_tile; ++r) {
            const v16 a = acc[r][0] * sc, b = acc[r][1] * sc;
            store16(s + r * s_stride + j0, a);
            store16(s + r * s_stride + j0 + 16, b);
            const v16 m = a > b ? a : b;
            vmax[r] = vmax[r] > m ? vmax[r] : m;
        }
    } else {
        for (int r = 0; r < rows_per_tile; ++r) {
            float* row = s + r * s_stride + j0;
            store16(row, acc[r][0] * sc);
            store16(row + 16, acc[r][1] * sc);
            for (std::int64_t j = 0; j < valid; ++j)
                vmax[r][0] = vmax[r][0] > row[j] ? vmax[r][0] : row[j];
        }
    }
}

// o[r] = sum_j p[r][j] v[j] for 8 queries; v[j] is split over two 16-channel blocks.
inline void values_tile(const float* p, std::int64_t p_stride, const float* v0, const float* v1,
                        std::int64_t token, std::int64_t len, float* o) {
    v16 acc[rows_per_tile][2] = {};
    for (std::int64_t j = 0; j < len; ++j) {
        const v16 a = load16(v0 + j * token);
        const v16 b = load16(v1 + j * token);
        for (int r = 0; r < rows_per_tile; ++r) {
            const v16 pb = splat(p[r * p_stride + j]);
            acc[r][0] += pb * a;
            acc[r][1] += pb * b;
        }
    }
    for (int r = 0; r < rows_per_tile; ++r) {
        store16(o + r * head_width, acc[r][0]);
        store16(o + r * head_width + 16, acc[r][1]);
    }
}

// row[j] = exp(row[j] - m) for j < len; returns the sum.
inline float exp_row(float* row, std::int64_t len, float m) {
    std::int64_t j = 0;
    float sum = 0;
#ifdef __AVX512F__
    const __m512 vm = _mm512_set1_ps(m);
    __m512 acc0 = _mm512_setzero_ps(), acc1 = _mm512_setzero_ps();
    for (; j + 32 <= len; j += 32) {
        const __m512 a = exp16(_mm512_sub_ps(_mm512_loadu_ps(row + j), vm));
        const __m512 b = exp16(_mm512_sub_ps(_mm512_loadu_ps(row + j + 16), vm));
        _mm512_storeu_ps(row + j, a);
        _mm512_storeu_ps(row + j + 16, b);
        acc0 = _mm512_add_ps(acc0, a);
        acc1 = _mm512_add_ps(acc1, b);
    }
    sum = _mm512_reduce_add_ps(_mm512_add_ps(acc0, acc1));
#endif
    for (; j < len; ++j) {
        row[j] = vexp(row[j] - m);
        sum += row[j];
    }
    return sum;
}

} // namespace

std::pair<CpuTensor, CpuTensor>
Backend<Cpu>::band_attention(const CpuTensor& qkv, std::int64_t bands, const Shape& out_shape) {
    const Shape& s = qkv.shape();
    const std::int64_t heads = s[1] / (3 * head_width), h = s[2], w = s[3], hw = h * w;
    const std::int64_t len = hw / bands;

    // Channel group g (16 channels) of token t lives at base + g * group + t * token, in both
    // layouts we read and write: nChw16c (group = hw * 16, token = 16) and dense channels-last
    // (group = 16, token = channels). Other layouts are converted first.
    std::shared_ptr<const CpuStorage> in;
    std::int64_t in_group, in_token;
    const auto cl = channels_last(qkv);
    if (qkv.storage()->blocked && is_nchw16c(qkv.storage()->desc)) {
        in = qkv.storage();
        in_group = hw * 16;
        in_token = 16;
    } else if (cl && cl->dense()) {
        in = qkv.storage();
        in_group = 16;
        in_token = s[1];
    } else {
        in = in_layout(qkv, nhwc_desc(1, s[1], h, w), true);
        in_group = 16;
        in_token = s[1];
    }
    const float* src = in->data;

    const bool out_blocked16 = in_token == 16;
    const auto out_desc = out_blocked16 ? nchw16c_desc(1, heads * head_width, h, w)
                                        : nhwc_desc(1, heads * head_width, h, w);
    const std::int64_t out_group = out_blocked16 ? hw * 16 : 16;
    const std::int64_t out_token = out_blocked16 ? 16 : heads * head_width;
    float* att;
    float* val;
    auto attended = new_blocked(out_shape, out_desc, &att);
    auto values = new_blocked(out_shape, out_desc, &val);

    // Value image: groups 6h + 4 and 6h + 5 of the input are groups 2h and 2h + 1 of the output.
#pragma omp parallel for schedule(static) if (worth_parallel(hw * heads * head_width))
    for (std::int64_t t = 0; t < hw; ++t)
        for (std::int64_t hd = 0; hd < heads; ++hd)
            for (int g = 0; g < 2; ++g)
                std::memcpy(val + (2 * hd + g) * out_group + t * out_token,
                            src + (6 * hd + 4 + g) * in_group + t * in_token, 64);

    const std::int64_t lp = (len + key_tile - 1) / key_tile * key_tile;
    // Row strides off a multiple of 4 KiB, so rows of Kt and of the logits do not all fall into
    // the same L1 set.
    const std::int64_t ld = lp + 16;
    const std::int64_t qblocks = (len + query_block - 1) / query_block;
    const std::int64_t tasks = bands * heads * qblocks;
    const float scale = attention_scale;

#pragma omp parallel
    {
        // Per-thread scratch, kept between calls (fresh pages would fault on every call).
        thread_local std::vector<float> scratch;
        const std::size_t need =
            static_cast<std::size_t>(head_width * ld + head_width * len +
                                     query_block * head_width * 2 + query_block * ld + query_block);
        if (scratch.size() < need) scratch.resize(need);
        float* const kt = scratch.data();
        float* const vp = kt + head_width * ld;
        float* const q = vp + head_width * len;
        float* const o = q + query_block * head_width;
        float* const sc = o + query_block * head_width;
        float* const inv = sc + query_block * ld;
        std::int64_t packed = -1; // band * heads + head whose keys are in kt

// Dynamic chunks of 8 tasks (half a band-head: one key and value pack each) keep the threads
// busy when some of them are slowed down by other work on the machine.
#pragma omp for schedule(dynamic, 8)
        for (std::int64_t task = 0; task < tasks; ++task) {
            const std::int64_t bh = task / qblocks, qb = task % qblocks;
            const std::int64_t band = bh / heads, hd = bh % heads;
            const std::int64_t t0 = band * len; // first token of the band
            const float* qblk0 = src + (6 * hd + 0) * in_group;
            const float* qblk1 = src + (6 * hd + 1) * in_group;
            const float* kblk0 = src + (6 * hd + 2) * in_group;
            const float* kblk1 = src + (6 * hd + 3) * in_group;
            const float* vblk0 = src + (6 * hd + 4) * in_group + t0 * in_token;
            const float* vblk1 = src + (6 * hd + 5) * in_group + t0 * in_token;

            if (packed != bh) {
                // Keys transposed to [channel][token], padded with zero keys to lp.
                for (std::int64_t j = 0; j < len; ++j) {
                    const float* k0 = kblk0 + (t0 + j) * in_token;
                    const float* k1 = kblk1 + (t0 + j) * in_token;
                    for (int c = 0; c < 16; ++c) {
                        kt[c * ld + j] = k0[c];
                        kt[(c + 16) * ld + j] = k1[c];
                    }
                }
                for (std::int64_t c = 0; c < head_width; ++c)
                    std::fill(kt + c * ld + len, kt + c * ld + lp, 0.0f);
                // Values as [token][channel], contiguous.
                for (std::int64_t j = 0; j < len; ++j) {
                    std::memcpy(vp + j * head_width, vblk0 + j * in_token, 64);
                    std::memcpy(vp + j * head_width + 16, vblk1 + j * in_token, 64);
                }
                packed = bh;
            }

            const std::int64_t i0 = qb * query_block;
            const std::int64_t rows = std::min(query_block, len - i0);
            const std::int64_t tiles = (rows + rows_per_tile - 1) / rows_per_tile;
            for (std::int64_t r = 0; r < tiles * rows_per_tile; ++r) {
                float* qr = q + r * head_width;
                if (r < rows) {
                    std::memcpy(qr, qblk0 + (t0 + i0 + r) * in_token, 64);
                    std::memcpy(qr + 16, qblk1 + (t0 + i0 + r) * in_token, 64);
                } else {
                    std::fill(qr, qr + head_width, 0.0f);
                }
            }
            for (std::int64_t tile = 0; tile < tiles; ++tile) {
                v16 vmax[rows_per_tile];
                for (auto& m : vmax)
                    m = splat(-std::numeric_limits<float>::infinity());
                float* srow = sc + tile * rows_per_tile * ld;
                for (std::int64_t j0 = 0; j0 < lp; j0 += key_tile)
                    logits_tile(q + tile * rows_per_tile * head_width, kt, ld, j0, scale, srow, ld,
                                vmax, len - j0);
                for (int r = 0; r < rows_per_tile; ++r) {
                    const std::int64_t row_index = tile * rows_per_tile + r;
                    if (row_index >= rows) break;
                    float m = vmax[r][0];
                    for (int l = 1; l < 16; ++l)
                        m = m > vmax[r][l] ? m : vmax[r][l];
                    inv[row_index] = 1.0f / exp_row(srow + r * ld, len, m);
                }
            }
            for (std::int64_t tile = 0; tile < tiles; ++tile)
                values_tile(sc + tile * rows_per_tile * ld, ld, vp, vp + 16, head_width, len,
                            o + tile * rows_per_tile * head_width);
            float* a0 = att + (2 * hd) * out_group;
            float* a1 = att + (2 * hd + 1) * out_group;
            for (std::int64_t r = 0; r < rows; ++r) {
                const std::int64_t t = t0 + i0 + r;
                for (int c = 0; c < 16; ++c) {
                    a0[t * out_token + c] = o[r * head_width + c] * inv[r];
                    a1[t * out_token + c] = o[r * head_width + 16 + c] * inv[r];
                }
            }
        }
    }
    return {attended, values};
}

} // namespace vashtralen::detail
