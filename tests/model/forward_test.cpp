/*
 * Tests the forward pass at three scales: single blocks on small random maps, one full pass whose
 * stages are kept for several tests, and a model that was never loaded. The shared pass runs once
 * in the suite's set-up, where a probe stores each stage's output and the order in which the
 * stages report. Later tests feed those stored outputs to the reference path, compare the result
 * with repeated or concurrent passes, or look at the primitives that were created. Expected values
 * come from the model's own smaller steps or from closed formulas.
 */
#include "model/model_fixture.hpp"
#include "tensor/cpu/primitive_cache.hpp"

#include <map>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace vashtralen {
namespace {

using namespace vashtralen::testing;

TEST(Blocks, PreserveSpatialSizeAndMatchOnBothPaths) {
    Model<Cpu> m = Model<Cpu>::create(cpu());
    // Scaled before the comparison because expect_close measures the error against the largest
    // reference value, with a floor of 1e-3: a signal shrunk below that floor would let real
    // differences pass.
    for (int k = 3; k <= 18; ++k)
        scale_layer(m.layer(k), 2.6f);
    const Tensor<Cpu> x = random_tensor({1, 192, 8, 8}, 1);
    const Tensor<Cpu> fast = m.split_stage(network::kStage1, x, Path::Fast);
    const Tensor<Cpu> ref = m.split_stage(network::kStage1, x, Path::Reference);
    EXPECT_EQ(fast.shape(), (Shape{1, 384, 8, 8}));
    expect_close(fast, ref, 1e-5, "stage1 on 8 x 8");
}

TEST(Blocks, ZeroedPairsPassTheirInputThrough) {
    Model<Cpu> m = Model<Cpu>::create(cpu());
    // A pair of zeroed layers adds nothing to its input, so its output must be the input bit for
    // bit. The whole block then reduces to conv 187 and conv 188 on the same input, joined along
    // the channels in that order and passed through conv 195.
    for (int k : {190, 192, 193, 194})
        zero_layer(m.layer(k));
    const Tensor<Cpu> h1 = random_tensor({1, 384, 32, 32}, 2);
    for (Path p : {Path::Fast, Path::Reference}) {
        const Tensor<Cpu> a = m.conv(187, h1, p);
        EXPECT_EQ(m.residual_pair(190, 192, a, p).to_vector(), a.to_vector());
        const Tensor<Cpu> b = m.conv(188, h1, p);
        const Tensor<Cpu> expected = m.conv(195, cat({a, b}, 1), p);
        expect_close(m.dual_path_block(network::kNeck4.block1, h1, p), expected, 1e-6,
                     "block with zeroed pairs");
    }
}

TEST(Blocks, SplitStageFeedsTheSecondHalfToItsBlocks) {
    // Entry with zero weights and bias k on channel k: h0 = silu(0..383), h1 = silu(384..767).
    Model<Cpu> m = Model<Cpu>::create(cpu());
    load_value(m.conv184.weight, Tensor<Cpu>::zeros(m.conv184.weight.shape(), cpu()));
    std::vector<float> bias(768);
    for (int k = 0; k < 768; ++k)
        bias[static_cast<std::size_t>(k)] = static_cast<float>(k) / 100.0f;
    load_value(*m.conv184.bias, Tensor<Cpu>::from_vector(bias, {768}, cpu()));
    // An exit that copies input channel j to output channel j (j < 768).
    std::vector<float> w(768 * 1536, 0.0f);
    // Row j of the weight has its single 1 at input j, so the exit shows the first 768 channels it
    // is given, which are h0 and h1, and ignores the rest.
    for (int j = 0; j < 768; ++j)
        w[static_cast<std::size_t>(j * 1536 + j)] = 1.0f;
    load_value(m.conv203.weight, Tensor<Cpu>::from_vector(w, {768, 1536, 1, 1}, cpu()));
    load_value(*m.conv203.bias, Tensor<Cpu>::zeros({768}, cpu()));
    const Tensor<Cpu> x = random_tensor({1, 1536, 4, 4}, 3);
    for (Path p : {Path::Fast, Path::Reference}) {
        const auto v = m.split_stage(network::kNeck4, x, p).to_vector();
        // Channels 383 and 384 lie on either side of the split. The silu of the entry and that of
        // the exit both apply: for j = 200, e = 2 gives se = 1.762 and an expected value of about
        // 1.503. Offset 5 is just one cell of the 4 x 4 map, as the zero weights remove the
        // influence of x.
        for (int j : {0, 200, 383, 384, 767}) {
            const double e = bias[static_cast<std::size_t>(j)];
            const double se = e / (1 + std::exp(-e));
            const double expected = se / (1 + std::exp(-se));
            EXPECT_NEAR(v[static_cast<std::size_t>(j * 16 + 5)], expected, 1e-5) << j;
        }
    }
}

// One network whose draws are scaled so that activations keep their spread through the pass,
// and its fast pass on one picture (full passes are slow in sanitizer builds: run few).
class ForwardTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // GoogleTest calls this once before the first test of the suite. The parameters have to be
        // loaded before the pass, and both containers have to exist by then because the probe
        // writes through the static pointers.
        model = new Model<Cpu>(cpu());
        load_scaled_draws(*model, 2024);
        load_value(model->stage3_scale, filled({1, 768, 1, 1}, 0.7f));
        load_value(model->stage4_scale, random_tensor({1, 768, 1, 1}, 77, 0.2f, 1.2f));
        load_decoding_constants(*model);
        input = new Tensor<Cpu>(random_tensor({1, 3, 1024, 1024}, 42, 0.0f, 1.0f));
        stages = new std::map<std::string, Tensor<Cpu>>();
        stage_order = new std::vector<std::string>();
        StageProbe<Cpu> probe = [](std::string_view s, const Tensor<Cpu>& t) {
            (*stages)[std::string(s)] = t;
            stage_order->emplace_back(s);
        };
        output = new Tensor<Cpu>(model->forward_with(*input, Path::Fast, &probe));
    }
    static void TearDownTestSuite() {
        delete model;
        delete input;
        delete stages;
        delete stage_order;
        delete output;
    }
    static Model<Cpu>* model;
    static Tensor<Cpu>* input;
    static std::map<std::string, Tensor<Cpu>>* stages;
    static std::vector<std::string>* stage_order;
    static Tensor<Cpu>* output;
};
Model<Cpu>* ForwardTest::model = nullptr;
Tensor<Cpu>* ForwardTest::input = nullptr;
std::map<std::string, Tensor<Cpu>>* ForwardTest::stages = nullptr;
std::vector<std::string>* ForwardTest::stage_order = nullptr;
Tensor<Cpu>* ForwardTest::output = nullptr;

