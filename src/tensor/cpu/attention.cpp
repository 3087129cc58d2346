#include "tensor/cpu/storage.hpp"
#include "tensor/cpu/vec_math.hpp"

#include <algorithm>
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
inline void store16(float* p, v16 v) { std::memcpy(p, &v, sizeof v); }
inline v16 splat(float x) { return v16{} + x; }

constexpr std::int64_t head_width = 32;
constexpr std::int64_t rows_per_tile = 8;  // queries per register tile
constexpr std::int64_t query_block = 64;   // queries per task
constexpr std::int64_t key_tile = 32;      // keys per register tile

// s[r][j] = q[r] . kt[:, j] for 8 queries and the keys [j0, j0 + 32).
inline void logits_tile(const float* q, const float* kt, std::int64_t lp, std::int64_t j0,
                        float* s, std::int64_t s_stride) {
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
    for (int r = 0; r < rows_per_tile; ++r) {
        store16(s + r * s_stride + j0, acc[r][0]);
        store16(s + r * s_stride + j0 + 16, acc[r][1]);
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

} // namespace

std::pair<CpuTensor, CpuTensor> Backend<Cpu>::band_attention(const CpuTensor& qkv,
                                                             std::int64_t bands) {
    require_defined(qkv, "band_attention");
    const Shape& s = qkv.shape();
    if (s.size() != 4 || s[0] != 1 || s[1] % (3 * head_width) != 0 || s[1] == 0 || bands < 1 ||
        (s[2] * s[3]) % bands != 0 || s[2] * s[3] == 0)
        op_fault("band_attention", "cannot take qkv of shape " + shape_to_string(s) + " with " +
                                       std::to_string(bands) + " bands");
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

    const Shape out_shape{1, heads * head_width, h, w};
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
    const std::int64_t qblocks = (len + query_block - 1) / query_block;
    const std::int64_t tasks = bands * heads * qblocks;
    const float scale = attention_scale;

#pragma omp parallel
    {
        std::vector<float> kt(static_cast<std::size_t>(head_width * lp));
        std::vector<float> q(static_cast<std::size_t>(query_block * head_width));
        std::vector<float> sc(static_cast<std::size_t>(query_block * lp));
        std::vector<float> o(static_cast<std::size_t>(query_block * head_width));
        std::vector<float> inv(static_cast<std::size_t>(query_block));
        std::int64_t packed = -1; // band * heads + head whose keys are in kt

#pragma omp for schedule(static)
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
                        kt[c * lp + j] = k0[c];
                        kt[(c + 16) * lp + j] = k1[c];
                    }
                }
                for (std::int64_t c = 0; c < head_width; ++c)
                    std::fill(kt.begin() + c * lp + len, kt.begin() + (c + 1) * lp, 0.0f);
                packed = bh;
            }

            const std::int64_t i0 = qb * query_block;
            const std::int64_t rows = std::min(query_block, len - i0);
            const std::int64_t tiles = (rows + rows_per_tile - 1) / rows_per_tile;
            for (std::int64_t r = 0; r < tiles * rows_per_tile; ++r) {
                float* qr = q.data() + r * head_width;
                if (r < rows) {
                    std::memcpy(qr, qblk0 + (t0 + i0 + r) * in_token, 64);
                    std::memcpy(qr + 16, qblk1 + (t0 + i0 + r) * in_token, 64);
                } else {
                    std::fill(qr, qr + head_width, 0.0f);
                }
            }
            for (std::int64_t tile = 0; tile < tiles; ++tile)
                for (std::int64_t j0 = 0; j0 < lp; j0 += key_tile)
                    logits_tile(q.data() + tile * rows_per_tile * head_width, kt.data(), lp, j0,
                                sc.data() + tile * rows_per_tile * lp, lp);
            for (std::int64_t r = 0; r < rows; ++r) {
                float* row = sc.data() + r * lp;
                float m = -std::numeric_limits<float>::infinity();
                for (std::int64_t j = 0; j < len; ++j) {
                    row[j] *= scale;
                    m = std::max(m, row[j]);
                }
                float sum = 0;
#pragma omp simd reduction(+ : sum)
                for (std::int64_t j = 0; j < len; ++j) {
                    row[j] = vexp(row[j] - m);
                    sum += row[j];
                }
                inv[r] = 1.0f / sum;
            }
            for (std::int64_t tile = 0; tile < tiles; ++tile)
                values_tile(sc.data() + tile * rows_per_tile * lp, lp, vblk0, vblk1, in_token,
                            len, o.data() + tile * rows_per_tile * head_width);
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
