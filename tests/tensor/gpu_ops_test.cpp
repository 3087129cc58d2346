// Every operation on the GPU against the CPU backend, on small shapes, with inputs both plain and
// as views at an element offset.
#include "gpu_support.hpp"

#include <functional>

namespace vashtralen::test {
namespace {

// The inputs of a case, made on either backend; `view` puts each input at an element offset of a
// larger buffer.
template <class B>
struct Inputs {
    const Device<B>& device;
    bool view;
    Tensor<B> operator()(const Shape& s, unsigned seed, float lo = -1, float hi = 1) const {
        if (!view) return random_on<B>(s, seed, device, lo, hi);
        const std::int64_t n = shape_numel(s);
        auto v = random_values(n, lo, hi, seed);
        v.insert(v.begin(), 5, 123.0f);
        const auto whole = Tensor<B>::from_vector(std::move(v), {n + 5}, device);
        return reshape(narrow(whole, 0, 5, n), s);
    }
};

enum class Metric { Relative, Nmse };

struct OpCase {
    const char* name;
    Metric metric;
    double tol;
    std::function<std::vector<float>(const Inputs<Cpu>&)> cpu;
    std::function<std::vector<float>(const Inputs<Gpu>&)> gpu;
};

#define OP_CASE(name, metric, tol, ...)                                                            \
    OpCase {                                                                                       \
        name, metric, tol, [](const Inputs<Cpu>& in) { return (__VA_ARGS__)(in); },                \
            [](const Inputs<Gpu>& in) { return (__VA_ARGS__)(in); }                                \
    }

Conv2dParams conv_params(std::int64_t stride, std::int64_t pad, std::int64_t groups = 1) {
    Conv2dParams p;
    p.stride = {stride, stride};
    p.padding = {pad, pad};
    p.groups = groups;
    return p;
}

// A convolution case: input [n, c, hw, hw], weight [o, c / groups, k, k], bias, and the epilogue.
auto conv_case(std::int64_t n, std::int64_t c, std::int64_t hw, std::int64_t o, std::int64_t k,
               std::int64_t stride, std::int64_t groups, bool silu, bool residual) {
    return [=](const auto& in) {
        const auto x = in({n, c, hw, hw}, 1);
        const auto w = in({o, c / groups, k, k}, 2, -0.3f, 0.3f);
        const auto b = in({o}, 3);
        const auto p = conv_params(stride, k / 2, groups);
        using T = std::decay_t<decltype(x)>;
        using B = std::conditional_t<std::is_same_v<T, Tensor<Cpu>>, Cpu, Gpu>;
        ConvEpilogue<B> e;
        e.silu = silu;
        if (residual) {
            const std::int64_t oh = (hw + 2 * (k / 2) - k) / stride + 1;
            e.residual = in({n, o, oh, oh}, 4);
        }
        return conv2d_fused(x, w, b, p, e).to_vector();
    };
}

const OpCase cases[] = {
    OP_CASE("add_same", Metric::Relative, 1e-6,
            [](const auto& in) {
                return add(in({2, 3, 4}, 1), in({2, 3, 4}, 2)).to_vector();
            }),
    OP_CASE("sub_channel_broadcast", Metric::Relative, 1e-6,
            [](const auto& in) {
                return sub(in({1, 5, 3, 4}, 1), in({1, 5, 1, 1}, 2)).to_vector();
            }),
    OP_CASE("mul_rank_broadcast", Metric::Relative, 1e-6,
            [](const auto& in) {
                return mul(in({7}, 1), in({2, 3, 7}, 2)).to_vector();
            }),
    OP_CASE("mul_both_stretch", Metric::Relative, 1e-6,
            [](const auto& in) {
                return mul(in({4, 1, 3}, 1), in({1, 5, 1}, 2)).to_vector();
            }),
    OP_CASE("mul_scalar", Metric::Relative, 1e-6,
            [](const auto& in) {
                return mul_scalar(in({3, 50}, 1), -2.5f).to_vector();
            }),
    OP_CASE("div_scalar", Metric::Relative, 1e-6,
            [](const auto& in) {
                return div_scalar(in({3, 50}, 1), 3.0f).to_vector();
            }),
    OP_CASE("sigmoid", Metric::Relative, 1e-6,
            [](const auto& in) { return sigmoid(in({1000}, 1, -30, 30)).to_vector(); }),
    OP_CASE("silu", Metric::Relative, 1e-6,
            [](const auto& in) { return silu(in({1000}, 1, -30, 30)).to_vector(); }),
    OP_CASE("softmax_last", Metric::Relative, 1e-6,
            [](const auto& in) {
                return softmax(in({3, 300}, 1, -20, 20), -1).to_vector();
            }),
    OP_CASE("softmax_middle", Metric::Relative, 1e-6,
            [](const auto& in) {
                return softmax(in({2, 7, 5}, 1, -20, 20), 1).to_vector();
            }),
    OP_CASE("max_all", Metric::Relative, 0,
            [](const auto& in) {
                return max_all(in({3, 1000}, 1)).to_vector();
            }),
    OP_CASE("max_dim", Metric::Relative, 0,
            [](const auto& in) {
                return max_dim(in({4, 6, 5}, 1), 1).to_vector();
            }),
    OP_CASE("max_dim_last", Metric::Relative, 0,
            [](const auto& in) {
                return max_dim(in({1, 3, 21}, 1), -1).to_vector();
            }),
    OP_CASE("cat_channels", Metric::Relative, 0,
            [](const auto& in) {
                return cat({in({1, 3, 4, 5}, 1), in({1, 2, 4, 5}, 2), in({1, 1, 4, 5}, 3)}, 1)
                    .to_vector();
            }),
    OP_CASE("cat_last", Metric::Relative, 0,
            [](const auto& in) {
                return cat({in({1, 7, 3}, 1), in({1, 7, 5}, 2)}, 2).to_vector();
            }),
    OP_CASE("narrow_inner", Metric::Relative, 0,
            [](const auto& in) {
                return narrow(in({2, 6, 5}, 1), 1, 2, 3).to_vector();
            }),
    OP_CASE("split_then_cat", Metric::Relative, 0,
            [](const auto& in) {
                const auto parts = split(in({1, 6, 3, 3}, 1), {2, 4}, 1);
                return cat({parts[1], parts[0]}, 1).to_vector();
            }),
    OP_CASE("permute", Metric::Relative, 0,
            [](const auto& in) {
                return permute(in({2, 3, 4, 5}, 1), {0, 2, 3, 1}).to_vector();
            }),
    OP_CASE("permute_transpose", Metric::Relative, 0,
            [](const auto& in) {
                return permute(in({6, 9}, 1), {1, 0}).to_vector();
            }),
    OP_CASE("upsample_nearest2x", Metric::Relative, 0,
            [](const auto& in) {
                return upsample_nearest2x(in({1, 3, 4, 5}, 1)).to_vector();
            }),
    OP_CASE("matmul", Metric::Nmse, 1e-10,
            [](const auto& in) {
                return matmul(in({2, 3, 37, 19}, 1), in({2, 3, 19, 70}, 2)).to_vector();
            }),
    OP_CASE("matmul_attention_like", Metric::Nmse, 1e-10,
            [](const auto& in) {
                return matmul(in({1, 2, 130, 32}, 1), in({1, 2, 32, 130}, 2)).to_vector();
            }),
    OP_CASE("conv3x3_bias_silu", Metric::Nmse, 1e-10,
            conv_case(1, 8, 11, 12, 3, 1, 1, true, false)),
    OP_CASE("conv3x3_stride2_batch2", Metric::Nmse, 1e-10,
            conv_case(2, 3, 17, 20, 3, 2, 1, true, false)),
    OP_CASE("conv1x1_residual", Metric::Nmse, 1e-10, conv_case(1, 70, 9, 66, 1, 1, 1, false, true)),
    OP_CASE("conv3x3_silu_residual", Metric::Nmse, 1e-10,
            conv_case(1, 16, 10, 16, 3, 1, 1, true, true)),
    OP_CASE("conv_depthwise7x7", Metric::Nmse, 1e-10,
            conv_case(1, 24, 13, 24, 7, 1, 24, false, false)),
    OP_CASE("conv_depthwise3x3_silu_residual", Metric::Nmse, 1e-10,
            conv_case(1, 8, 9, 8, 3, 1, 8, true, true)),
    OP_CASE("conv_groups2", Metric::Nmse, 1e-10, conv_case(1, 8, 7, 6, 3, 1, 2, false, false)),
    OP_CASE("band_attention_attended", Metric::Nmse, 1e-10,
            [](const auto& in) {
                return band_attention(in({1, 192, 8, 12}, 1, -2, 2), 3).first.to_vector();
            }),
    OP_CASE("band_attention_values", Metric::Relative, 0,
            [](const auto& in) {
                return band_attention(in({1, 192, 8, 12}, 1, -2, 2), 3).second.to_vector();
            }),
    OP_CASE("band_attention_one_band", Metric::Nmse, 1e-10,
            [](const auto& in) {
                return band_attention(in({1, 96, 10, 7}, 1, -2, 2), 1).first.to_vector();
            }),
    OP_CASE("zeros", Metric::Relative, 0,
            [](const auto& in) {
                return Tensor<std::conditional_t<
                    std::is_same_v<std::decay_t<decltype(in.device)>, Device<Cpu>>, Cpu,
                    Gpu>>::zeros({3, 5}, in.device)
                    .to_vector();
            }),
};

void compare(const std::vector<float>& got, const std::vector<float>& want, const OpCase& c) {
    ASSERT_EQ(got.size(), want.size());
    if (c.metric == Metric::Relative) {
        expect_near(got, want, c.tol, c.name);
        return;
    }
    double err = 0, ref = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        err += (double(got[i]) - want[i]) * (double(got[i]) - want[i]);
        ref += double(want[i]) * want[i];
    }
    EXPECT_LE(err, c.tol * ref) << c.name << ": normalised squared error " << err / ref;
}

class GpuOps : public GpuTest,
               public ::testing::WithParamInterface<std::tuple<std::size_t, bool>> {};

TEST_P(GpuOps, MatchTheCpuBackend) {
    const auto [index, view] = GetParam();
    const OpCase& c = cases[index];
    const Device<Cpu> cpu_device = Device<Cpu>::cpu();
    const Device<Gpu> gpu_device = gpu();
    const auto want = c.cpu(Inputs<Cpu>{cpu_device, false});
    const auto got = c.gpu(Inputs<Gpu>{gpu_device, view});
    compare(got, want, c);
}

INSTANTIATE_TEST_SUITE_P(Table, GpuOps,
                         ::testing::Combine(::testing::Range<std::size_t>(0, std::size(cases)),
                                            ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(cases[std::get<0>(info.param)].name) +
                                    (std::get<1>(info.param) ? "_view" : "_plain");
                         });

class GpuLarge : public GpuTest {};

// The attention reference path at full size: its logits (144 MiB here) exceed the storage buffer
// range of some devices (lavapipe: 128 MiB) and are computed in pieces.
TEST_F(GpuLarge, TensorsBeyondTheBufferRangeAreComputedInPieces) {
    auto path = [](const auto& q, const auto& k, const auto& v) {
        const auto logits = mul_scalar(matmul(q, k), attention_scale);
        const auto doubled = sub(add(logits, logits), logits);
        return matmul(softmax(doubled, -1), v).to_vector();
    };
    const Device<Cpu> c = Device<Cpu>::cpu();
    const auto want =
        path(random_on<Cpu>({3, 12, 1024, 32}, 1, c), random_on<Cpu>({3, 12, 32, 1024}, 2, c),
             random_on<Cpu>({3, 12, 1024, 32}, 3, c));
    const auto got = path(random_on<Gpu>({3, 12, 1024, 32}, 1, gpu()),
                          random_on<Gpu>({3, 12, 32, 1024}, 2, gpu()),
                          random_on<Gpu>({3, 12, 1024, 32}, 3, gpu()));
    compare(got, want, OpCase{"attention_reference_path", Metric::Nmse, 1e-10, {}, {}});
}

class GpuCreation : public GpuTest {};

TEST_F(GpuCreation, UniformMakesTheSameDrawsAsTheCpuBackend) {
    thread_rng().seed(99);
    const auto c = Tensor<Cpu>::uniform({300}, 0.5f, Device<Cpu>::cpu()).to_vector();
    thread_rng().seed(99);
    const auto g = GT::uniform({300}, 0.5f, gpu()).to_vector();
    EXPECT_EQ(g, c);
}

TEST_F(GpuCreation, FromBufferAdoptsAnOffsetPayload) {
    auto b = std::make_shared<AlignedBuffer>(64);
    auto* f = reinterpret_cast<float*>(b->data());
    for (int i = 0; i < 16; ++i)
        f[i] = static_cast<float>(i);
    EXPECT_EQ(GT::from_buffer(b, 8, {2, 3}, gpu()).to_vector(),
              (std::vector<float>{2, 3, 4, 5, 6, 7}));
}

TEST_F(GpuCreation, NaNWinsTheMaximum) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const GT x = GT::from_vector({1, nan, 3, 2, 5, 4}, {2, 3}, gpu());
    EXPECT_TRUE(std::isnan(max_all(x).item()));
    const auto m = max_dim(x, 1).to_vector();
    EXPECT_TRUE(std::isnan(m[0]));
    EXPECT_EQ(m[1], 5.0f);
}

} // namespace
} // namespace vashtralen::test