TEST_F(ForwardTest, StagesHaveTheirShapesAndTheSignalSurvives) {
    const std::map<std::string, Shape> shapes{
        {"stem", {1, 192, 256, 256}},   {"stage1", {1, 384, 256, 256}},
        {"stage2", {1, 768, 128, 128}}, {"stage3", {1, 768, 64, 64}},
        {"stage4", {1, 768, 32, 32}},   {"neck1", {1, 768, 64, 64}},
        {"neck2", {1, 384, 128, 128}},  {"head1", {1, 67, 16384}},
        {"neck3", {1, 768, 64, 64}},    {"head2", {1, 67, 4096}},
        {"neck4", {1, 768, 32, 32}},    {"head3", {1, 67, 1024}},
        {"decode", {1, 7, 21504}}};
    // Equal sizes together with a lookup of each listed name rule out an extra stage as well as a
    // missing one.
    ASSERT_EQ(stages->size(), shapes.size());
    for (const auto& [name, shape] : shapes)
        EXPECT_EQ(stages->at(name).shape(), shape) << name;
    EXPECT_EQ(output->shape(), (Shape{1, 7, 21504}));
    // Scores and boxes vary over the anchors: the comparisons below compare live signals.
    EXPECT_GT(spread(narrow(*output, 1, 4, 3)), 1e-3);
    EXPECT_GT(spread(narrow(*output, 1, 0, 4)), 1.0);
    for (const char* s : {"stage4", "neck4", "head3"})
        EXPECT_GT(spread(stages->at(s)), 1e-2) << s;
}

TEST_F(ForwardTest, FastPathEqualsReferenceStageByStageAndWhole) {
    const Model<Cpu>& m = *model;
    auto& fast = *stages;
    // Each stage of the reference path on the fast path's input of that stage.
    const Path R = Path::Reference;
    const auto scale3 = m.stage3_scale.value();
    const auto scale4 = m.stage4_scale.value();
    // Since the stored inputs keep errors from building up along the network, the single stages
    // are held to 1e-4, while the whole pass further down is allowed 1e-3.
    const double tol = 1e-4;
    expect_close(fast["stem"], m.conv(2, m.conv(1, *input, R), R), tol, "stem");
    expect_close(fast["stage1"], m.split_stage(network::kStage1, fast["stem"], R), tol, "stage1");
    expect_close(fast["stage2"], m.split_stage(network::kStage2, m.conv(19, fast["stage1"], R), R),
                 tol, "stage2");
    expect_close(fast["stage3"],
                 m.attention_stage(network::kStage3, scale3, m.conv(36, fast["stage2"], R), R), tol,
                 "stage3");
    expect_close(fast["stage4"],
                 m.attention_stage(network::kStage4, scale4, m.conv(79, fast["stage3"], R), R), tol,
                 "stage4");
    expect_close(fast["neck1"],
                 m.chain_stage(network::kNeck1,
                               cat({m.upsample1.forward(fast["stage4"]), fast["stage3"]}, 1), R),
                 tol, "neck1");
    expect_close(fast["neck2"],
                 m.chain_stage(network::kNeck2,
                               cat({m.upsample2.forward(fast["neck1"]), fast["stage2"]}, 1), R),
                 tol, "neck2");
    expect_close(fast["head1"], m.detect_head(network::kHead1, fast["neck2"], R), tol, "head1");
    expect_close(
        fast["neck3"],
        m.chain_stage(network::kNeck3, cat({m.conv(154, fast["neck2"], R), fast["neck1"]}, 1), R),
        tol, "neck3");
    expect_close(fast["head2"], m.detect_head(network::kHead2, fast["neck3"], R), tol, "head2");
    expect_close(
        fast["neck4"],
        m.split_stage(network::kNeck4, cat({m.conv(179, fast["neck3"], R), fast["stage4"]}, 1), R),
        tol, "neck4");
    expect_close(fast["head3"], m.detect_head(network::kHead3, fast["neck4"], R), tol, "head3");
    expect_close(*output, m.decode(fast["head1"], fast["head2"], fast["head3"], R), tol, "decode");

    const Tensor<Cpu> ref = m.forward_reference(*input);
    expect_close(*output, ref, 1e-3, "whole pass");
    // Boxes are in pixels and would hide the scores in the check above: against a largest value
    // near 1000, a relative 1e-3 allows an error of about 1, which is a score's whole range.
    expect_close(narrow(*output, 1, 4, 3), narrow(ref, 1, 4, 3), 1e-3, "whole pass, scores");
}

