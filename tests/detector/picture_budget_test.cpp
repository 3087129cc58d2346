#include "core/src/image/picture_budget.hpp"
#include "core/src/image/rgb_image.hpp"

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
