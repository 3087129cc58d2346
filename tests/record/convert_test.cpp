// Conversion of decoded entries into parameters, and loading them into layers and the network.
#include "core/src/model/convert.hpp"
#include "core/src/model/load.hpp"
#include "record_fixture.hpp"
#include "synthetic_parameters.hpp"

#include <bit>
#include <cstring>
#include <gtest/gtest.h>

namespace vashtralen {
namespace {

using test::f32_entry;
using test::panic_message;

// Checks two steps in turn: decoded entries become CPU parameters, and those parameters then
// replace the ones a network was built with. An entry's id text is parsed to a 64-bit number and
// its payload becomes a tensor. Single entries are tried first, then a layer record, then a whole
// model record, which is finally loaded into a model. Failures are panics, so tests run the call
// inside panic_message and compare the text it hands back. The loading tests count initialiser
// runs in a shared counter, which has to be reset before it is read.
const Device<Cpu> kCpu = Device<Cpu>::cpu();

// One row of the id table. When id is set, the text must parse to that number and failure is
// ignored; otherwise the whole panic text must equal failure.
struct IdCase {
    std::string text;
    std::optional<std::uint64_t> id; // empty: panics with failure
    std::string failure;
};

// Five bits per symbol, bytes filled from the low end of the number. "20" is 00010 00000, whose
// first eight bits are 00010000, so 16. "1000000000000" starts with byte 00001000, giving 8 rather
// than a huge value, which fixes the byte order. Thirteen symbols carry 65 bits, so the last bit
// must be zero: a final u (11110) passes and a final v (11111) fails at 12. Fifteen symbols make 9
// bytes and sixteen make 10, which overrun the 8-byte target.
TEST(ParameterIdParse, Base32HexTable) {
    const std::vector<IdCase> cases = {
        {"0000000000000", 0, ""},
        {"vvvvvvvvvvvvu", 0xffffffffffffffffull, ""},
        {"VVVVVVVVVVVVU", 0xffffffffffffffffull, ""},
        {"1000000000000", 8, ""},
        {"20", 16, ""},
        {"", 0, ""},
        {"vvvvvvvvvvvvv", std::nullopt, "Invalid id. non-zero trailing bits at 12"},
        {"0", std::nullopt, "Invalid id. invalid length at 0"},
        {"000", std::nullopt, "Invalid id. invalid length at 2"},
        {"w000000000000", std::nullopt, "Invalid id. invalid symbol at 0"},
        {"00000000000=0", std::nullopt, "Invalid id. invalid symbol at 11"},
        {"00\xc3\xa9"
         "0",
         std::nullopt, "Invalid id. invalid symbol at 2"}, // é is one character
        {"000000000000000", std::nullopt, "range end index 9 out of range for slice of length 8"},
        {"0000000000000000", std::nullopt, "range end index 10 out of range for slice of length 8"},
    };
    for (const auto& c : cases) {
        // Stays empty if the parse panics, so it may be read only after the check that no message
        // came back.
        std::optional<std::uint64_t> got;
        auto msg = panic_message([&] { got = parse_parameter_id(c.text).value(); });
        if (c.id) {
            ASSERT_FALSE(msg) << c.text << ": " << *msg;
            EXPECT_EQ(*got, *c.id) << c.text;
        } else {
            // Asserted rather than expected, because the next line dereferences the message.
            ASSERT_TRUE(msg) << c.text;
            EXPECT_EQ(*msg, c.failure) << c.text;
        }
    }
    // Round trip of the writer's form.
    EXPECT_EQ(parse_parameter_id(record_writer::parameter_id_text(0x0123456789abcdefull)).value(),
              0x0123456789abcdefull);
}

// Braces, the urn prefix and upper-case digits must not alter the number, since the same UUID can
// be written in all these ways. Changing just the last digit, 8 to 9, must give another number.
TEST(ParameterIdParse, UuidTextsFoldToAFixedIdentifier) {
    const std::string u = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    const std::uint64_t a = parse_parameter_id(u).value();
    EXPECT_EQ(parse_parameter_id("{" + u + "}").value(), a);
    EXPECT_EQ(parse_parameter_id("urn:uuid:" + u).value(), a);
    EXPECT_EQ(parse_parameter_id("67E55044-10B1-426F-9247-BB680E5FE0C8").value(), a);
    EXPECT_NE(parse_parameter_id("67e55044-10b1-426f-9247-bb680e5fe0c9").value(), a);
    // Not quite a UUID: the base32hex failure is reported.
    auto msg = panic_message([] { parse_parameter_id("67e55044-10b1-426f-9247-bb680e5fe0c"); });
    ASSERT_TRUE(msg);
    // Only the prefix is compared, which leaves the kind and position of the base32hex failure
    // open.
    EXPECT_TRUE(msg->starts_with("Invalid id. ")) << *msg;
}

// Compares the whole report, including the space and newline at its end, so any change in layout
// or spacing fails here.
TEST(ConvertParamEntry, RankFailureReport) {
    struct Case {
        std::vector<std::uint64_t> shape;
        // Rank is a template argument of the conversion, so this run-time number can only pick
        // between the two instantiations below.
        int rank;
        std::string line4;
    };
    for (const auto& c : std::vector<Case>{
             {{21504}, 2, "Tensor rank: '2', given dimensions: '[21504]'. \n"},
             {{}, 1, "Tensor rank: '1', given dimensions: '[]'. \n"},
             {{2, 3}, 1, "Tensor rank: '1', given dimensions: '[2, 3]'. \n"},
         }) {
        // Six floats are 24 bytes, far short of the 86,016 that shape [21504] needs. The rank
        // report is still expected there, so the rank test must come before the payload size test.
        // An empty shape has a product of 1, hence the single value.
        std::vector<float> values(c.shape.empty() ? 1 : 6);
        auto msg = panic_message([&] {
            ParamEntry e = f32_entry("00", values, c.shape);
            if (c.rank == 2)
                convert_param_entry<Cpu, 2>(std::move(e), kCpu);
            else
                convert_param_entry<Cpu, 1>(std::move(e), kCpu);
        });
        ASSERT_TRUE(msg);
        EXPECT_EQ(*msg, "=== Tensor Operation Error ===\n"
                        "  Operation: 'From Data'\n"
                        "  Reason:\n"
                        "    1. Given dimensions differ from the tensor rank. " +
                            c.line4);
    }
}

// The shape needs 24 of the 28 stored bytes. A longer payload is accepted and the surplus value is
// not part of the tensor.
TEST(ConvertParamEntry, AdoptsThePayloadWithoutACopy) {
    ParamEntry e = f32_entry("20", {1, 2, 3, 4, 5, 6, 7}, {2, 3}); // one value more than needed
    // Taken before the entry is moved from. It stays valid afterwards because the tensor takes
    // over this very buffer; with a copying conversion the write below would reach memory nobody
    // owns.
    const std::byte* stored = e.tensor.bytes->data();
    Parameter<Cpu> p = convert_param_entry<Cpu, 2>(std::move(e), kCpu);
    // The id text "20" parses to 16, as in the id table.
    EXPECT_EQ(p.id().value(), 16u);
    EXPECT_EQ(p.state(), ParameterState::Loaded);
    const Tensor<Cpu> t = p.value();
    EXPECT_EQ(t.shape(), (Shape{2, 3}));
    EXPECT_EQ(t.to_vector(), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    // Adopted, not copied: the tensor reads the stored bytes themselves.
    const float changed = 42.0f;
    std::memcpy(const_cast<std::byte*>(stored), &changed, sizeof changed);
    // The values are read again after the write, so the change shows only if the tensor still
    // looks at the original bytes.
    EXPECT_EQ(t.to_vector()[0], 42.0f);
}

// A 2x2 shape needs 4 * 4 = 16 bytes against 12 given. The other two guard the arithmetic: 2^62 *
// 2^62 wraps to 0 in 64 bits, which an entry without values would satisfy, while 2^64 - 1 elements
// still fit but overflow once multiplied by 4 bytes.
TEST(ConvertParamEntry, RefusesPayloadsThatCannotBeAdopted) {
    struct Case {
        std::vector<float> values;
        std::vector<std::uint64_t> shape;
        const char* text;
    };
    for (const auto& c : std::vector<Case>{
             {{1, 2, 3}, {2, 2}, "needs 16 bytes but its payload holds 12"},
             {{}, {1ull << 62, 1ull << 62}, "is too large"},
             {{}, {~0ull, 1}, "is too large"},
         }) {
        auto msg = panic_message(
            [&] { convert_param_entry<Cpu, 2>(f32_entry("00", c.values, c.shape), kCpu); });
        ASSERT_TRUE(msg) << c.text;
        EXPECT_NE(msg->find(c.text), std::string::npos) << *msg;
    }
    // A quantised payload: no scheme is built from stored data on this backend.
    ParamEntry q = f32_entry("00", {1}, {1});
    // Shape and id remain valid for rank 1, so the refusal can come only from the element type and
    // its scheme.
    q.tensor.dtype = ElementType::QuantizedFloat;
    q.tensor.scheme = QuantizationScheme{};
    auto msg = panic_message([&] { convert_param_entry<Cpu, 1>(std::move(q), kCpu); });
    ASSERT_TRUE(msg);
    EXPECT_NE(msg->find("not implemented"), std::string::npos) << *msg;
}

TEST(ConvertParamEntry, OrderOfSteps) {
    // A bad id is reported even when the rank is wrong too.
    auto msg = panic_message([] { convert_param_entry<Cpu, 4>(f32_entry("w", {1}, {1}), kCpu); });
    ASSERT_TRUE(msg);
    // The letter w is not a base32hex symbol either, yet a single symbol is reported for its
    // length, so the length test precedes the symbol test.
    EXPECT_EQ(*msg, "Invalid id. invalid length at 0");
    // Another element type is converted before the rank test, and its values arrive as f32.
    ParamEntry d{"00", {}};
    const double v[2] = {0.1, -3.0};
    // Two doubles of 8 bytes. The payload is sized by the stored type, not by the f32 it becomes.
    d.tensor.bytes = std::make_unique<AlignedBuffer>(16);
    std::memcpy(d.tensor.bytes->data(), v, 16);
    d.tensor.shape = {2};
    d.tensor.dtype = ElementType::Float64;
    Parameter<Cpu> p = convert_param_entry<Cpu, 1>(std::move(d), kCpu);
    // 0.1 has no exact form in either type, so the expected value is narrowed with the same cast
    // instead of being written as a literal.
    EXPECT_EQ(p.value().to_vector(), (std::vector<float>{static_cast<float>(0.1), -3.0f}));
}

// The weight must have rank 4 and the bias rank 1. A record without a bias yields params without
// one and is not a failure.
TEST(ConvertConvLayer, BiasPresentOrAbsentAndRankFailures) {
    ConvLayerRecord with{f32_entry("10", {1}, {1, 1, 1, 1}), f32_entry("20", {2}, {1})};
    ConvLayerParams<Cpu> a = convert_conv_layer_record<Cpu>(std::move(with), kCpu);
    ASSERT_TRUE(a.bias);
    EXPECT_EQ(a.bias->value().to_vector(), std::vector<float>{2});
    ConvLayerRecord without{f32_entry("10", {1}, {1, 1, 1, 1}), std::nullopt};
    EXPECT_FALSE(convert_conv_layer_record<Cpu>(std::move(without), kCpu).bias);

    // A bias of rank 2 fails after the weight; a weight of rank 3 fails before the bias.
    auto bias_msg = panic_message([] {
        convert_conv_layer_record<Cpu>(
            {f32_entry("10", {1}, {1, 1, 1, 1}), f32_entry("20", {2}, {1, 1})}, kCpu);
    });
    ASSERT_TRUE(bias_msg);
    // Rank 1 in the report names the bias, which shows that the weight had already passed its own
    // rank 4 test.
    EXPECT_NE(bias_msg->find("Tensor rank: '1', given dimensions: '[1, 1]'"), std::string::npos);
    auto weight_msg = panic_message([] {
        convert_conv_layer_record<Cpu>(
            {f32_entry("10", {1}, {1, 1, 1}), f32_entry("x", {2}, {1, 1})}, kCpu);
    });
    ASSERT_TRUE(weight_msg);
    // The bias here has a bad id and a wrong rank as well. Seeing the weight's report proves the
    // bias was not looked at first.
    EXPECT_NE(weight_msg->find("Tensor rank: '4', given dimensions: '[1, 1, 1]'"),
              std::string::npos);
}

// In the tiny item layer k holds the single weight k and the bias -k, so two swapped layers would
// show up as wrong values.
TEST(ConvertRecordItem, ConvertsEveryFieldInOrder) {
    ModelRecord<Cpu> r = convert_record_item<Cpu>(test::tiny_item(), kCpu);
    EXPECT_EQ(r.stage3_scale.value().to_vector(), std::vector<float>{0.5f});
    EXPECT_EQ(r.anchor_strides.value().shape(), (Shape{1, 1}));
    EXPECT_EQ(r.anchor_points_rb.value().rank(), 3);
    const auto layers = r.layers();
    int bias_count = 0;
    for (int k = 1; k <= kConvLayerCount; ++k) {
        // Layers are numbered from 1 while the list starts at 0.
        const auto& l = *layers[static_cast<std::size_t>(k - 1)];
        EXPECT_EQ(l.weight.value().to_vector(), std::vector<float>{static_cast<float>(k)});
        if (l.bias) {
            ++bias_count;
            EXPECT_EQ(l.bias->value().to_vector(), std::vector<float>{-static_cast<float>(k)});
        }
    }
    // One fewer than the 212 layers, as the last has no bias.
    EXPECT_EQ(bias_count, 211);
    EXPECT_FALSE(r.conv212.bias);
    // Five parameters come before the layers and take ids 0 to 4, and each layer reserves two.
    // Layer k's weight therefore has id 5 + 2 * (k - 1), which is 247 for conv122.
    EXPECT_EQ(r.conv122.weight.id().value(),
              parse_parameter_id(test::tiny_id(5 + 2 * 121)).value());

    // The first failing element is the one reported.
    ModelRecordItem bad = test::tiny_item();
    // Two elements are spoilt at once: this one, which comes first, and the weight of the first
    // layer. Only the earlier one may be reported.
    bad.stage3_scale.id = "0";
    bad.conv[0].weight.tensor.shape = {1};
    auto msg = panic_message([&] { convert_record_item<Cpu>(std::move(bad), kCpu); });
    ASSERT_TRUE(msg);
    EXPECT_EQ(*msg, "Invalid id. invalid length at 0");
}

// ---- loading ----

int runs = 0;

// Builds a parameter whose tensor does not exist until its initialiser runs, and counts those
// runs. The shape is captured by value because the initialiser is called after this function has
// returned.
Parameter<Cpu> counting_deferred(Shape shape) {
    return Parameter<Cpu>(kCpu, shape, [shape](const Device<Cpu>& d) {
        ++runs;
        return Tensor<Cpu>::zeros(shape, d);
    });
}

TEST(LoadParameters, TakesIdAndACopyOfTheValues) {
    // The counter outlives the tests, so it is set back before the expectations on it.
    runs = 0;
    Parameter<Cpu> net = counting_deferred({2});
    auto bytes = std::make_shared<AlignedBuffer>(3 * sizeof(float));
    const float values[] = {3, 4, 5};
    std::memcpy(bytes->data(), values, sizeof values);
    Tensor<Cpu> stored = Tensor<Cpu>::from_buffer(bytes, 0, {3}, kCpu); // another shape: taken
    Parameter<Cpu> loaded =
        load_parameters(std::move(net), Parameter<Cpu>(ParameterId(77), stored));
    // The network's own initialiser must not run: building values that are replaced at once would
    // be wasted work.
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(loaded.id().value(), 77u);
    EXPECT_EQ(loaded.state(), ParameterState::Loaded);
    EXPECT_EQ(loaded.value().to_vector(), (std::vector<float>{3, 4, 5}));
    // Its own copy: a change to the stored bytes does not reach it.
    const float changed = 9.0f;
    std::memcpy(bytes->data(), &changed, sizeof changed);
    // Shows that the write really reached the stored tensor. Without it, the unchanged copy
    // checked next would prove nothing.
    EXPECT_EQ(stored.to_vector()[0], 9.0f);
    EXPECT_EQ(loaded.value().to_vector(), (std::vector<float>{3, 4, 5}));

    // A record parameter that is still deferred is initialised first.
    Parameter<Cpu> rec = counting_deferred({2});
    Parameter<Cpu> from_deferred = load_parameters(counting_deferred({5}), std::move(rec));
    // One run belongs to the record's parameter and none to the network's. The result has two
    // zeros, not the five of the network's shape.
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(from_deferred.value().to_vector(), (std::vector<float>{0, 0}));
}

// The loaded layer has a bias only where both sides bring one. A record cannot add a bias to a
// layer built without it, and a layer loses its own when the record has none.
TEST(LoadParameters, BiasOnlyWhenBothSidesHaveOne) {
    struct Case {
        bool network_bias, record_bias, loaded_bias;
    };
    for (const auto& c : std::vector<Case>{{true, true, true},
                                           {true, false, false},
                                           {false, true, false},
                                           {false, false, false}}) {
        ConvLayerConfig config = conv_layer_config(3);
        config.bias = c.network_bias;
        ConvLayer<Cpu> layer = ConvLayer<Cpu>::create(config, kCpu);
        // Stride and kernel size are copied out first, because the layer is moved into the load
        // below.
        const auto stride = layer.stride;
        const auto kernel = layer.kernel_size;
        ConvLayerParams<Cpu> rec{
            Parameter<Cpu>(ParameterId(1), Tensor<Cpu>::from_vector({1, 2}, {1, 2, 1, 1}, kCpu)),
            std::nullopt};
        if (c.record_bias)
            rec.bias.emplace(ParameterId(2), Tensor<Cpu>::from_vector({9}, {1}, kCpu));
        ConvLayer<Cpu> loaded = load_parameters(std::move(layer), std::move(rec));
        EXPECT_EQ(loaded.weight.id().value(), 1u);
        EXPECT_EQ(loaded.weight.value().shape(), (Shape{1, 2, 1, 1}));
        EXPECT_EQ(loaded.kernel_size, kernel); // settings stay, whatever the record's shape
        EXPECT_EQ(loaded.stride, stride);
        ASSERT_EQ(loaded.bias.has_value(), c.loaded_bias);
        if (c.loaded_bias) {
            EXPECT_EQ(loaded.bias->id().value(), 2u);
            EXPECT_EQ(loaded.bias->value().to_vector(), std::vector<float>{9});
        }
    }
}

// Runs the whole path, from decoded item through record to model. The settings checked at the end
// come from the network's construction, since the record carries only parameters into it.
TEST(LoadParameters, ModelTakesEveryFieldFromTheRecord) {
    Model<Cpu> model(kCpu);
    model.load_parameters(convert_record_item<Cpu>(test::tiny_item(), kCpu));
    EXPECT_EQ(model.stage4_scale.id().value(), parse_parameter_id(test::tiny_id(1)).value());
    EXPECT_EQ(model.stage4_scale.state(), ParameterState::Loaded);
    EXPECT_EQ(model.anchor_strides.value().to_vector(), std::vector<float>{8.0f});
    for (int k = 1; k <= kConvLayerCount; ++k) {
        const ConvLayer<Cpu>& l = model.layer(k);
        EXPECT_EQ(l.weight.state(), ParameterState::Loaded) << k;
        EXPECT_EQ(l.weight.value().to_vector(), std::vector<float>{static_cast<float>(k)}) << k;
        // True for k from 1 to 211 and false for 212.
        EXPECT_EQ(l.bias.has_value(), k != kConvLayerCount) << k;
        // The layer settings are those the network was built with.
        EXPECT_EQ(l.kernel_size, conv_layer_config(k).kernel_size) << k;
    }
    EXPECT_EQ(model.upsample1.scale_factors, (std::array<float, 2>{2.0f, 2.0f}));
    EXPECT_EQ(model.upsample2.mode, NearestUpsample::Mode::Nearest);
}

// The drawn values are the record's bytes whatever the build's flags: a multiply-add contracted
// or not must not change the stored parameters.
TEST(DrawParameters, StageScalesKeepTheirStoredBits) {
    const auto p = record_writer::draw_parameters(record_writer::kDefaultSeed);
    const std::vector<std::uint32_t> first = {0x3d8942fa, 0x3de916e7, 0x3d8953ca,
                                              0x3d8c314b, 0x3d7d3ba0, 0x3df6695b};
    // Asserted before the loop, which indexes the values directly.
    ASSERT_EQ(p.stage3_scale.values.size(), 768u);
    // The words are compared as raw bits, with no tolerance, so a difference in the last place of
    // a float already fails.
    for (std::size_t i = 0; i < first.size(); ++i)
        EXPECT_EQ(std::bit_cast<std::uint32_t>(p.stage3_scale.values[i]), first[i]) << i;
}

} // namespace
} // namespace vashtralen
