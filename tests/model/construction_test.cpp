/*
 * Pins down what a model is before any record is loaded: its parameters, their shapes and
 * identifiers, and the values they get when first read. Creation leaves every parameter deferred;
 * value() makes the tensor and keeps it, so several tests read a parameter and then look at its
 * state or compare storage. The identifier test depends on the thread's random generator and on
 * the order in which the fields are created. The last tests run upsamplers and single layers for
 * their output, and expect a panic from settings that contradict each other.
 */
#include "base/panic.hpp"
#include "base/rng.hpp"
#include "model/model_fixture.hpp"

#include <set>
#include <thread>

namespace vashtralen {
namespace {

using namespace vashtralen::testing;

// The order is part of the contract: the five constants first, then weight and bias layer by
// layer, as the model creates them. DrawsIdentifiersInFieldOrder fails if the two orders drift
// apart. The pointers lead into m, which must outlive them.
std::vector<const Parameter<Cpu>*> all_parameters(const Model<Cpu>& m) {
    std::vector<const Parameter<Cpu>*> ps{&m.stage3_scale, &m.stage4_scale, &m.anchor_points_lt,
                                          &m.anchor_points_rb, &m.anchor_strides};
    for (const ConvLayer<Cpu>* l : m.layers()) {
        ps.push_back(&l->weight);
        if (l->bias) ps.push_back(&*l->bias);
    }
    return ps;
}

TEST(ModelConstruction, DefersAllParametersWithTheLayerTableShapes) {
    const Model<Cpu> m = Model<Cpu>::create(cpu());
    const auto ps = all_parameters(m);
    // 5 constants, 212 weights and 211 biases, since conv212 has none.
    ASSERT_EQ(ps.size(), 428u);
    std::set<std::uint64_t> ids;
    for (const auto* p : ps) {
        EXPECT_EQ(p->state(), ParameterState::Deferred);
        ids.insert(p->id().value());
    }
    // A set drops duplicates, so the full size means that no two parameters share an id.
    EXPECT_EQ(ids.size(), 428u);

    int one = 0, three_s1 = 0, three_s2 = 0, seven = 0, depthwise = 0, silu = 0;
    std::int64_t values = 0;
    for (int k = 1; k <= kConvLayerCount; ++k) {
        const ConvLayerConfig& c = conv_layer_config(k);
        const ConvLayer<Cpu>& l = m.layer(k);
        const auto kk = static_cast<std::int64_t>(c.kernel_size[0]);
        // Each filter sees only the input channels of its own group: conv39 has 384 inputs in 384
        // groups, which leaves 1.
        EXPECT_EQ(l.weight.shape(),
                  (Shape{static_cast<std::int64_t>(c.out_channels),
                         static_cast<std::int64_t>(c.in_channels / c.groups), kk, kk}))
            << "conv" << k;
        EXPECT_EQ(l.bias.has_value(), k != 212) << "conv" << k;
        if (l.bias) {
            EXPECT_EQ(l.bias->shape(), Shape{static_cast<std::int64_t>(c.out_channels)});
        }
        EXPECT_EQ(l.dilation, (std::array<std::uint64_t, 2>{1, 1}));
        // Half the kernel, so that stride 1 keeps the picture's size: 3 for a kernel of 7, 1 for a
        // kernel of 3. A kernel of 1 must carry the valid() form instead of an explicit zero.
        const std::uint64_t p = (c.kernel_size[0] - 1) / 2;
        EXPECT_EQ(l.padding, kk == 1 ? Padding::valid() : Padding::explicit_size(p, p));
        one += kk == 1;
        three_s1 += kk == 3 && c.stride[0] == 1;
        three_s2 += kk == 3 && c.stride[0] == 2;
        seven += kk == 7;
        depthwise += c.groups > 1;
        silu += silu_after(k);
        // For conv1 this adds 96 * 3 * 3 * 3 = 2592 weights and 96 biases, 2688 in all.
        values += shape_numel(l.weight.shape()) + (l.bias ? shape_numel(l.bias->shape()) : 0);
    }
    // The four kernel groups, 129 + 60 + 7 + 16, add up to all 212 layers, so no layer has another
    // kernel or stride.
    EXPECT_EQ(one, 129);
    EXPECT_EQ(three_s1, 60);
    EXPECT_EQ(three_s2, 7);
    EXPECT_EQ(seven, 16);
    EXPECT_EQ(depthwise, 22);
    EXPECT_EQ(silu, 141);
    EXPECT_EQ(values, 59045273);
    EXPECT_EQ(m.conv212.weight.shape(), (Shape{1, 16, 1, 1}));
    EXPECT_EQ(m.layer(39).weight.shape(), (Shape{384, 1, 7, 7}));
    EXPECT_EQ(m.layer(181).weight.shape(), (Shape{768, 1, 3, 3}));
    // The field order of the layers is the order of conv numbers.
    EXPECT_EQ(m.layers()[121], &m.conv122);
    EXPECT_EQ(m.layers()[137], &m.conv138);
    EXPECT_TRUE(m.upsample1.scale_factors && !m.upsample1.output_size);
}

TEST(ModelConstruction, TwoConstructionsDrawDifferentIds) {
    const Model<Cpu> a = Model<Cpu>::create(cpu());
    const Model<Cpu> b = Model<Cpu>::create(cpu());
    EXPECT_NE(a.stage3_scale.id(), b.stage3_scale.id());
    EXPECT_NE(a.conv1.weight.id(), b.conv1.weight.id());
    EXPECT_NE(a.conv212.weight.id(), b.conv212.weight.id());
}

TEST(ModelConstruction, DrawsIdentifiersInFieldOrder) {
    thread_rng().seed(12345);
    const Model<Cpu> m = Model<Cpu>::create(cpu());
    // The same seed replays the same sequence, so each id must equal the next draw. One extra draw
    // during creation, or two fields swapped, would break the match from that point on.
    thread_rng().seed(12345);
    for (const Parameter<Cpu>* p : all_parameters(m))
        ASSERT_EQ(p->id(), ParameterId::random());
}

TEST(ModelConstruction, ConstantsReadAsZerosOnce) {
    const Model<Cpu> m = Model<Cpu>::create(cpu());
    const Tensor<Cpu> s = m.stage3_scale.value();
    EXPECT_EQ(s.shape(), (Shape{1, 768, 1, 1}));
    for (float v : s.to_vector())
        ASSERT_EQ(v, 0.0f);
    const Tensor<Cpu> a = m.anchor_strides.value();
    EXPECT_EQ(a.shape(), (Shape{1, 21504}));
    for (float v : a.to_vector())
        ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(m.stage3_scale.state(), ParameterState::Initialised);
    // A second read returns the tensor of the first instead of making another.
    EXPECT_EQ(m.stage3_scale.value().storage(), s.storage());
    // Reading one parameter leaves the others deferred.
    EXPECT_EQ(m.stage4_scale.state(), ParameterState::Deferred);
}

TEST(ModelConstruction, ConcurrentFirstReadsInitialiseOnce) {
    const Model<Cpu> m = Model<Cpu>::create(cpu());
    constexpr int kThreads = 8;
    // Sized before the threads start, so each thread writes its own element and needs no lock.
    std::vector<Tensor<Cpu>> seen(kThreads), seen_bias(kThreads);
    std::atomic<int> waiting{kThreads};
    std::vector<std::thread> ts;
    for (int i = 0; i < kThreads; ++i)
        ts.emplace_back([&, i] {
            waiting.fetch_sub(1);
            // Holds every thread until the last has arrived, so that the first reads really
            // overlap. Without it an early thread could finish before the next one starts.
            while (waiting.load() > 0) {
            }
            seen[static_cast<std::size_t>(i)] = m.conv37.weight.value();
            seen_bias[static_cast<std::size_t>(i)] = m.conv37.bias->value();
        });
    for (auto& t : ts)
        t.join();
    for (int i = 1; i < kThreads; ++i) {
        EXPECT_EQ(seen[static_cast<std::size_t>(i)].storage(), seen[0].storage());
        EXPECT_EQ(seen_bias[static_cast<std::size_t>(i)].storage(), seen_bias[0].storage());
    }
    EXPECT_EQ(m.conv37.weight.state(), ParameterState::Initialised);
}

TEST(ModelConstruction, KaimingUniformDrawsStayWithinTheirBounds) {
    const Model<Cpu> m = Model<Cpu>::create(cpu());
    struct Case {
        int layer;
        double bound;
    };
    // The bound is 1 / sqrt(n), with n the inputs of one filter: 3 * 3 * 3 = 27 for conv1, 1 * 7 *
    // 7 = 49 for conv39, 16 for conv212 and 96 * 3 * 3 = 864 for conv2. Biases are held to the
    // bound of their layer's weights.
    for (const Case c : {Case{1, 1.0 / std::sqrt(27.0)}, Case{39, 1.0 / 7.0}, Case{212, 0.25},
                         Case{2, 1.0 / std::sqrt(864.0)}}) {
        const ConvLayer<Cpu>& l = m.layer(c.layer);
        std::vector<float> v = l.weight.value().to_vector();
        if (l.bias) {
            const auto b = l.bias->value().to_vector();
            v.insert(v.end(), b.begin(), b.end());
        }
        double lo = 0, hi = 0;
        for (float x : v) {
            lo = std::min(lo, static_cast<double>(x));
            hi = std::max(hi, static_cast<double>(x));
        }
        // Rounded to float first, as the draws are floats: a draw at the rounded bound could
        // otherwise lie just outside the unrounded one.
        const double b = static_cast<float>(c.bound);
        EXPECT_GE(lo, -b) << "conv" << c.layer;
        EXPECT_LE(hi, b) << "conv" << c.layer;
        // Drawn over the whole interval, not a narrower one (conv212 has too few values to tell).
        if (v.size() >= 1000) {
            // The strip beyond 0.98 of the bound is a hundredth of the interval. The generator is
            // not seeded here, but conv1 alone has 2688 values, so missing the strip by chance is
            // next to impossible.
            EXPECT_LT(lo, -0.98 * b) << "conv" << c.layer;
            EXPECT_GT(hi, 0.98 * b) << "conv" << c.layer;
        }
    }
}

TEST(ModelConstruction, UpsamplersDoubleByRepeatingPixels) {
    const Model<Cpu> m = Model<Cpu>::create(cpu());
    const Tensor<Cpu> x = random_tensor({1, 768, 32, 32}, 7);
    const Tensor<Cpu> y = m.upsample1.forward(x);
    ASSERT_EQ(y.shape(), (Shape{1, 768, 64, 64}));
    const auto vx = x.to_vector();
    const auto vy = y.to_vector();
    // Integer division maps each output pixel to its source: (37, 12) comes from (18, 6), and (63,
    // 63) from the last pixel, (31, 31).
    for (int c : {0, 5, 767})
        for (auto [i, j] : {std::pair{0, 0}, {0, 1}, {1, 0}, {1, 1}, {63, 63}, {2, 1}, {37, 12}})
            EXPECT_EQ(vy[static_cast<std::size_t>((c * 64 + i) * 64 + j)],
                      vx[static_cast<std::size_t>((c * 32 + i / 2) * 32 + j / 2)]);
    EXPECT_EQ(m.upsample2.forward(Tensor<Cpu>::zeros({1, 768, 64, 64}, cpu())).shape(),
              (Shape{1, 768, 128, 128}));
    NearestUpsample bad = NearestUpsample::doubling();
    // The doubling already sets scale factors; with an output size as well the two contradict each
    // other, and forward must panic rather than choose.
    bad.output_size = std::array<std::uint64_t, 2>{4, 4};
    EXPECT_FALSE(catch_panic([&] { return bad.forward(x); }).has_value());
}

TEST(ModelConstruction, LayerOutputSizes) {
    const Model<Cpu> m = Model<Cpu>::create(cpu());
    // With kernel 3, padding 1 and stride 2, 1024 becomes (1024 + 2 - 3) / 2 + 1 = 512, the
    // division rounding down.
    EXPECT_EQ(m.conv(1, Tensor<Cpu>::zeros({1, 3, 1024, 1024}, cpu()), Path::Fast).shape(),
              (Shape{1, 96, 512, 512}));
    EXPECT_EQ(m.conv(39, Tensor<Cpu>::zeros({1, 384, 64, 64}, cpu()), Path::Reference).shape(),
              (Shape{1, 384, 64, 64}));
    EXPECT_EQ(m.conv37.forward(Tensor<Cpu>::zeros({1, 768, 64, 64}, cpu())).shape(),
              (Shape{1, 384, 64, 64}));
}

TEST(ModelConstruction, BadGroupsPanic) {
    ConvLayerConfig c = conv_layer_config(39);
    // conv39 has 384 groups, and 385 channels cannot be split evenly among them.
    c.in_channels = 385;
    EXPECT_FALSE(catch_panic([&] { return ConvLayer<Cpu>::create(c, cpu()); }).has_value());
}

} // namespace
} // namespace vashtralen
