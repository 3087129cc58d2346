// The whole road: record bytes -> decode -> convert -> Model::new -> load -> forward.
#include "core/src/model/decode_model_record.hpp"
#include "core/src/model/load.hpp"
#include "core/src/record/model_record_bytes.hpp"
#include "record_fixture.hpp"
#include "synthetic_parameters.hpp"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>

namespace vashtralen {
namespace {

const Device<Cpu> kCpu = Device<Cpu>::cpu();

Model<Cpu> load_embedded() {
    Model<Cpu> model(kCpu);
    model.load_parameters(decode_model_record<Cpu>(copy_model_record_bytes(), kCpu));
    return model;
}

// A record parameter holding a copy of the network parameter's current value and id.
Parameter<Cpu> same_values(const Parameter<Cpu>& p) {
    const Tensor<Cpu> v = p.value();
    return Parameter<Cpu>(p.id(), Tensor<Cpu>::from_vector(v.to_vector(), v.shape(), kCpu));
}

TEST(LoadedNetwork, RunsLikeTheNetworkThatHeldTheSameValues) {
    // The never-loaded network draws its values on first use; a record of those values loaded
    // into a fresh network must give the same output.
    Model<Cpu> drawn(kCpu);
    const Tensor<Cpu> picture = record_writer::smooth_picture(3);
    const std::vector<float> expected = drawn.forward(picture).to_vector();

    // Any record of the right layout, then every field replaced.
    ModelRecord<Cpu> record = convert_record_item<Cpu>(test::tiny_item(), kCpu);
    record.stage3_scale = same_values(drawn.stage3_scale);
    record.stage4_scale = same_values(drawn.stage4_scale);
    record.anchor_points_lt = same_values(drawn.anchor_points_lt);
    record.anchor_points_rb = same_values(drawn.anchor_points_rb);
    record.anchor_strides = same_values(drawn.anchor_strides);
    const auto src = drawn.layers();
    const auto dst = record.layers();
    for (std::size_t i = 0; i < src.size(); ++i) {
        dst[i]->weight = same_values(src[i]->weight);
        dst[i]->bias.reset();
        if (src[i]->bias) dst[i]->bias.emplace(same_values(*src[i]->bias));
    }
    Model<Cpu> loaded(kCpu);
    loaded.load_parameters(std::move(record));
    EXPECT_EQ(loaded.conv7.weight.id(), drawn.conv7.weight.id());
    EXPECT_EQ(loaded.forward(picture).to_vector(), expected);
}

TEST(LoadedNetwork, EmbeddedRecordTellsPicturesApart) {
    const Model<Cpu> model = load_embedded();
    const std::size_t n = 21504;
    auto run = [&](Tensor<Cpu> picture) { return model.forward(std::move(picture)).to_vector(); };
    const std::vector<float> smooth = run(record_writer::smooth_picture(11));
    const std::vector<float> flat = run(record_writer::flat_picture(0.1f, 0.3f, 0.9f, 1024));
    ASSERT_EQ(smooth.size(), 7 * n);
    double box_diff = 0.0;
    double score_diff = 0.0;
    for (std::size_t i = 0; i < 4 * n; ++i)
        box_diff = std::max(box_diff, static_cast<double>(std::fabs(smooth[i] - flat[i])));
    for (std::size_t i = 4 * n; i < 7 * n; ++i)
        score_diff = std::max(score_diff, static_cast<double>(std::fabs(smooth[i] - flat[i])));
    EXPECT_GT(box_diff, 8.0);    // pixels
    EXPECT_GT(score_diff, 0.25); // probability
    for (float v : smooth)
        ASSERT_TRUE(std::isfinite(v));
    // One of them is flagged at 0.75, the other is not.
    const float top_smooth = *std::max_element(smooth.begin() + 4 * n, smooth.end());
    const float top_flat = *std::max_element(flat.begin() + 4 * n, flat.end());
    EXPECT_NE(top_smooth > 0.75f, top_flat > 0.75f) << top_smooth << " " << top_flat;
}

} // namespace
} // namespace vashtralen
