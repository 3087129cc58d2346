/*
 * Checks how an image becomes a flagged or unflagged verdict, using fake models that return a
 * preset score instead of running a network. The tests climb through the layers: one detect call
 * on one model, a balancer that picks a model by index, the loading of models per device, the
 * choice between GPU and CPU, and finally image files read from a scratch directory. Fakes share
 * their call counters and captured input through pointers, so a test can still read them after the
 * model was copied or moved. Panic tests install a counting hook first and then check both its
 * count and that it is still installed.
 */
#include "core/src/detector/detector.hpp"
#include "fake_model.hpp"
#include "fixtures.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

using namespace vashtralen;
using namespace vashtralen::testing;

namespace {

const Device<Cpu> kCpu = Device<Cpu>::cpu();

// The other settings keep their defaults: the expected output shape, no panic, and a call counter
// of its own that copies of this model go on sharing.
FakeModel scoring(float score) {
    FakeModel m;
    m.score = score;
    return m;
}

Balancer<Cpu, FakeModel> balancer_of(std::vector<FakeModel> models, float threshold = 0.75f) {
    Balancer<Cpu, FakeModel> b;
    for (auto& m : models)
        b.models.emplace_back(kCpu, std::move(m));
    b.threshold = threshold;
    return b;
}

using FakeDetector = BasicDetector<FakeModelOn<Gpu>, FakeModel>;

// Alternative 1 holds the CPU balancer and alternative 0 the GPU one, so these tests need no GPU.
// The threshold is the 0.75 default of balancer_of.
FakeDetector cpu_detector(std::vector<FakeModel> models) {
    return FakeDetector(std::in_place_index<1>, balancer_of(std::move(models)));
}

const RgbImage kSmall = RgbImage::filled(4, 3, 60);

} // namespace

TEST(Detect, FlaggedOnlyWhenTheHighestScoreIsStrictlyAboveTheThreshold) {
    // The neighbours of the limit matter most: 0.75 itself is not flagged, while 0.7500001f, which
    // rounds to two float steps above it, is. NaN compares false with everything, so it ends up
    // unflagged rather than as an error.
    const std::vector<std::pair<float, bool>> cases = {
        {0.75f, false},
        {0.7500001f, true},
        {0.2f, false},
        {1.0f, true},
        {std::numeric_limits<float>::quiet_NaN(), false}};
    for (const auto& [score, flagged] : cases) {
        const FakeModel model = scoring(score);
        auto best = highest_class_score(kSmall, kCpu, model);
        ASSERT_TRUE(best.has_value());
        // NaN is unequal even to itself, so EXPECT_EQ would fail here although the score came
        // through unchanged.
        if (std::isnan(score)) {
            EXPECT_TRUE(std::isnan(*best));
        } else {
            EXPECT_EQ(*best, score); // box rows (900) are not class scores
        }
        auto verdict = detect(kSmall, kCpu, model, 0.75f);
        ASSERT_TRUE(verdict.has_value());
        EXPECT_EQ(*verdict, flagged) << score;
    }
}

TEST(Detect, InputIsChannelMajorLetterboxedBytesOver255) {
    // The picture already has the network's size, so no scaling or padding moves a pixel and the
    // one at x 5, y 7 can be looked up exactly. Its three channels differ, which would expose
    // swapped planes.
    RgbImage picture = RgbImage::filled(1024, 1024, 30);
    std::uint8_t* p = picture.pixel(5, 7);
    p[0] = 255, p[1] = 0, p[2] = 114;
    FakeModel model = scoring(0.1f);
    // The fake records its input only when these pointers are set; the test keeps access because
    // the model shares the same vector and shape.
    model.seen_input = std::make_shared<std::vector<float>>();
    model.seen_shape = std::make_shared<Shape>();
    ASSERT_TRUE(detect(picture, kCpu, model, 0.75f).has_value());
    EXPECT_EQ(*model.seen_shape, (Shape{1, 3, 1024, 1024}));
    const std::vector<float>& v = *model.seen_input;
    ASSERT_EQ(v.size(), 3u * 1024u * 1024u);
    // Row 7, column 5 gives 7 * 1024 + 5 = 7173 within a plane. Each plane holds 1024 * 1024 =
    // 1048576 values, so green and blue lie one and two planes further on.
    const std::size_t at = 7 * 1024 + 5;
    EXPECT_EQ(v[at], 1.0f);
    EXPECT_EQ(v[1048576 + at], 0.0f);
    EXPECT_EQ(v[2097152 + at], 114.0f / 255.0f);
    EXPECT_EQ(v[at + 1], 30.0f / 255.0f);
}

