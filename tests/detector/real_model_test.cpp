// The detection library with the real network and the embedded record (slow: loads the record).
#include "core/src/detector/detector.hpp"
#include "fake_model.hpp"
#include "fixtures.hpp"

#include <gtest/gtest.h>

using namespace vashtralen;
using namespace vashtralen::testing;

TEST(RealModel, WithoutAGpuTheDetectorIsOneCpuModelThatJudgesPictures) {
    CountingHook hook;
    const Detector detector = create_detector(0.75f, std::nullopt);
    // Fatal on failure, because std::get<1> below throws if the variant holds the other
    // alternative.
    ASSERT_EQ(detector.index(), 1u);
    EXPECT_EQ(model_count(detector), 1u);
    EXPECT_EQ(hook.count(), 0);
    EXPECT_TRUE(hook.is_installed());

    ScratchDir dir;
    const auto file = dir / "photo.jpg";
    // The exclamation mark makes ImageMagick ignore the aspect ratio, so the file is exactly 640 x
    // 480.
    ASSERT_TRUE(convert(std::string(kQuadrants) + " -resize 640x480! " + file.string()));
    auto picture = open_image(file);
    ASSERT_TRUE(picture.has_value());
    auto score = std::get<1>(detector).score_at(*picture, 0);
    ASSERT_TRUE(score.has_value()) << score.error().message();
    EXPECT_GE(*score, 0.0f);
    EXPECT_LE(*score, 1.0f);
    auto verdict = process_image(file, detector, 7);
    ASSERT_TRUE(verdict.has_value()) << verdict.error();
    // The comparison is strict, so a score of exactly 0.75 gives false. The score and the verdict
    // are computed separately, and must agree although their last arguments differ.
    EXPECT_EQ(*verdict, *score > 0.75f);
}

TEST(RealModel, TwoDevicesGetTwoModelsThatShareNoTensor) {
    auto models = load_models<Cpu>({Device<Cpu>::cpu(), Device<Cpu>::cpu()});
    ASSERT_EQ(models.size(), 2u);
    const auto a = models[0].second.conv1.weight.value();
    const auto b = models[1].second.conv1.weight.value();
    // Equal values in separate storage: each device has its own copy.
    EXPECT_NE(a.storage().get(), b.storage().get());
    EXPECT_EQ(a.to_vector(), b.to_vector());
    // Each construction draws ids of its own, so equal ids mean that loading put the same ones
    // into both models.
    EXPECT_EQ(models[0].second.conv1.weight.id(), models[1].second.conv1.weight.id());
}
