// GPU cases beyond the shared table of operation cases: tensors beyond the storage buffer range,
// creation, NaN in the maxima, and operands of two compute states.
#include "gpu_support.hpp"

#include <cmath>
#include <functional>
#include <limits>

namespace vashtralen::test {
namespace {

// Normalised squared error of got against want.
double nmse(const std::vector<float>& got, const std::vector<float>& want) {
    double err = 0, ref = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        err += (double(got[i]) - want[i]) * (double(got[i]) - want[i]);
        ref += double(want[i]) * want[i];
    }
    return err / ref;
}

class GpuLarge : public GpuTest {};

// The attention reference path at full size (four bands of 1024 tokens, twelve heads): its logits
// and their transpose (192 MiB each) exceed the storage buffer range of some devices (lavapipe:
// 128 MiB) and are computed in pieces.
TEST_F(GpuLarge, TensorsBeyondTheBufferRangeAreComputedInPieces) {
    auto path = [](const auto& q, const auto& k, const auto& v) {
        const auto logits = mul_scalar(matmul(q, k), kAttentionScale);
        const auto doubled = sub(add(logits, logits), logits);
        const auto weights = softmax(doubled, -1);
        const auto out = matmul(v, permute(weights, {0, 1, 3, 2}));
        return std::pair(out.to_vector(), max_all(weights).item());
    };
    const Device<Cpu> c = Device<Cpu>::cpu();
    const Shape qs{4, 12, 1024, 32}, ks{4, 12, 32, 1024};
    const auto want =
        path(random_on<Cpu>(qs, 1, c), random_on<Cpu>(ks, 2, c), random_on<Cpu>(ks, 3, c));
    const auto got = path(random_on<Gpu>(qs, 1, gpu()), random_on<Gpu>(ks, 2, gpu()),
                          random_on<Gpu>(ks, 3, gpu()));
    ASSERT_EQ(got.first.size(), want.first.size());
    EXPECT_LE(nmse(got.first, want.first), 1e-10);
    EXPECT_FLOAT_EQ(got.second, want.second);
}

// Operations on tensors of up to a few MiB, against the CPU backend. Where the tests lower the
// storage buffer range (to 384 KiB) and the workgroup size, each of them runs in pieces: of whole
// slices, of runs of a slice, of blocks of channels, of a transpose's tiles.
struct PieceCase {
    const char* name;
    std::vector<Shape> shapes;
    bool exact; // a copy or a maximum: equal values, else within float rounding
    std::function<std::vector<Tensor<Cpu>>(const std::vector<Tensor<Cpu>>&)> cpu;
    std::function<std::vector<GT>(const std::vector<GT>&)> gpu;
};

#define VASHTRALEN_BOTH(...)                                                                       \
    [](const std::vector<Tensor<Cpu>>& in) -> std::vector<Tensor<Cpu>> { return __VA_ARGS__; },    \
        [](const std::vector<GT>& in) -> std::vector<GT> { return __VA_ARGS__; }

template <class B>
std::vector<Tensor<B>> both(std::pair<Tensor<B>, Tensor<B>> p) {
    return {std::move(p.first), std::move(p.second)};
}

Conv2dParams conv_p(std::int64_t pad, std::int64_t groups) {
    Conv2dParams p;
    p.padding = {pad, pad};
    p.groups = groups;
    return p;
}

const std::vector<PieceCase>& piece_cases() {
    static const std::vector<PieceCase> cases = {
        {"transpose", {{512, 512}}, true, VASHTRALEN_BOTH({permute(in[0], {1, 0})})},
        {"permute_3d", {{8, 64, 512}}, true, VASHTRALEN_BOTH({permute(in[0], {2, 0, 1})})},
        {"narrow", {{4, 300, 300}}, true, VASHTRALEN_BOTH({narrow(in[0], 1, 7, 250)})},
        {"cat", {{2, 200, 300}, {2, 100, 300}}, true, VASHTRALEN_BOTH({cat({in[0], in[1]}, 1)})},
        {"upsample", {{1, 8, 100, 100}}, true, VASHTRALEN_BOTH({upsample_nearest2x(in[0])})},
        {"max_all", {{300000}}, true, VASHTRALEN_BOTH({max_all(in[0])})},
        {"max_dim_runs_of_rows", {{3, 400, 300}}, true, VASHTRALEN_BOTH({max_dim(in[0], 1)})},
        // Rows longer than one invocation's loop, too.
        {"max_dim_one_long_row", {{2, 250000}}, true, VASHTRALEN_BOTH({max_dim(in[0], 1)})},
        {"max_dim_slices", {{100, 50, 40}}, true, VASHTRALEN_BOTH({max_dim(in[0], 2)})},
        {"add_broadcast", {{4, 300, 300}, {1, 300, 1}}, true, VASHTRALEN_BOTH({add(in[0], in[1])})},
        {"silu", {{300000}}, false, VASHTRALEN_BOTH({silu(in[0])})},
        {"softmax_strided", {{4, 300, 300}}, false, VASHTRALEN_BOTH({softmax(in[0], 1)})},
        {"softmax_rows", {{4, 300, 300}}, false, VASHTRALEN_BOTH({softmax(in[0], 2)})},
        // Longer than one invocation's loop along a strided dimension.
        {"softmax_long_dimension", {{70000, 2}}, false, VASHTRALEN_BOTH({softmax(in[0], 0)})},
        {"matmul", {{8, 128, 128}, {8, 128, 128}}, false, VASHTRALEN_BOTH({matmul(in[0], in[1])})},
        {"conv_depthwise",
         {{1, 64, 64, 64}, {64, 1, 3, 3}, {64}},
         false,
         VASHTRALEN_BOTH({conv2d(in[0], in[1], &in[2], conv_p(1, 64))})},
        {"conv_depthwise_batch",
         {{2, 16, 64, 64}, {32, 1, 3, 3}, {32}},
         false,
         VASHTRALEN_BOTH({conv2d(in[0], in[1], &in[2], conv_p(1, 16))})},
        {"conv_output_channel_blocks",
         {{1, 16, 64, 64}, {48, 16, 3, 3}, {48}, {1, 48, 64, 64}},
         false,
         VASHTRALEN_BOTH({conv2d_fused(in[0], in[1], &in[2], conv_p(1, 1), {true, in[3]})})},
        {"conv_groups",
         {{1, 16, 64, 64}, {32, 8, 3, 3}},
         false,
         VASHTRALEN_BOTH({conv2d(in[0], in[1], nullptr, conv_p(1, 2))})},
        {"band_attention",
         {{1, 384, 24, 32}},
         false,
         VASHTRALEN_BOTH(both(band_attention(in[0], 3)))},
    };
    return cases;
}

#undef VASHTRALEN_BOTH

class GpuPieces : public GpuTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(GpuPieces, GiveTheCpuValues) {
    const PieceCase& k = piece_cases()[GetParam()];
    std::vector<Tensor<Cpu>> cin;
    std::vector<GT> gin;
    for (std::size_t i = 0; i < k.shapes.size(); ++i) {
        cin.push_back(random_on<Cpu>(k.shapes[i], 20 + unsigned(i), Device<Cpu>::cpu()));
        gin.push_back(random_on<Gpu>(k.shapes[i], 20 + unsigned(i), gpu()));
    }
    const auto want = k.cpu(cin);
    const auto got = k.gpu(gin);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].shape(), want[i].shape()) << "output " << i;
        const auto g = got[i].to_vector(), w = want[i].to_vector();
        if (k.exact)
            EXPECT_EQ(g, w) << "output " << i;
        else
            EXPECT_LE(nmse(g, w), 1e-10) << "output " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Ops, GpuPieces, ::testing::Range<std::size_t>(0, piece_cases().size()),
                         [](const auto& info) {
                             return std::string(piece_cases()[info.param].name);
                         });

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

// Two compute states on one adapter (two Vulkan devices): an operation given a tensor of each is
// refused before anything is recorded, and each tensor is still good on its own device.
TEST_F(GpuCreation, OperandsOfTwoComputeStatesAreRefused) {
    const GT a = GT::from_vector({1, 2}, {2}, gpu());
    const GT b = GT::from_vector({3, 4}, {2}, Device<Gpu>::best_available());
    ASSERT_NE(&DeviceClient(a.device()).state(), &DeviceClient(b.device()).state());
    expect_panic([&] { return add(a, b); },
                 {"add: operands on different devices (Cpu(0) and BestAvailable)"});
    expect_panic([&] { return cat({a, b}, 0); }, {"cat: operands on different devices"});
    EXPECT_EQ(add(a, a).to_vector(), (std::vector<float>{2, 4}));
    EXPECT_EQ(add(b, b).to_vector(), (std::vector<float>{6, 8}));
}

} // namespace
} // namespace vashtralen::test
