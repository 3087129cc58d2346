// The record readers on small hand-built byte strings.
#include "core/src/record/record_reader.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <vector>

namespace vashtralen {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One integer read that must succeed. consumed counts the marker as well as the value bytes, so it
// records which stored form was used, which the value alone cannot show.
struct VarIntCase {
    Bytes bytes;
    std::uint64_t value;
    std::size_t consumed;
};

// A first byte up to 250 is the value itself; 251, 252 and 253 announce 2, 4 or 8 value bytes,
// lowest byte first. {251, 0, 1} is therefore 0 + 1 * 256 = 256 and takes 3 bytes.
TEST(RecordVarInt, ReadsEveryForm) {
    const std::vector<VarIntCase> cases = {
        {{5}, 5, 1},
        {{250}, 250, 1},
        {{251, 0, 1}, 256, 3},
        {{252, 0, 0, 1, 0}, 65536, 5},
        {{253, 0, 0, 0, 0, 1, 0, 0, 0}, 4294967296ull, 9},
        {{251, 5, 0}, 5, 3}, // a longer form than needed
        {{253, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, ~0ull, 9},
        {{7, 99}, 7, 1},
    };
    for (const auto& c : cases) {
        RecordReader r(c.bytes);
        auto v = read_var_int(r);
        // ASSERT rather than EXPECT: it leaves the test on failure, so the dereference below never
        // touches an empty result.
        ASSERT_TRUE(v.has_value()) << c.value;
        EXPECT_EQ(*v, c.value);
        // What was consumed is worked out from what is left. In the {7, 99} case one byte must
        // remain, which shows that the reader stops right after the value.
        EXPECT_EQ(c.bytes.size() - r.left(), c.consumed);
    }
}

// One integer read that must fail, with the exact error expected from it.
struct VarIntErrorCase {
    Bytes bytes;
    // The two functions differ in range and in the width they report: marker 253 is good for the
    // wide one, but a BadIntegerMarker of width 32 for the other.
    bool wide; // read_var_int (true) or read_var_int32
    RecordReadError::Kind expected;
};

// Compares two errors by kind and then by the fields of that kind. The index check has to come
// first: once it passes, e holds the same alternative as k, so each e.as below asks for the one
// that is there.
bool same_kind(const RecordReadError& e, const RecordReadError::Kind& k) {
    if (e.kind.index() != k.index()) return false;
    if (auto* t = std::get_if<RecordReadError::TruncatedInput>(&k))
        return e.as<RecordReadError::TruncatedInput>().missing == t->missing;
    if (auto* m = std::get_if<RecordReadError::BadIntegerMarker>(&k)) {
        const auto& got = e.as<RecordReadError::BadIntegerMarker>();
        return got.width == m->width && got.marker == m->marker;
    }
    if (auto* o = std::get_if<RecordReadError::BadOptionTag>(&k))
        return e.as<RecordReadError::BadOptionTag>().found == o->found;
    if (auto* u = std::get_if<RecordReadError::BadUtf8>(&k)) {
        const auto& got = e.as<RecordReadError::BadUtf8>();
        return got.valid_up_to == u->valid_up_to && got.error_len == u->error_len;
    }
    // Other kinds, Message among them, match on kind alone; a test that cares about the text has
    // to look at it separately.
    return true;
}

// missing is the number of bytes still needed, not the number asked for: {252, 7} needs 4 value
// bytes and has 1, so 3 are missing. Empty input lacks just the marker, hence 1.
TEST(RecordVarInt, RefusesBadMarkersAndShortInput) {
    using T = RecordReadError::TruncatedInput;
    using M = RecordReadError::BadIntegerMarker;
    // The lone {253} read as 32 bits pins the order of checks: it is also too short, yet the
    // marker is what gets reported.
    const std::vector<VarIntErrorCase> cases = {
        {{}, true, T{1}},
        {{}, false, T{1}},
        {{252, 7}, true, T{3}},
        {{251, 1}, true, T{1}},
        {{253, 1, 2, 3}, true, T{5}},
        {{254}, true, M{64, 254}}, // marker checked before any length
        {{255, 1, 2}, true, M{64, 255}},
        {{254}, false, M{32, 254}},
        {{255}, false, M{32, 255}},
        {{253, 0, 0, 0, 0, 1, 0, 0, 0}, false, M{32, 253}},
        {{253}, false, M{32, 253}},
        {{252, 1, 2}, false, T{2}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        RecordReader r(c.bytes);
        // Both branches leave their error here, so a single comparison serves the two functions.
        // It is set by the time it is dereferenced, because an unexpected success leaves the test
        // inside the branch.
        std::optional<RecordReadError> err;
        if (c.wide) {
            auto v = read_var_int(r);
            ASSERT_FALSE(v.has_value()) << i;
            err = v.error();
        } else {
            auto v = read_var_int32(r);
            ASSERT_FALSE(v.has_value()) << i;
            err = v.error();
        }
        EXPECT_TRUE(same_kind(*err, c.expected)) << "case " << i << ": " << err->describe();
    }
}

TEST(RecordBytes, LengthPrefixedAndAligned) {
    {
        // A stored length of 0 gives an empty buffer, not an error, and the 42 stays unread for
        // whatever follows.
        Bytes b = {0, 42};
        RecordReader r(b);
        auto buf = read_record_bytes(r);
        ASSERT_TRUE(buf.has_value());
        EXPECT_EQ((*buf)->size(), 0u);
        EXPECT_EQ(r.left(), 1u);
    }
    {
        Bytes b = {3, 1, 2, 3, 4};
        RecordReader r(b.data() + 0, b.size());
        auto buf = read_record_bytes(r);
        ASSERT_TRUE(buf.has_value());
        ASSERT_EQ((*buf)->size(), 3u);
        // The values sit at offset 1 of the input, so this holds only because the buffer has its
        // own aligned storage instead of pointing into the input.
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>((*buf)->data()) % 16, 0u);
        EXPECT_EQ(std::to_integer<int>((*buf)->data()[2]), 3);
        EXPECT_EQ(r.left(), 1u);
    }
    {
        // A length of 1,000 with 10 bytes after it: nothing is allocated for it.
        Bytes b = {251, 0xe8, 0x03};
        // 3 length bytes plus 10 data bytes make 13. The length is 0x03e8 = 1000, so the error
        // must report 1000 - 10 = 990 missing bytes.
        b.resize(13, 0);
        RecordReader r(b);
        auto buf = read_record_bytes(r);
        ASSERT_FALSE(buf.has_value());
        EXPECT_TRUE(same_kind(buf.error(), RecordReadError::TruncatedInput{990}));
    }
    {
        // A huge stored length fails the same way instead of allocating.
        Bytes b = {253, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f, 1};
        // The length is 2^63 - 1 with a single byte after it. Only the kind of error is checked
        // here, not the missing count.
        RecordReader r(b);
        auto buf = read_record_bytes(r);
        ASSERT_FALSE(buf.has_value());
        EXPECT_TRUE(buf.error().is<RecordReadError::TruncatedInput>());
    }
}

// A text and the error it must give; no value in bad means the text is valid.
struct Utf8Case {
    Bytes text;
    std::optional<RecordReadError::BadUtf8> bad;
};

// The first field of the error counts the good bytes before the fault, the second the length of
// the bad sequence. The second is empty when the text ends in the middle of a sequence that could
// still have become valid: {'a', 'b', 0xe2} gives 2 and nothing, while {0xe2, 0x82, 0x28} gives 0
// and 2, because two bytes fitted before 0x28 broke the sequence.
TEST(RecordText, ValidatesUtf8Strictly) {
    using U = RecordReadError::BadUtf8;
    const std::vector<Utf8Case> cases = {
        {{'a', 'b'}, std::nullopt},
        {{0xc3, 0xa9, 0xe2, 0x82, 0xac, 0xf0, 0x9f, 0x98, 0x80}, std::nullopt}, // é € 😀
        {{0xc3, 0x28}, U{0, 1}},
        {{'a', 'b', 0xe2}, U{2, std::nullopt}},
        {{0xe2, 0x82}, U{0, std::nullopt}},
        {{0xc0, 0x80}, U{0, 1}},             // overlong NUL
        {{0xe0, 0x80, 0x80}, U{0, 1}},       // overlong
        {{0xed, 0xa0, 0x80}, U{0, 1}},       // surrogate
        {{0xf4, 0x90, 0x80, 0x80}, U{0, 1}}, // above U+10FFFF
        {{0xf5, 0x80}, U{0, 1}},
        {{'x', 0x80}, U{1, 1}},
        {{0xe2, 0x82, 0x28}, U{0, 2}},
        {{0xf0, 0x9f, 0x98, 0x28}, U{0, 3}},
        {{0xf0, 0x9f, 0x98}, U{0, std::nullopt}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // One byte is enough for the length because these texts have at most 9 bytes. From 251 on,
        // the byte would be read as a marker instead.
        Bytes b = {static_cast<std::uint8_t>(cases[i].text.size())};
        b.insert(b.end(), cases[i].text.begin(), cases[i].text.end());
        RecordReader r(b);
        auto t = read_record_text(r);
        if (!cases[i].bad) {
            ASSERT_TRUE(t.has_value()) << i;
            EXPECT_EQ(t->size(), cases[i].text.size());
            EXPECT_EQ(r.left(), 0u);
        } else {
            ASSERT_FALSE(t.has_value()) << i;
            EXPECT_TRUE(same_kind(t.error(), *cases[i].bad)) << i << ": " << t.error().describe();
        }
    }
}

// A TensorPayload: bytes, shape, element type (and whatever follows).
Bytes payload(const Bytes& values, const std::vector<std::uint8_t>& shape, Bytes dtype) {
    // The byte count, the rank and each dimension are written as single-byte integers, so they
    // must stay at 250 or below to be read back as themselves.
    Bytes b = {static_cast<std::uint8_t>(values.size())};
    b.insert(b.end(), values.begin(), values.end());
    b.push_back(static_cast<std::uint8_t>(shape.size()));
    b.insert(b.end(), shape.begin(), shape.end());
    // dtype is more than the tag when the tag is 14: the bytes of the quantization scheme then
    // follow it.
    b.insert(b.end(), dtype.begin(), dtype.end());
    return b;
}

// Copies the object as it lies in memory, so the result has the record's lowest-byte-first order
// on a little-endian host.
Bytes le_bytes(const void* p, std::size_t n) {
    Bytes b(n);
    std::memcpy(b.data(), p, n);
    return b;
}

// Callers name T explicitly because it sets the stored width: 0x3c00 as std::uint16_t becomes the
// two bytes 00 3c, whereas a plain int literal would take sizeof(int) bytes.
template <class T>
Bytes values_of(std::initializer_list<T> xs) {
    Bytes out;
    for (T x : xs) {
        Bytes e = le_bytes(&x, sizeof x);
        out.insert(out.end(), e.begin(), e.end());
    }
    return out;
}

// Goes by the byte count alone and ignores the shape, which lets a test see three floats under a
// {2, 2} shape. Copying with memcpy avoids reading raw bytes through a float pointer.
std::vector<float> floats_of(const TensorPayload& p) {
    std::vector<float> f(p.bytes->size() / 4);
    std::memcpy(f.data(), p.bytes->data(), f.size() * 4);
    return f;
}

TEST(RecordPayload, ShapeAndFloat32PassThroughUnchanged) {
    {
        // An empty shape is stored as a rank of 0 with no dimensions after it, and one value still
        // belongs to it.
        Bytes b = payload(values_of<float>({1.5f}), {}, {1});
        RecordReader r(b);
        auto p = read_float32_payload(r);
        ASSERT_TRUE(p.has_value());
        EXPECT_TRUE(p->shape.empty());
        EXPECT_EQ(r.left(), 0u);
    }
    {
        // Byte count and shape disagree: passed on as stored.
        Bytes b = payload(values_of<float>({1.0f, 2.0f, 3.0f}), {2, 2}, {1});
        RecordReader r(b);
        // Reading and converting are called separately here so that the buffer's address can be
        // noted between the two steps.
        auto p = read_tensor_payload(r);
        ASSERT_TRUE(p.has_value());
        // Has to be taken before the move below, which hands the buffer on and leaves p without
        // it.
        const std::byte* before = p->bytes->data();
        auto q = convert_payload_to_float32(std::move(*p));
        ASSERT_TRUE(q.has_value());
        EXPECT_EQ(q->bytes->data(), before); // no copy
        EXPECT_EQ(q->shape, (std::vector<std::uint64_t>{2, 2}));
        EXPECT_EQ(floats_of(*q), (std::vector<float>{1.0f, 2.0f, 3.0f}));
    }
}

// Tag 1 is covered by the test above; tags 0 and 2 to 13 follow here. Every result must be
// labelled Float32, also where the stored values already were 4-byte floats, as with tag 2.
TEST(RecordPayload, ConvertsEveryElementTypeToFloat32) {
    struct Case {
        Bytes values;
        std::uint8_t tag;
        std::vector<float> expected;
    };
    const float nearest_tenth = static_cast<float>(0.1);
    // Several values do not fit a float exactly and pin the rounding: 16777217 is 2^24 + 1,
    // halfway between two floats, and goes to the even one, 16777216; the largest 64-bit value
    // goes up to 2^64. For tag 3, 0x0001 is the smallest subnormal, 2^-24, and 0x7bff the largest
    // finite value, 65504. For tag 4 the stored bits are the upper half of a float: 0x3f80 becomes
    // 0x3f800000, which is 1.0.
    const std::vector<Case> cases = {
        {values_of<double>({0.1, -2.5}), 0, {nearest_tenth, -2.5f}},
        {values_of<float>({3.25f}), 2, {3.25f}},
        {values_of<std::uint16_t>({0x3c00, 0xc000, 0x0001, 0x7bff, 0x8000}),
         3,
         {1.0f, -2.0f, std::ldexp(1.0f, -24), 65504.0f, -0.0f}},
        {values_of<std::uint16_t>({0x3f80, 0xc0a0}), 4, {1.0f, -5.0f}},
        {values_of<std::int64_t>({-3, 9007199254740993}), 5, {-3.0f, 9007199254740992.0f}},
        {values_of<std::int32_t>({16777217, -7}), 6, {16777216.0f, -7.0f}},
        {values_of<std::int16_t>({-32768}), 7, {-32768.0f}},
        {values_of<std::int8_t>({-128, 127}), 8, {-128.0f, 127.0f}},
        {values_of<std::uint64_t>({~0ull}), 9, {18446744073709551616.0f}},
        {values_of<std::uint32_t>({4294967295u}), 10, {4294967296.0f}},
        {values_of<std::uint16_t>({65535}), 11, {65535.0f}},
        {values_of<std::uint8_t>({255, 0}), 12, {255.0f, 0.0f}},
        {values_of<std::uint8_t>({0, 1}), 13, {0.0f, 1.0f}},
    };
    for (const auto& c : cases) {
        Bytes b = payload(c.values, {static_cast<std::uint8_t>(c.expected.size())}, {c.tag});
        RecordReader r(b);
        auto p = read_float32_payload(r);
        ASSERT_TRUE(p.has_value()) << int(c.tag) << ": " << p.error().describe();
        EXPECT_EQ(p->dtype, ElementType::Float32);
        const auto got = floats_of(*p);
        ASSERT_EQ(got.size(), c.expected.size()) << int(c.tag);
        // Compares bits, not values, since -0.0f == 0.0f would hide a lost sign in the 0x8000
        // case.
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(std::bit_cast<std::uint32_t>(got[i]),
                      std::bit_cast<std::uint32_t>(c.expected[i]))
                << "tag " << int(c.tag) << " element " << i;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p->bytes->data()) % 16, 0u);
    }
    // Half-precision infinities and NaN keep their kind.
    Bytes b = payload(values_of<std::uint16_t>({0x7c00, 0xfc00, 0x7e00}), {3}, {3});
    RecordReader r(b);
    auto p = read_float32_payload(r);
    ASSERT_TRUE(p.has_value());
    auto f = floats_of(*p);
    EXPECT_TRUE(std::isinf(f[0]) && f[0] > 0);
    EXPECT_TRUE(std::isinf(f[1]) && f[1] < 0);
    // NaN equals nothing, itself included, so it needs isnan; its exact bits are left open.
    EXPECT_TRUE(std::isnan(f[2]));
}

// Unlike Float32, which passes through even when its size and shape disagree, these types have to
// be converted, so a partial element or a Bool other than 0 or 1 ends in a Message error.
TEST(RecordPayload, MalformedNonFloat32PayloadsAreRefused) {
    for (auto [values, tag] :
         std::vector<std::pair<Bytes, std::uint8_t>>{{{1, 2, 3}, 0},  // three bytes of a Float64
                                                     {{1}, 3},        // one byte of a Float16
                                                     {{0, 2}, 13}}) { // a Bool byte 2
        Bytes b = payload(values, {1}, {tag});
        RecordReader r(b);
        auto p = read_float32_payload(r);
        ASSERT_FALSE(p.has_value()) << int(tag);
        EXPECT_TRUE(p.error().is<RecordReadError::Message>());
    }
}

TEST(RecordPayload, ElementTypeAndSchemeBounds) {
    {
        // 14 is the last valid element type, so 15 is the first index out of range.
        Bytes b = payload({}, {0}, {15});
        RecordReader r(b);
        auto p = read_float32_payload(r);
        ASSERT_FALSE(p.has_value());
        ASSERT_TRUE(p.error().is<RecordReadError::Message>());
        const auto& text = p.error().as<RecordReadError::Message>().text;
        EXPECT_NE(text.find("invalid value: integer `15`, expected variant index 0 <= i < 15"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("backward"), std::string::npos) << text; // the format hint
    }
    {
        // Per-block scheme: value 0, param 0, store 0, level 1, five storage bytes, len, mode 0.
        Bytes b = payload({9, 8, 7, 6}, {1}, {14, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 0});
        RecordReader r(b);
        auto p = read_float32_payload(r);
        ASSERT_TRUE(p.has_value()) << p.error().describe();
        EXPECT_EQ(r.left(), 0u);
        EXPECT_EQ(p->dtype, ElementType::QuantizedFloat);
        ASSERT_TRUE(p->scheme.has_value());
        EXPECT_TRUE(p->scheme->level.per_block);
        EXPECT_EQ(p->scheme->level.storage, (std::array<std::uint8_t, 5>{2, 3, 4, 5, 6}));
        EXPECT_EQ(p->scheme->level.len, 7);
        EXPECT_EQ(p->bytes->size(), 4u); // not converted
    }
    struct Bound {
        Bytes dtype;
        const char* text;
    };
    // Each row goes one field deeper and gives the fields before it valid indices, mostly the
    // highest allowed, so that only the last byte can be at fault. In {14, 8, 4, 1, 2} the 8, 4
    // and 1 are the tops of their ranges and the level 2 is refused. In the last row two of five
    // storage bytes are there, yet 1 is missing, not 3, because they are read one at a time.
    for (const auto& c : std::vector<Bound>{
             {{14, 9}, "integer `9`, expected variant index 0 <= i < 9"},
             {{14, 8, 5}, "integer `5`, expected variant index 0 <= i < 5"},
             {{14, 8, 4, 2}, "integer `2`, expected variant index 0 <= i < 2"},
             {{14, 8, 4, 1, 2}, "integer `2`, expected variant index 0 <= i < 2"},
             {{14, 8, 4, 1, 0, 1}, "integer `1`, expected variant index 0 <= i < 1"},
             {{14, 0, 0, 0, 1, 1, 2}, "TruncatedInput { missing: 1 }"}, // storage cut short
         }) {
        // No values and a dimension of 0 keep the rest of the payload valid, which leaves the
        // scheme as the only cause of failure.
        Bytes b = payload({}, {0}, c.dtype);
        RecordReader r(b);
        auto p = read_float32_payload(r);
        ASSERT_FALSE(p.has_value()) << c.text;
        const auto& text = p.error().as<RecordReadError::Message>().text;
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
    }
}

// An error inside the payload comes out as a Message whose text contains the description of the
// original, so its kind can no longer be tested directly. An error in the id keeps its kind and
// fields.
TEST(RecordPayload, ErrorsInsideAPayloadAreRewrittenButIdErrorsAreNot) {
    {
        // The id claims 5 bytes and 2 are there, so 3 are missing.
        Bytes b = {5, 'a', 'b'}; // id cut short: not rewritten
        RecordReader r(b);
        auto e = read_param_entry(r);
        ASSERT_FALSE(e.has_value());
        EXPECT_TRUE(same_kind(e.error(), RecordReadError::TruncatedInput{3}));
    }
    {
        // The id "a" is complete; the payload then claims 9 bytes and has 2, which gives the 7 in
        // the text.
        Bytes b = {1, 'a', 9, 1, 2}; // payload bytes cut short: rewritten
        RecordReader r(b);
        auto e = read_param_entry(r);
        ASSERT_FALSE(e.has_value());
        ASSERT_TRUE(e.error().is<RecordReadError::Message>());
        EXPECT_NE(
            e.error().as<RecordReadError::Message>().text.find("TruncatedInput { missing: 7 }"),
            std::string::npos);
    }
}

// A whole parameter entry: id length, id, then a Float32 payload of shape {1}. entry("w", 1.0f)
// takes 10 bytes: 2 for the id, 5 for the counted value, 2 for the shape and 1 for the type.
Bytes entry(std::string id, float value) {
    Bytes b = {static_cast<std::uint8_t>(id.size())};
    b.insert(b.end(), id.begin(), id.end());
    Bytes p = payload(values_of<float>({value}), {1}, {1});
    b.insert(b.end(), p.begin(), p.end());
    return b;
}

// A layer is stored as its weight entry, an option byte, the bias entry if that byte is 1, and
// eight bytes of settings.
TEST(RecordConvLayer, BiasOptionAndSettings) {
    {
        Bytes b = entry("w", 1.0f);
        b.push_back(0);
        // Arbitrary settings from 0 up to 222, then 259, which wraps to 3: the reader must step
        // over them without judging their values.
        for (int i = 0; i < 8; ++i)
            b.push_back(static_cast<std::uint8_t>(i * 37));
        RecordReader r(b);
        auto l = read_conv_layer_record(r);
        ASSERT_TRUE(l.has_value());
        EXPECT_FALSE(l->bias.has_value());
        EXPECT_EQ(r.left(), 0u);
    }
    {
        Bytes b = entry("w", 1.0f);
        b.push_back(1);
        Bytes e = entry("b", 2.0f);
        b.insert(b.end(), e.begin(), e.end());
        b.resize(b.size() + 8, 0);
        // A byte beyond the layer; that it alone is left shows that exactly eight settings bytes
        // were taken after the bias.
        b.push_back(77);
        RecordReader r(b);
        auto l = read_conv_layer_record(r);
        ASSERT_TRUE(l.has_value());
        ASSERT_TRUE(l->bias.has_value());
        EXPECT_EQ(l->bias->id, "b");
        EXPECT_EQ(r.left(), 1u);
    }
    for (std::uint8_t tag : {2, 3, 255}) {
        Bytes b = entry("w", 1.0f);
        b.push_back(tag);
        b.resize(b.size() + 8, 0);
        RecordReader r(b);
        auto l = read_conv_layer_record(r);
        ASSERT_FALSE(l.has_value());
        // The error carries the byte found and then the lowest and highest tags allowed.
        EXPECT_TRUE(same_kind(l.error(), RecordReadError::BadOptionTag{tag, 0, 1}));
    }
    {
        Bytes b = entry("w", 1.0f); // no option byte left
        RecordReader r(b);
        auto l = read_conv_layer_record(r);
        ASSERT_FALSE(l.has_value());
        EXPECT_TRUE(same_kind(l.error(), RecordReadError::TruncatedInput{1}));
    }
    {
        // Settings at the end of input take what is there and never fail.
        Bytes b = entry("w", 1.0f);
        b.push_back(0);
        // Only one of the eight settings bytes is there.
        b.push_back(9);
        RecordReader r(b);
        EXPECT_TRUE(read_conv_layer_record(r).has_value());
        EXPECT_EQ(r.left(), 0u);
    }
}

TEST(RecordConstantItem, TakesOneByteWhenThere) {
    Bytes b = {200};
    RecordReader r(b);
    read_constant_item(r);
    EXPECT_EQ(r.left(), 0u);
    // At the end of input the call does nothing, so the count stays at 0 and no error arises.
    read_constant_item(r);
    EXPECT_EQ(r.left(), 0u);
}

// The second argument limits how many elements may be read. Five entries are present and three are
// allowed, so the fourth is refused because the count is used up and not because the bytes ran
// out.
TEST(RecordItem, ElementCountUsedUpIsAnInvalidLength) {
    Bytes b;
    for (int i = 0; i < 5; ++i) {
        Bytes e = entry("c", 0.0f);
        b.insert(b.end(), e.begin(), e.end());
    }
    RecordReader r(b);
    auto item = read_record_item(r, 3);
    ASSERT_FALSE(item.has_value());
    EXPECT_EQ(item.error().as<RecordReadError::Message>().text,
              "invalid length 3, expected struct ModelRecordItem with 221 elements");
}

TEST(RecordMetadata, InvalidUtf8FailsBeforeTheItem) {
    // Two good texts, "f32" and "i32", then a third of 2 bytes that is not valid UTF-8. Nothing
    // follows it, so going on to the next field would have given a truncation error instead.
    Bytes b = {3, 'f', '3', '2', 3, 'i', '3', '2', 2, 0xc3, 0x28};
    RecordReader r(b);
    auto env = read_record_envelope(r);
    ASSERT_FALSE(env.has_value());
    EXPECT_TRUE(same_kind(env.error(), RecordReadError::BadUtf8{0, 1}));
}

// The wording matters beyond logs: payload errors carry these descriptions inside their Message
// text, and the tests above search for them there.
TEST(RecordReadError, DescriptionsNameKindAndValues) {
    EXPECT_EQ(RecordReadError::truncated(990).describe(), "TruncatedInput { missing: 990 }");
    EXPECT_EQ((RecordReadError{RecordReadError::BadIntegerMarker{32, 253}}).describe(),
              "BadIntegerMarker { width: 32, marker: 253 (a 64-bit value) }");
    EXPECT_EQ((RecordReadError{RecordReadError::BadOptionTag{2, 0, 1}}).describe(),
              "BadOptionTag { found: 2, expected: 0..1 }");
    EXPECT_EQ((RecordReadError{RecordReadError::BadUtf8{4, std::nullopt}}).describe(),
              "BadUtf8 { valid_up_to: 4, error_len: None }");
    // Quotes inside the text come out escaped, so the description keeps a clear end.
    EXPECT_EQ(RecordReadError::message("a \"b\"").describe(), "Message(\"a \\\"b\\\"\")");
}

} // namespace
} // namespace vashtralen
