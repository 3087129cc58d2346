// The network on a graphics adapter (the processor adapter here) against the same network on the
// CPU backend: each stage on a small input of its own, under the validation layer.
#include "model/model_fixture.hpp"
#include "tensor/gpu_support.hpp"

namespace vashtralen {
namespace {

using namespace vashtralen::testing;
using test::gpu;

// This and on_cpu go through a host vector of floats, so the two backends share no storage and the
// shape is carried along unchanged.
Tensor<Gpu> on_gpu(const Tensor<Cpu>& t) {
    return Tensor<Gpu>::from_vector(t.to_vector(), t.shape(), gpu());
}
Tensor<Cpu> on_cpu(const Tensor<Gpu>& t) {
    return Tensor<Cpu>::from_vector(t.to_vector(), t.shape(), cpu());
}

// Both networks hold the same scaled draws and constants.
class GpuNetwork : public test::GpuTest {
  protected:
    static void SetUpTestSuite() {
        // The CPU model is built and loaded first, as it is the source of the copies. Without an
        // adapter the function returns early and gpu_model stays null, which the delete in the
        // tear-down accepts.
        cpu_model = new Model<Cpu>(cpu());
        load_scaled_draws(*cpu_model, 7);
        load_value(cpu_model->stage3_scale, random_tensor({1, 768, 1, 1}, 8, 0.2f, 1.2f));
        load_value(cpu_model->stage4_scale, random_tensor({1, 768, 1, 1}, 9, 0.2f, 1.2f));
        load_decoding_constants(*cpu_model);
        if (test::gpu_unavailable()) return;
        gpu_model = new Model<Gpu>(gpu());
        // Loads under the source's id with the source's value, so both networks compute from the
        // same numbers and a difference in the output comes from how the backends compute.
        auto copy = [](Parameter<Gpu>& to, const Parameter<Cpu>& from) {
            to.load(from.id(), on_gpu(from.value()));
        };
        // Layer numbers start at 1. Whether a bias exists is read from the CPU model alone, and
        // the GPU layer's bias is dereferenced on that ground, so the two models must agree on
        // which layers have one.
        for (int k = 1; k <= kConvLayerCount; ++k) {
            copy(gpu_model->layer(k).weight, cpu_model->layer(k).weight);
            if (cpu_model->layer(k).bias)
                copy(*gpu_model->layer(k).bias, *cpu_model->layer(k).bias);
        }
        copy(gpu_model->stage3_scale, cpu_model->stage3_scale);
        copy(gpu_model->stage4_scale, cpu_model->stage4_scale);
        copy(gpu_model->anchor_points_lt, cpu_model->anchor_points_lt);
        copy(gpu_model->anchor_points_rb, cpu_model->anchor_points_rb);
        copy(gpu_model->anchor_strides, cpu_model->anchor_strides);
    }
    static void TearDownTestSuite() {
        delete gpu_model;
        delete cpu_model;
    }
    // The input of a stage whose first layer is conv k: [1, in channels of k, size, size].
    static Tensor<Cpu> input_of(int k, std::int64_t size, unsigned seed) {
        const auto c = static_cast<std::int64_t>(conv_layer_config(k).in_channels);
        return random_tensor({1, c, size, size}, seed);
    }
    static Model<Cpu>* cpu_model;
    static Model<Gpu>* gpu_model;
};
Model<Cpu>* GpuNetwork::cpu_model = nullptr;
Model<Gpu>* GpuNetwork::gpu_model = nullptr;

TEST_F(GpuNetwork, EveryStageGivesTheCpuValues) {
    const Model<Cpu>& c = *cpu_model;
    const Model<Gpu>& g = *gpu_model;
    // A stage needs two callables because the backends' tensors are different types. The first
    // layer's number gives the channel count of the input.
    struct Stage {
        const char* name;
        int first_layer;
        std::function<Tensor<Cpu>(const Tensor<Cpu>&)> on_cpu_backend;
        std::function<Tensor<Gpu>(const Tensor<Gpu>&)> on_gpu_backend;
    };
    // One generic call (model, input) per stage, run on both backends' networks.
    auto stage = [&](const char* name, int first_layer, auto run) {
        // Each wrapper copies run and refers to one model, so the same generic body is compiled
        // once for the CPU types and once for the GPU types; the models have to outlive the table.
        return Stage{name, first_layer, [&c, run](const Tensor<Cpu>& x) { return run(c, x); },
                     [&g, run](const Tensor<Gpu>& x) { return run(g, x); }};
    };
    // The geometry in the network's own constants is for full-size maps. The inputs here are 8 x
    // 8, so the same entry layers are paired with a geometry that must agree with the size passed
    // to input_of below.
    const AttentionStageLayers stage3{network::kStage3.entry, {2, 8, 8}};
    const AttentionStageLayers stage4{network::kStage4.entry, {1, 8, 8}};
    const Path fast = Path::Fast;
    const Stage stages[] = {
        stage("stem", 1,
              [fast](const auto& m, const auto& x) { return m.conv(2, m.conv(1, x, fast), fast); }),
        stage("stage1", network::kStage1.entry,
              [fast](const auto& m, const auto& x) {
                  return m.split_stage(network::kStage1, x, fast);
              }),
        stage("stage2", network::kStage2.entry,
              [fast](const auto& m, const auto& x) {
                  return m.split_stage(network::kStage2, x, fast);
              }),
        stage("stage3", stage3.entry,
              [fast, stage3](const auto& m, const auto& x) {
                  return m.attention_stage(stage3, m.stage3_scale.value(), x, fast);
              }),
        stage("stage4", stage4.entry,
              [fast, stage4](const auto& m, const auto& x) {
                  return m.attention_stage(stage4, m.stage4_scale.value(), x, fast);
              }),
        stage("neck1", network::kNeck1.entry,
              [fast](const auto& m, const auto& x) {
                  return m.chain_stage(network::kNeck1, x, fast);
              }),
        stage("neck2", network::kNeck2.entry,
              [fast](const auto& m, const auto& x) {
                  return m.chain_stage(network::kNeck2, x, fast);
              }),
        stage("neck3", network::kNeck3.entry,
              [fast](const auto& m, const auto& x) {
                  return m.chain_stage(network::kNeck3, x, fast);
              }),
        stage("neck4", network::kNeck4.entry,
              [fast](const auto& m, const auto& x) {
                  return m.split_stage(network::kNeck4, x, fast);
              }),
        stage("head1", network::kHead1.box1,
              [fast](const auto& m, const auto& x) {
                  return m.detect_head(network::kHead1, x, fast);
              }),
        stage("head2", network::kHead2.box1,
              [fast](const auto& m, const auto& x) {
                  return m.detect_head(network::kHead2, x, fast);
              }),
    };
    unsigned seed = 100;
    for (const Stage& s : stages) {
        // Each stage gets a new seed, 101 for the first, and an input of its own rather than the
        // previous stage's output, so a failing stage does not disturb the ones after it.
        const Tensor<Cpu> x = input_of(s.first_layer, 8, ++seed);
        const Tensor<Cpu> want = s.on_cpu_backend(x);
        const Tensor<Cpu> got = on_cpu(s.on_gpu_backend(on_gpu(x)));
        // A constant or vanished signal would agree on both backends without proving anything.
        EXPECT_GT(spread(want), 1e-3) << s.name;
        expect_close(got, want, 1e-4, s.name);
    }
}

// The reference path of an attention block at full size: in the first attention stage its logits
// and their transpose (192 MiB each) are beyond some devices' storage buffer range.
TEST_F(GpuNetwork, TheAttentionReferencePathAtFullSizeGivesTheCpuValues) {
    for (const AttentionStageLayers& l : {network::kStage3, network::kStage4}) {
        // The block is entered at the layer right after the stage's entry, and the geometry's
        // height gives the full map size.
        const int qkv = l.entry + 1;
        const Tensor<Cpu> x = input_of(qkv, l.geometry.height, 40 + unsigned(qkv));
        const Tensor<Cpu> want = cpu_model->attention_block(qkv, l.geometry, x, Path::Reference);
        const Tensor<Cpu> got =
            on_cpu(gpu_model->attention_block(qkv, l.geometry, on_gpu(x), Path::Reference));
        // The block's output carries its input along as a residual, so the spread of the output
        // alone would not show that the attention added anything; the input is taken off first.
        EXPECT_GT(spread(sub(want, x)), 1e-3) << "block at conv" << qkv;
        const std::string what = "reference path of the block at conv" + std::to_string(qkv);
        expect_close(got, want, 1e-4, what.c_str());
    }
}

// The whole reference pass on one picture (about a minute on a processor adapter).
TEST_F(GpuNetwork, TheWholeReferencePassGivesTheCpuOutput) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "twenty minutes under the sanitizers; the release build runs it";
#endif
    const Tensor<Cpu> x = random_tensor({1, 3, 1024, 1024}, 42, 0.0f, 1.0f);
    const Tensor<Cpu> want = cpu_model->forward_reference(x);
    const Tensor<Cpu> got = on_cpu(gpu_model->forward_reference(on_gpu(x)));
    ASSERT_EQ(got.shape(), (Shape{1, 7, 21504}));
    EXPECT_GT(spread(narrow(want, 1, 4, 3)), 1e-3);
    expect_close(got, want, 1e-3, "whole reference pass");
    // The scores lie between 0 and 1 and are compared alone, since the check of the whole output
    // is relative to its largest value, which a box coordinate in pixels sets.
    expect_close(narrow(got, 1, 4, 3), narrow(want, 1, 4, 3), 1e-3, "whole reference pass, scores");
}

TEST_F(GpuNetwork, DecodingGivesTheCpuBoxesAndScores) {
    // Logits from -4 to 4 give uneven softmax weights and keep the sigmoid between about 0.018 and
    // 0.982, away from its flat ends.
    const Tensor<Cpu> h1 = random_tensor({1, 67, 16384}, 1, -4, 4);
    const Tensor<Cpu> h2 = random_tensor({1, 67, 4096}, 2, -4, 4);
    const Tensor<Cpu> h3 = random_tensor({1, 67, 1024}, 3, -4, 4);
    const Tensor<Cpu> want = cpu_model->decode(h1, h2, h3, Path::Fast);
    const Tensor<Cpu> got =
        on_cpu(gpu_model->decode(on_gpu(h1), on_gpu(h2), on_gpu(h3), Path::Fast));
    ASSERT_EQ(got.shape(), (Shape{1, 7, 21504}));
    const Diff boxes = diff(narrow(got, 1, 0, 4), narrow(want, 1, 0, 4));
    const Diff scores = diff(narrow(got, 1, 4, 3), narrow(want, 1, 4, 3));
    // Boxes and scores get absolute bounds of their own because their units differ: 0.05 is a
    // small part of a pixel, but on a score it would be five percent of the range.
    EXPECT_LE(boxes.max_abs, 0.05) << "pixels";
    EXPECT_LE(scores.max_abs, 1e-5);
}

} // namespace
} // namespace vashtralen
