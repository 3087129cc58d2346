/*
 * Checks the network's decoding step and its detection heads against numbers worked out by hand.
 * The fixture loads the anchor points, strides and bin weights before each test, since decoding
 * reads them from the model. The decode tests build the three head tensors from a function of
 * anchor and row, run them through decode and read single anchors out of the flat result. The head
 * test goes one step back and fixes the row layout that those tensors imitate.
 */
#include "model/model_fixture.hpp"

namespace vashtralen {
namespace {

using namespace vashtralen::testing;

class DecodeTest : public ::testing::Test {
  protected:
    void SetUp() override { load_decoding_constants(m); }
    Model<Cpu> m = Model<Cpu>::create(cpu());

    // Heads with all box logits and class logits given by f(anchor, row).
    template <class F>
    std::array<Tensor<Cpu>, 3> heads(F f) {
        std::array<Tensor<Cpu>, 3> out;
        // Turns a cell of one head into an anchor number over all three: the heads of 16384, 4096
        // and 1024 cells start at 0, 16384 and 20480, 21504 anchors in total.
        std::int64_t first = 0;
        int i = 0;
        for (std::int64_t cells : {16384, 4096, 1024}) {
            std::vector<float> v(static_cast<std::size_t>(67 * cells));
            for (std::int64_t r = 0; r < 67; ++r)
                for (std::int64_t c = 0; c < cells; ++c)
                    v[static_cast<std::size_t>(r * cells + c)] = f(first + c, r);
            out[static_cast<std::size_t>(i++)] = Tensor<Cpu>::from_vector(v, {1, 67, cells}, cpu());
            first += cells;
        }
        return out;
    }
};

TEST_F(DecodeTest, EqualBinLogitsGiveBoxesCentredOnTheAnchors) {
    // Equal logits of any value in each side (here depending on anchor and side), class logit 0.
    const auto h = heads([](std::int64_t a, std::int64_t r) {
        // Adding one amount to all 16 logits of a side leaves the softmax uniform, so the expected
        // bin is (0 + ... + 15) / 16 = 7.5 whatever the anchor.
        return r < 64 ? static_cast<float>((a % 7) * 3 - (r / 16)) : 0.0f;
    });
    struct Case {
        std::int64_t anchor;
        float cx, cy, w, hgt;
    };
    // Anchor 129 is row 1, column 1 of the 128-wide grid at stride 8: centre 1.5 * 8 = 12, width
    // (7.5 + 7.5) * 8 = 120. Anchors 16384 and 20480 open the grids of stride 16 and 32, so the
    // sizes double each time.
    const Case cases[] = {{0, 4, 4, 120, 120},           {129, 12, 12, 120, 120},
                          {16383, 1020, 1020, 120, 120}, {16384, 8, 8, 240, 240},
                          {20479, 1016, 1016, 240, 240}, {20480, 16, 16, 480, 480},
                          {21503, 1008, 1008, 480, 480}};
    for (Path p : {Path::Fast, Path::Reference}) {
        const Tensor<Cpu> out = m.decode(h[0], h[1], h[2], p);
        ASSERT_EQ(out.shape(), (Shape{1, 7, 21504}));
        const auto v = out.to_vector();
        auto at = [&](std::int64_t row, std::int64_t a) {
            return v[static_cast<std::size_t>(row * 21504 + a)];
        };
        for (const Case& c : cases) {
            EXPECT_NEAR(at(0, c.anchor), c.cx, 1e-3) << c.anchor;
            EXPECT_NEAR(at(1, c.anchor), c.cy, 1e-3) << c.anchor;
            EXPECT_NEAR(at(2, c.anchor), c.w, 1e-3) << c.anchor;
            EXPECT_NEAR(at(3, c.anchor), c.hgt, 1e-3) << c.anchor;
            for (int r = 4; r < 7; ++r)
                EXPECT_EQ(at(r, c.anchor), 0.5f);
        }
    }
}

TEST_F(DecodeTest, DominantBinsGiveExtremeDistancesAndBoxesAreNotClipped) {
    // Anchor 0: left side bin 15 dominates, top bin 0, right bin 0, bottom bin 15.
    const auto h = heads([](std::int64_t a, std::int64_t r) {
        if (r >= 64) return r == 65 ? -3.0f : 2.0f;
        if (a != 0) return 0.0f;
        const std::int64_t side = r / 16, bin = r % 16;
        const std::int64_t hot = (side == 0 || side == 3) ? 15 : 0;
        // A gap of 120 between the logits makes the softmax weight of the other bins vanish in
        // float, so the distance is the hot bin's number itself.
        return bin == hot ? 60.0f : -60.0f;
    });
    const Tensor<Cpu> out = m.decode(h[0], h[1], h[2], Path::Fast);
    const auto v = out.to_vector();
    auto at = [&](std::int64_t row, std::int64_t a) {
        return v[static_cast<std::size_t>(row * 21504 + a)];
    };
    EXPECT_NEAR(at(0, 0), -56.0f, 1e-3); // 8 * (0.5 + (0 - 15) / 2)
    EXPECT_NEAR(at(2, 0), 120.0f, 1e-3);
    EXPECT_NEAR(at(1, 0), 8.0f * (0.5f + 7.5f), 1e-3);
    EXPECT_NEAR(at(3, 0), 120.0f, 1e-3);
    EXPECT_NEAR(at(4, 0), 1.0f / (1.0f + std::exp(-2.0f)), 1e-6);
    EXPECT_NEAR(at(5, 0), 1.0f / (1.0f + std::exp(3.0f)), 1e-6);
}

TEST_F(DecodeTest, HeadOutputsAreBoxLogitsThenClassLogitsPerCell) {
    // A head with zeroed layers except the biases of box_out and class_out.
    for (int k : {204, 205, 206, 207, 208, 209, 210, 211})
        zero_layer(m.layer(k));
    // With zero weights a layer's output is its bias whatever the input; a different bias on each
    // channel then shows the row order.
    std::vector<float> bias(64);
    for (int i = 0; i < 64; ++i)
        bias[static_cast<std::size_t>(i)] = static_cast<float>(i);
    load_value(*m.conv208.bias, Tensor<Cpu>::from_vector(bias, {64}, cpu()));
    load_value(*m.conv211.bias, Tensor<Cpu>::from_vector({-1.0f, -2.0f, -3.0f}, {3}, cpu()));
    for (Path p : {Path::Fast, Path::Reference}) {
        const Tensor<Cpu> y = m.detect_head(network::kHead3, random_tensor({1, 768, 32, 32}, 4), p);
        ASSERT_EQ(y.shape(), (Shape{1, 67, 1024}));
        const auto v = y.to_vector();
        for (std::int64_t col : {0, 33, 1023}) {
            for (int r = 0; r < 64; ++r)
                EXPECT_EQ(v[static_cast<std::size_t>(r * 1024 + col)], static_cast<float>(r));
            EXPECT_EQ(v[static_cast<std::size_t>(64 * 1024 + col)], -1.0f);
            EXPECT_EQ(v[static_cast<std::size_t>(66 * 1024 + col)], -3.0f);
        }
    }
}

} // namespace
} // namespace vashtralen