TEST(Detect, ValuesAreTrueDivisionsOfEveryByte) {
    // One row with a column per byte value covers all 256 inputs in each channel. The channels run
    // differently (rising, falling, halved), so a mix-up between them shows.
    RgbImage picture{256, 1, {}};
    for (int b = 0; b < 256; ++b) {
        picture.pixels.push_back(static_cast<std::uint8_t>(b));
        picture.pixels.push_back(static_cast<std::uint8_t>(255 - b));
        picture.pixels.push_back(static_cast<std::uint8_t>(b / 2));
    }
    const std::vector<float> v = network_values(picture);
    for (int b = 0; b < 256; ++b) {
        // Exact equality is intended: multiplying by a rounded 1/255 gives a slightly different
        // float for some bytes.
        EXPECT_EQ(v[static_cast<std::size_t>(b)], static_cast<float>(b) / 255.0f);
        EXPECT_EQ(v[256 + static_cast<std::size_t>(b)], static_cast<float>(255 - b) / 255.0f);
        EXPECT_EQ(v[512 + static_cast<std::size_t>(b)], static_cast<float>(b / 2) / 255.0f);
    }
}

TEST(Detect, ThinPictureReachesTheNetworkAllGrey) {
    FakeModel model = scoring(0.1f);
    model.seen_input = std::make_shared<std::vector<float>>();
    // Fitted to a height of 1024, a width of 1 shrinks to 1024/3000, about 0.34 pixels, so no
    // column of it is expected to remain. The picture is black, so any pixel drawn would show as 0
    // instead of the grey 114.
    ASSERT_TRUE(detect(RgbImage::filled(1, 3000, 0), kCpu, model, 0.75f).has_value());
    for (float x : *model.seen_input)
        ASSERT_EQ(x, 114.0f / 255.0f);
}

TEST(Detect, WrongOutputShapeIsAnErrorNamingTheShape) {
    // The cases differ in anchors, batch size and rank. The last one holds as many elements as the
    // right shape, 7 * 21504 = 150528, so comparing element counts alone would let it pass.
    for (const auto& [shape, text] : std::vector<std::pair<Shape, std::string>>{
             {{1, 7, 8400}, "Unexpected output shape: [1, 7, 8400]. Expected [1, 7, 21504]."},
             {{2, 7, 21504}, "Unexpected output shape: [2, 7, 21504]. Expected [1, 7, 21504]."},
             {{7, 21504}, "Unexpected output shape: [7, 21504]. Expected [1, 7, 21504]."}}) {
        FakeModel model = scoring(0.9f);
        model.output_shape = shape;
        auto verdict = detect(kSmall, kCpu, model, 0.75f);
        ASSERT_FALSE(verdict.has_value());
        EXPECT_EQ(verdict.error().message(), text);
    }
}

