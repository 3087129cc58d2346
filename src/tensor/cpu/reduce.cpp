#include "tensor/cpu/storage.hpp"
#include "tensor/cpu/vec_math.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vashtralen::detail {

CpuTensor Backend<Cpu>::softmax(const CpuTensor& x, std::int64_t d) {
    const float* src = plain_data(x);
    float* out;
    auto result = new_plain(x.shape(), &out);
    const auto [outer, inner] = outer_inner(x.shape(), d);
    const std::int64_t len = x.shape()[d];
    if (len == 0 || outer * inner == 0) return result;
    if (inner == 1) {
#pragma omp parallel for schedule(static) if (worth_parallel(outer * len))
        for (std::int64_t o = 0; o < outer; ++o) {
            const float* s = src + o * len;
            float* r = out + o * len;
            float m = -std::numeric_limits<float>::infinity();
            for (std::int64_t i = 0; i < len; ++i)
                m = std::max(m, s[i]);
            float sum = 0;
#pragma omp simd reduction(+ : sum)
            for (std::int64_t i = 0; i < len; ++i) {
                r[i] = vexp(s[i] - m);
                sum += r[i];
            }
            const float inv = 1.0f / sum;
#pragma omp simd
            for (std::int64_t i = 0; i < len; ++i)
                r[i] *= inv;
        }
        return result;
    }
    // Softmax over a strided dimension: columns of `inner` values, in chunks so that both the
    // outer and the inner extent spread over threads.
    constexpr std::int64_t chunk = 256;
    const std::int64_t chunks = (inner + chunk - 1) / chunk;
#pragma omp parallel for collapse(2) schedule(static) if (worth_parallel(outer * len * inner))
    for (std::int64_t o = 0; o < outer; ++o)
        for (std::int64_t ck = 0; ck < chunks; ++ck) {
            const std::int64_t k0 = ck * chunk, kn = std::min(chunk, inner - k0);
            const float* s = src + o * len * inner + k0;
            float* r = out + o * len * inner + k0;
            float m[chunk], sum[chunk];
            for (std::int64_t k = 0; k < kn; ++k) {
                m[k] = -std::numeric_limits<float>::infinity();
                sum[k] = 0.0f;
            }
            for (std::int64_t i = 0; i < len; ++i)
                for (std::int64_t k = 0; k < kn; ++k)
                    m[k] = std::max(m[k], s[i * inner + k]);
            for (std::int64_t i = 0; i < len; ++i)
#pragma omp simd
                for (std::int64_t k = 0; k < kn; ++k) {
                    r[i * inner + k] = vexp(s[i * inner + k] - m[k]);
                    sum[k] += r[i * inner + k];
                }
            for (std::int64_t k = 0; k < kn; ++k)
                sum[k] = 1.0f / sum[k];
            for (std::int64_t i = 0; i < len; ++i)
#pragma omp simd
                for (std::int64_t k = 0; k < kn; ++k)
                    r[i * inner + k] *= sum[k];
        }
    return result;
}

CpuTensor Backend<Cpu>::max_all(const CpuTensor& x) {
    const std::int64_t n = x.numel();
    const float* src = plain_data(x);
    float m = src[0];
    for (std::int64_t i = 1; i < n; ++i)
        if (src[i] > m || std::isnan(src[i])) {
            m = src[i];
            if (std::isnan(m)) break;
        }
    float* out;
    auto result = new_plain({}, &out);
    out[0] = m;
    return result;
}

CpuTensor Backend<Cpu>::max_dim(const CpuTensor& x, std::int64_t d, const Shape& out_shape) {
    const std::int64_t len = x.shape()[d];
    const float* src = plain_data(x);
    float* out;
    auto result = new_plain(out_shape, &out);
    const auto [outer, inner] = outer_inner(x.shape(), d);
    for (std::int64_t o = 0; o < outer; ++o)
        for (std::int64_t k = 0; k < inner; ++k) {
            const float* s = src + o * len * inner + k;
            float m = s[0];
            for (std::int64_t i = 1; i < len; ++i) {
                const float v = s[i * inner];
                if (v > m || std::isnan(v)) m = v;
                if (std::isnan(m)) break;
            }
            out[o * inner + k] = m;
        }
    return result;
}

} // namespace vashtralen::detail
