// The whole detector on a graphics adapter (the processor adapter here, reached through the
// device list rather than any option of the program) against the CPU backend: one full pass of
// the embedded record on a picture. Slow: labelled full_gpu_pass.
#include "core/src/detector/detector.hpp"
#include "fake_model.hpp"
#include "fixtures.hpp"
#include "tensor/gpu_support.hpp"

#include <gtest/gtest.h>

namespace vashtralen {
namespace {

using namespace vashtralen::testing;

class GpuFullPass : public test::GpuTest {};

TEST_F(GpuFullPass, TheDetectorGivesTheCpuOutputAndVerdict) {
    ScratchDir dir;
    const auto file = dir / "photo.jpg";
    ASSERT_TRUE(convert("-size 640x480 -seed 7 plasma:fractal -blur 0x2 " + file.string()));
    auto picture = open_image(file);
    ASSERT_TRUE(picture.has_value());

    Detector cpu_detector(std::in_place_index<1>,
                          Balancer<Cpu>{load_models<Cpu>({Device<Cpu>::cpu()}), 0.75f});
    Detector gpu_detector(std::in_place_index<0>,
                          Balancer<Gpu>{load_models<Gpu>({test::gpu()}), 0.75f});

    // The network outputs, box rows and score rows.
    std::vector<float> values =
        network_values(letterbox(*picture, network::kInputSize, network::kInputSize));
    const Shape shape{1, 3, network::kInputSize, network::kInputSize};
    const auto& cpu_model = std::get<1>(cpu_detector).models[0].second;
    const auto& gpu_model = std::get<0>(gpu_detector).models[0].second;
    const auto want =
        cpu_model.forward(Tensor<Cpu>::from_vector(values, shape, Device<Cpu>::cpu())).to_vector();
    const Tensor<Gpu> out = gpu_model.forward(Tensor<Gpu>::from_vector(values, shape, test::gpu()));
    ASSERT_EQ(out.shape(), (Shape{1, network::kOutputRows, network::kAnchors}));
    const auto got = out.to_vector();
    double box = 0, score = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        double& worst = i < 4 * network::kAnchors ? box : score;
        worst = std::max(worst, std::abs(double(got[i]) - want[i]));
    }
    EXPECT_LE(box, 0.05) << "largest box difference in pixels";
    EXPECT_LE(score, 1e-4) << "largest score difference";

    // The whole work on the file.
    const auto cpu_verdict = process_image(file, cpu_detector, 3);
    const auto gpu_verdict = process_image(file, gpu_detector, 3);
    ASSERT_TRUE(cpu_verdict.has_value()) << cpu_verdict.error();
    ASSERT_TRUE(gpu_verdict.has_value()) << gpu_verdict.error();
    EXPECT_EQ(*gpu_verdict, *cpu_verdict);
}

} // namespace
} // namespace vashtralen