TEST(Balancer, DetectAtUsesTheModelAtTheIndexModuloTheCount) {
    const auto three = balancer_of({scoring(0.1f), scoring(0.2f), scoring(0.3f)});
    // Indexes 3 and 4 wrap round to models 0 and 1.
    const float expected[] = {0.1f, 0.2f, 0.3f, 0.1f, 0.2f};
    for (std::uint64_t i = 0; i < 5; ++i)
        EXPECT_EQ(*three.score_at(kSmall, i), expected[i]) << i;
    // 2^64 - 1 is a multiple of 3.
    EXPECT_EQ(*three.score_at(kSmall, std::numeric_limits<std::uint64_t>::max()), 0.1f);

    const auto one = balancer_of({scoring(0.5f)});
    for (std::uint64_t i :
         {std::uint64_t{0}, std::uint64_t{7}, std::numeric_limits<std::uint64_t>::max()}) {
        EXPECT_EQ(*one.score_at(kSmall, i), 0.5f);
    }
    // One forward per score_at call: three indexes, three calls.
    EXPECT_EQ(*one.models[0].second.calls, 3);
}

TEST(Balancer, ThresholdReachesDetectAsStored) {
    const auto b = balancer_of({scoring(0.75f), scoring(0.7500001f)}, 0.75f);
    EXPECT_FALSE(*b.detect_at(kSmall, 0));
    EXPECT_TRUE(*b.detect_at(kSmall, 1));
    // The score flagged above at 0.75 is not flagged at 0.9, so the limit must come from the
    // balancer and not from a constant.
    const auto strict = balancer_of({scoring(0.7500001f)}, 0.9f);
    EXPECT_FALSE(*strict.detect_at(kSmall, 0));
}

TEST(Balancer, DetectAnySpreadsOverAllModels) {
    const auto one = balancer_of({scoring(0.9f)});
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(*one.detect_any(kSmall));
    EXPECT_EQ(*one.models[0].second.calls, 20);

    const auto two = balancer_of({scoring(0.1f), scoring(0.9f)});
    constexpr int calls = 400;
    for (int i = 0; i < calls; ++i)
        ASSERT_TRUE(two.detect_any(kSmall).has_value());
    const int first = *two.models[0].second.calls;
    const int second = *two.models[1].second.calls;
    // Every call must reach exactly one model. With 400 fair picks the mean is 200 and the
    // standard deviation 10, hence the lower bound of 200 - 60 = 140; as the sum is fixed, it also
    // keeps the other model below 260.
    EXPECT_EQ(first + second, calls);
    // Binomial(400, 0.5): 6 standard deviations either side.
    EXPECT_GT(first, 140);
    EXPECT_GT(second, 140);
}

TEST(LoadModels, OnePairPerDeviceInOrderAndNothingForNoDevices) {
    // The counter doubles as the id of the next model, so the ids reveal the order of loading.
    int loads = 0;
    auto none = load_models_with(std::vector<Device<Cpu>>{},
                                 [&](const Device<Cpu>&) { return CountedModel(loads++); });
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(loads, 0);

    auto two = load_models_with(std::vector<Device<Cpu>>{kCpu, kCpu},
                                [&](const Device<Cpu>&) { return CountedModel(loads++); });
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].second.id, 0);
    EXPECT_EQ(two[1].second.id, 1);
}

TEST(LoadModels, AFaultAtALaterDeviceReleasesTheModelsBuiltBefore) {
    // The live count is static and shared by all tests, so the check at the end means something
    // only if it starts from zero.
    ASSERT_EQ(CountedModel::alive, 0);
    CountingHook hook;
    int loads = 0;
    auto attempt = catch_panic([&] {
        return load_models_with(std::vector<Device<Cpu>>{kCpu, kCpu, kCpu},
                                [&](const Device<Cpu>&) {
                                    // The first call builds model 0 and raises loads to 1; the
                                    // second panics before building anything, and the third device
                                    // is never reached. That is why loads stays at 1.
                                    if (loads == 1) panic("no adapter for the second device");
                                    return CountedModel(loads++);
                                });
    });
    EXPECT_FALSE(attempt.has_value());
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(CountedModel::alive, 0);
}

