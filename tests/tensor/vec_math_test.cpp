// The vector forms of SiLU against double precision, in whichever form this process runs (the
// suite runs it again under lower ISA caps), and the level oneDNN and our kernels agree on.
#include "tensor/cpu/cpu_isa.hpp"
#include "tensor/cpu/vec_math.hpp"

#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <limits>
#include <oneapi/dnnl/dnnl.hpp>
#include <string>
#include <vector>

namespace vashtralen::test {
namespace {

TEST(CpuIsa, IsOneDnnsLevelUnderTheSameCap) {
    const CpuIsa isa = cpu_isa();
    const auto dnnl_isa = static_cast<unsigned>(dnnl::get_effective_cpu_isa());
    const auto at_least = [&](dnnl_cpu_isa_t level) {
        return (dnnl_isa & static_cast<unsigned>(level)) == static_cast<unsigned>(level);
    };
    EXPECT_TRUE(isa != CpuIsa::avx512 || at_least(dnnl_cpu_isa_avx512_core));
    EXPECT_TRUE(isa != CpuIsa::avx2 || at_least(dnnl_cpu_isa_avx2));
    // Under a cap the narrower form runs (the suite runs these tests under AVX2 and SSE41).
    const std::string cap =
        std::getenv("ONEDNN_MAX_CPU_ISA") ? std::getenv("ONEDNN_MAX_CPU_ISA") : "";
    const bool avx2_fma = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    if (cap == "SSE41") {
        EXPECT_EQ(isa, CpuIsa::sse41);
    } else if (cap == "AVX2") {
        EXPECT_EQ(isa, avx2_fma ? CpuIsa::avx2 : CpuIsa::sse41);
    }
    EXPECT_EQ(cpu_isa(), isa);
    std::cout << "cpu_isa " << cpu_isa_name(isa) << "\n";
}

double silu_exact(double x) {
    return x / (1.0 + std::exp(-x));
}

// Every length up to a few vectors (the tails), with and without a residual, over values that
// saturate both ends and reach the denormals (which the narrower forms flush below exp(-87.3):
// hence the absolute term).
TEST(SiluSpan, MatchesDoublePrecisionAtEveryLengthAndRange) {
    std::vector<float> base;
    for (int i = 0; i < 200; ++i)
        base.push_back(-100.0f + 1.0f * static_cast<float>(i)); // -100 .. 99
    for (float x : {0.0f, -0.0f, 1e-30f, -1e-30f, 1e-3f, -1e-3f, 88.0f, -88.0f, 1e30f, -1e30f})
        base.push_back(x);
    for (int i = 0; i < 64; ++i)
        base.push_back(std::ldexp(static_cast<float>(i % 7) - 3.0f, -(i % 9)));
    for (const bool with_residual : {false, true})
        for (std::size_t n = 0; n <= 40; ++n)
            for (std::size_t start = 0; start + n <= base.size(); start += 37) {
                std::vector<float> y(base.begin() + static_cast<std::ptrdiff_t>(start),
                                     base.begin() + static_cast<std::ptrdiff_t>(start + n));
                std::vector<float> r(n);
                for (std::size_t i = 0; i < n; ++i)
                    r[i] = 0.25f * static_cast<float>(i);
                detail::silu_span(y.data(), with_residual ? r.data() : nullptr,
                                  static_cast<std::int64_t>(n));
                for (std::size_t i = 0; i < n; ++i) {
                    const double x = base[start + i];
                    const double want = (with_residual ? r[i] : 0.0) + silu_exact(x);
                    ASSERT_NEAR(y[i], want, 2e-6 * std::fabs(want) + 1e-35)
                        << "x = " << x << ", n = " << n << ", residual " << with_residual;
                }
            }
    // NaN stays NaN.
    std::vector<float> nan(19, std::numeric_limits<float>::quiet_NaN());
    detail::silu_span(nan.data(), nullptr, 19);
    for (float v : nan)
        EXPECT_TRUE(std::isnan(v));
}

} // namespace
} // namespace vashtralen::test