// The layers run strictly in field order, each head's among those of the stage after it; each
// head is done before that stage.
TEST_F(ForwardTest, LayersRunOnceEachInFieldOrder) {
    std::vector<int> layers;
    const ConvObserver<Cpu> observer = [&](int k, Tensor<Cpu>&) { layers.push_back(k); };
    (void)model->forward_observed(*input, observer, Path::Fast);
    // The list 1, 2, ..., kConvLayerCount fails on a layer that is skipped, run twice or run out
    // of turn. The stage order below was recorded by the set-up's pass, not by this one.
    std::vector<int> field_order(kConvLayerCount);
    std::iota(field_order.begin(), field_order.end(), 1);
    EXPECT_EQ(layers, field_order);
    EXPECT_EQ(*stage_order, (std::vector<std::string>{"stem", "stage1", "stage2", "stage3",
                                                      "stage4", "neck1", "neck2", "head1", "neck3",
                                                      "head2", "neck4", "head3", "decode"}));
}

// Run under each ISA cap (ONEDNN_MAX_CPU_ISA) as well: oneDNN has fast kernels for every layer at
// every level, given the right formulation, and its reference ones are a hundred times slower.
TEST_F(ForwardTest, NoPrimitiveRunsAReferenceKernel) {
    // Reads the list after the set-up's pass has run. The lower bound on convolutions keeps the
    // test from passing on an empty or nearly empty list.
    const auto made = detail::made_primitives();
    std::size_t convolutions = 0;
    for (const std::string& p : made) {
        convolutions += p.starts_with("convolution ");
        EXPECT_EQ(p.find(" ref"), std::string::npos) << p;
    }
    EXPECT_GT(convolutions, 20u);
}

TEST_F(ForwardTest, ConcurrentPassesOnOneModelAgree) {
    const Model<Cpu>& m = *model;
    const Tensor<Cpu> other = random_tensor({1, 3, 1024, 1024}, 43, 0.0f, 1.0f);
    Tensor<Cpu> a, b;
    // Each thread writes a tensor of its own, and both are read after the joins. The first must
    // equal the set-up's output exactly, so state leaking in from the other picture's pass would
    // show.
    std::thread t1([&] { a = m.forward(*input); });
    std::thread t2([&] { b = m.forward(other); });
    t1.join();
    t2.join();
    EXPECT_EQ(a.to_vector(), output->to_vector());
    EXPECT_GT(diff(a, b).max_abs, 1e-3); // different pictures, different outputs
}

TEST(ForwardNeverLoaded, InitialisesOnceAndRepeats) {
    const Model<Cpu> m = Model<Cpu>::create(cpu());
    const Tensor<Cpu> zeros = Tensor<Cpu>::zeros({1, 3, 1024, 1024}, cpu());
    const Tensor<Cpu> first = m.forward(zeros);
    ASSERT_EQ(first.shape(), (Shape{1, 7, 21504}));
    EXPECT_EQ(m.conv1.weight.state(), ParameterState::Initialised);
    EXPECT_EQ(m.anchor_strides.state(), ParameterState::Initialised);
    // The storage is kept to show that the second pass reuses the values made by the first: equal
    // outputs alone could also come from drawing the same numbers again.
    const auto w = m.conv100.weight.value().storage();
    EXPECT_EQ(m.forward(zeros).to_vector(), first.to_vector());
    EXPECT_EQ(m.conv100.weight.value().storage(), w);
}

} // namespace
} // namespace vashtralen