TEST(CreateDetector, UnusableGpuFallsBackToOneCpuModelSilentlyAndRestoresTheHook) {
    // Each list is expected to make load_gpu_models fail: no list, an empty one, an index alone, a
    // first index followed by another, and a repeated index.
    const std::vector<std::optional<std::vector<std::uint64_t>>> lists = {
        std::nullopt, std::vector<std::uint64_t>{}, std::vector<std::uint64_t>{5},
        std::vector<std::uint64_t>{0, 5}, std::vector<std::uint64_t>{0, 0}};
    for (const auto& gpus : lists) {
        // A new hook per list starts its count at zero and puts the previous hook back at the end
        // of the round.
        CountingHook hook;
        int cpu_loads = 0;
        auto detector = create_detector_with(0.75f, gpus, load_gpu_models, [&] {
            ++cpu_loads;
            return load_models_with(std::vector<Device<Cpu>>{kCpu},
                                    [](const Device<Cpu>&) { return scoring(0.3f); });
        });
        ASSERT_EQ(detector.index(), 1u);
        EXPECT_EQ(std::get<1>(detector).models.size(), 1u);
        EXPECT_EQ(std::get<1>(detector).threshold, 0.75f);
        EXPECT_EQ(cpu_loads, 1);
        // The count stays zero because the hook is out of place during the GPU attempt; the next
        // check shows that the same hook object was put back afterwards.
        EXPECT_EQ(hook.count(), 0) << "the failed GPU attempt reached the hook";
        EXPECT_TRUE(hook.is_installed());
    }
}

TEST(CreateDetector, GpuFaultAfterAFirstModelReleasesItAndFallsBack) {
    CountingHook hook;
    ASSERT_EQ(CountedModel::alive, 0);
    auto detector = create_detector_with(
        0.5f, std::vector<std::uint64_t>{0, 5},
        [](const std::optional<std::vector<std::uint64_t>>& gpus) {
            // Two adapters listed; the first loads, the second cannot be opened.
            std::vector<CountedModel> loaded;
            // The local vector owns this model, so only unwinding out of the lambda can release
            // it.
            loaded.emplace_back(0);
            EXPECT_EQ(CountedModel::alive, 1);
            panic("no adapter for index " + std::to_string((*gpus)[1]));
            // Not reached, but it gives the lambda its return type, from which the GPU side of the
            // detector is deduced.
            return std::vector<std::pair<Device<Gpu>, CountedModel>>{};
        },
        [] {
            // The CPU loader must start only after the failed attempt has unwound, so that models
            // of both kinds are never held together.
            EXPECT_EQ(CountedModel::alive, 0);
            return std::vector<std::pair<Device<Cpu>, CountedModel>>{{kCpu, CountedModel(9)}};
        });
    ASSERT_EQ(detector.index(), 1u);
    EXPECT_EQ(std::get<1>(detector).models.at(0).second.id, 9);
    EXPECT_EQ(std::get<1>(detector).threshold, 0.5f);
    EXPECT_EQ(hook.count(), 0);
    EXPECT_TRUE(hook.is_installed());
}

TEST(CreateDetector, WorkingGpuAttemptIsKeptAndTheCpuIsNotLoaded) {
    CountingHook hook;
    bool cpu_loaded = false;
    // The GPU loader returns an empty list without a panic, and that counts as success: the choice
    // rests on the absence of a fault, not on the number of models.
    auto detector = create_detector_with(
        0.75f, std::nullopt,
        [](const auto&) { return std::vector<std::pair<Device<Gpu>, FakeModelOn<Gpu>>>{}; },
        [&] {
            cpu_loaded = true;
            return std::vector<std::pair<Device<Cpu>, FakeModel>>{};
        });
    EXPECT_EQ(detector.index(), 0u);
    EXPECT_FALSE(cpu_loaded);
    EXPECT_TRUE(hook.is_installed());
}

TEST(CreateDetector, FaultWhileTheCpuModelLoadsReachesTheHookAndIsNotCaught) {
    CountingHook hook;
    // Only the GPU attempt is guarded. Its own fault is not counted, so the count of 1 below
    // belongs to the CPU loader. The explicit return type is needed because a body that only
    // panics would deduce void.
    EXPECT_THROW(create_detector_with(0.75f, std::nullopt, load_gpu_models,
                                      []() -> std::vector<std::pair<Device<Cpu>, FakeModel>> {
                                          panic("record damaged");
                                      }),
                 Panic);
    EXPECT_EQ(hook.count(), 1);
    EXPECT_TRUE(hook.is_installed());
}

