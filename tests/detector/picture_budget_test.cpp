#include "core/src/image/picture_budget.hpp"
#include "core/src/image/rgb_image.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

using namespace vashtralen;

TEST(PictureBudget, AYoungerDecodeWaitsForRoomAndTheOldestNeverWaits) {
    PictureBudget budget(100);
    std::atomic<bool> younger_has_buffer{false};
    std::optional<PictureBudget::Scope> older(std::in_place, budget, 0);
    auto first = pixel_buffer(80);
    EXPECT_EQ(budget.held(), 80u);
    std::thread younger([&] {
        PictureBudget::Scope scope(budget, 1);
        auto buffer = pixel_buffer(40);
        younger_has_buffer = true;
        EXPECT_EQ(budget.held(), 40u);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(younger_has_buffer);
    // Beyond the budget: the oldest decode goes on, or none would.
    auto second = pixel_buffer(60);
    EXPECT_EQ(budget.held(), 140u);
    EXPECT_FALSE(younger_has_buffer);
    older.reset();
    younger.join();
    EXPECT_TRUE(younger_has_buffer);
    EXPECT_EQ(budget.held(), 0u);
    // Outside a scope nothing is counted or waited for.
    auto outside = pixel_buffer(1000);
    EXPECT_EQ(budget.held(), 0u);
}

TEST(KeptPixelBuffer, TheNextPictureOfAboutItsSizeTakesItWithEveryByteSetAfresh) {
    // On a thread of its own, so that nothing kept by another test is in the way.
    std::thread([] {
        RgbImage first = RgbImage::filled(2000, 1000, 0);
        std::fill(first.pixels.begin(), first.pixels.end(), std::uint8_t{200});
        const std::uint8_t* memory = first.pixels.data();
        keep_pixel_buffer(std::move(first.pixels));
        // Far smaller: fresh memory, and the kept buffer waits for a picture of its size.
        const RgbImage small = RgbImage::filled(500, 500, 0);
        EXPECT_NE(small.pixels.data(), memory);
        PictureBudget budget(1u << 30);
        {
            PictureBudget::Scope scope(budget, 0);
            const RgbImage second = RgbImage::filled(1500, 1000, 3);
            EXPECT_EQ(second.pixels.data(), memory);
            ASSERT_EQ(second.pixels.size(), 1500u * 1000 * 3);
            // Nothing of the earlier picture shows through, and it counts against the budget.
            EXPECT_TRUE(std::all_of(second.pixels.begin(), second.pixels.end(),
                                    [](std::uint8_t v) { return v == 3; }));
            EXPECT_EQ(budget.held(), 1500u * 1000 * 3);
            // Taken: the next picture has memory of its own.
            const RgbImage third = RgbImage::filled(1500, 1000, 0);
            EXPECT_NE(third.pixels.data(), memory);
        }
    }).join();
}
