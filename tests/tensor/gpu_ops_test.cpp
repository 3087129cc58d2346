// GPU cases beyond the shared table of operation cases: tensors beyond the storage buffer range,
// creation, NaN in the maxima, and operands of two compute states.
#include "gpu_support.hpp"

#include <cmath>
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

// The attention reference path at full size: its logits (144 MiB here) exceed the storage buffer
// range of some devices (lavapipe: 128 MiB) and are computed in pieces.
TEST_F(GpuLarge, TensorsBeyondTheBufferRangeAreComputedInPieces) {
    auto path = [](const auto& q, const auto& k, const auto& v) {
        const auto logits = mul_scalar(matmul(q, k), kAttentionScale);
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
    ASSERT_EQ(got.size(), want.size());
    EXPECT_LE(nmse(got, want), 1e-10);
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