TEST(ProcessImage, JudgesTheFileWithTheModelAtTheIndex) {
    ScratchDir dir;
    // The output path goes last, after the -append that joins the quadrants. The assertion also
    // stops the test where convert cannot run.
    ASSERT_TRUE(convert(std::string(kQuadrants) + " " + (dir / "photo.png").string()));
    const auto detector = cpu_detector({scoring(0.1f), scoring(0.9f)});
    EXPECT_EQ(process_image(dir / "photo.png", detector, 0), false);
    // Index 3 with two models gives 3 mod 2 = 1, the model scoring 0.9.
    EXPECT_EQ(process_image(dir / "photo.png", detector, 3), true);
    EXPECT_EQ(model_count(detector), 2u);
}

TEST(ProcessImage, ErrorTexts) {
    ScratchDir dir;
    ASSERT_TRUE(convert("-size 8x8 xc:red " + (dir / "real.jpg").string()));
    // JPEG bytes under a .png name: the PNG error expected below shows that the extension, not the
    // content, selects the decoder.
    std::filesystem::copy_file(dir / "real.jpg", dir / "photo.png");
    write_text(dir / "notes.jpg", "not a picture\n");
    FakeModel wrong = scoring(0.9f);
    wrong.output_shape = {1, 7, 8400};
    const auto detector = cpu_detector({scoring(0.9f), wrong});

    EXPECT_EQ(process_image(dir / "photo.png", detector, 0).error(),
              "Failed to open image: PNG: Not a PNG file");
    const std::string text = process_image(dir / "notes.jpg", detector, 0).error();
    // Only the start is compared, leaving the decoder's own wording free to vary.
    EXPECT_EQ(text.rfind("Failed to open image: JPEG: ", 0), 0u) << text;
    EXPECT_EQ(process_image(dir / "gone.jpg", detector, 0).error(),
              "Failed to open image: No such file or directory (os error 2)");
    EXPECT_EQ(process_image(dir / "real.jpg", detector, 1).error(),
              "Detection failed: Unexpected output shape: [1, 7, 8400]. Expected [1, 7, 21504].");
    // The same file succeeds with model 0, so the error before it came from the model's output and
    // not from the picture.
    EXPECT_EQ(process_image(dir / "real.jpg", detector, 0), true);
}

TEST(ProcessImage, AFaultBecomesProcessingPanickedForThatFileOnly) {
    ScratchDir dir;
    ASSERT_TRUE(convert("-size 8x8 xc:red " + (dir / "a.png").string()));
    FakeModel faulty = scoring(0.9f);
    faulty.panics = true;
    const auto detector = cpu_detector({faulty, scoring(0.9f)});
    CountingHook hook;
    EXPECT_EQ(process_image(dir / "a.png", detector, 0).error(), "Processing panicked");
    EXPECT_EQ(hook.count(), 1); // the hook saw the fault before the guard caught it
    // The detector stays usable after the fault: the same file is judged normally by the other
    // model.
    EXPECT_EQ(process_image(dir / "a.png", detector, 1), true);
}

TEST(ProcessImage, DegeneratePicturesAreProcessed) {
    ScratchDir dir;
    ASSERT_TRUE(convert("-size 1x1 xc:red " + (dir / "dot.png").string()));
    // The 1 x 3000 file takes the all-grey case through decoding as well; the result must be a
    // plain false, not an error.
    ASSERT_TRUE(convert("-size 1x3000 xc:red " + (dir / "thread.png").string()));
    const auto detector = cpu_detector({scoring(0.2f)});
    EXPECT_EQ(process_image(dir / "dot.png", detector, 0), false);
    EXPECT_EQ(process_image(dir / "thread.png", detector, 0), false);
}
