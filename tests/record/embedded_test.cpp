// The embedded record as a whole: its layout, and how its readers treat cut, extended and altered
// copies of it. Small records of the same layout cover the exhaustive cases.
#include "core/src/model/decode_model_record.hpp"
#include "core/src/record/model_record_bytes.hpp"
#include "record_fixture.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <random>

namespace vashtralen {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Checks the embedded record against fixed offsets and counts, then feeds cut, extended and
// altered versions of it to the record reader. A small walker first steps through the bytes with
// the low-level readers and gathers facts, without building a model. The offsets it confirms are
// reused by the later tests as cut points and as places to overwrite. Tiny records with the same
// order of elements then allow loops over all cuts and byte values that would be too slow on the
// full size. Most tests end by looking at how many bytes the reader has left, which shows exactly
// where it stopped.
constexpr std::size_t kRecordSize = 236'629'633;
// Start of the first layer plus the length of its weight entry, so position 446,878. A weight of
// another size or shape in that layer moves it.
constexpr std::size_t kConv1BiasTag = 436'487 + 10'391;

std::span<const std::uint8_t> embedded() {
    return model_record_bytes();
}

bool is_truncation(const RecordReadError& e) {
    // A cut can surface in two forms: directly, or wrapped in a message whose text names it. Both
    // count, because which one appears depends on where the cut falls.
    if (e.is<RecordReadError::TruncatedInput>()) return true;
    return e.is<RecordReadError::Message>() &&
           e.as<RecordReadError::Message>().text.find("TruncatedInput") != std::string::npos;
}

// Walks the record with the readers and keeps the facts the layout table states.
struct Layout {
    // Offset at which each of the 221 elements begins, in stored order.
    std::vector<std::size_t> element_start;
    std::vector<std::size_t> metadata_lengths;
    std::array<int, 4> var_int_forms{}; // 1 byte, 251, 252, 253
    int entries = 0;
    // Sum of the shape products over the entries, so a count of stored numbers rather than bytes.
    std::uint64_t values = 0;
    std::vector<std::string> ids;
    // This flag and the next start true and can only be cleared, so one deviating entry anywhere
    // is remembered to the end.
    bool all_float32 = true;
    bool lengths_match_shapes = true;
    std::size_t end = 0;
};

// A single pass that adds to its layout as it goes, so walk may be called once per object. It uses
// the lengths found in the bytes as they are and needs a complete record; cut ones go through
// read_record_envelope instead.
class Walker {
  public:
    // The start is kept separately because the reader only knows its current position. The viewed
    // bytes must outlive the walker.
    explicit Walker(std::span<const std::uint8_t> bytes) : base_(bytes.data()), r_(bytes) {}

    Layout walk() {
        for (int i = 0; i < 5; ++i)
            layout_.metadata_lengths.push_back(text().size());
        // Five single parameters, 212 layers and four constant items make 221. The constants at
        // 126 and 143 split the layers into runs of 121, 16 and 75, and the last two follow the
        // final layer.
        for (int e = 0; e < 221; ++e) {
            // Recorded before the element is read, so a constant that takes no bytes shares its
            // offset with whatever follows.
            layout_.element_start.push_back(pos());
            if (e < 5)
                entry();
            else if (e == 126 || e == 143 || e >= 219)
                read_constant_item(r_);
            else
                layer();
        }
        layout_.end = pos();
        return layout_;
    }

  private:
    std::size_t pos() const { return static_cast<std::size_t>(r_.next() - base_); }
    // Peeks at the first byte to classify the integer, then lets the reader decode it. Below 251
    // the byte is itself the value and counts in slot 0; 251 goes to slot 1, 252 to slot 2 and 253
    // to slot 3.
    std::uint64_t var_int() {
        const std::uint8_t b = r_.peek();
        ++layout_.var_int_forms[b < 251 ? 0 : b - 250];
        return read_var_int(r_).value();
    }
    std::string text() {
        const std::uint64_t n = var_int();
        // Copied before the reader advances, since the source pointer is the reader's current
        // position.
        std::string s(reinterpret_cast<const char*>(r_.next()), n);
        r_.advance(n);
        return s;
    }
    // Follows the stored order: id, payload length, payload, number of dimensions, the dimensions,
    // element type. Each field has a variable length, so skipping or swapping one would misread
    // the rest of the record.
    void entry() {
        layout_.ids.push_back(text());
        ++layout_.entries;
        const std::uint64_t bytes = var_int();
        r_.advance(bytes);
        // Starting at 1 makes an entry without dimensions count as one value.
        std::uint64_t product = 1;
        // The number of dimensions is read once, in the loop's initialiser; the body then reads
        // one integer per dimension.
        for (std::uint64_t d = var_int(), i = 0; i < d; ++i)
            product *= var_int();
        if (var_int() != 1) layout_.all_float32 = false;
        // Four bytes per value, so the stored length must agree with the shape.
        if (bytes != 4 * product) layout_.lengths_match_shapes = false;
        layout_.values += product;
    }
    // A layer is a weight, one option byte, a bias if that byte is 1, and eight more bytes that
    // are skipped unread. In the final layer those eight bytes are the end of the record, which is
    // why the cut tests treat them apart.
    void layer() {
        entry();
        const std::uint8_t tag = r_.peek();
        r_.advance(1);
        if (tag == 1) entry();
        r_.advance(8);
    }

    const std::uint8_t* base_;
    RecordReader r_;
    Layout layout_;
};

TEST(EmbeddedRecord, LayoutAtAGlance) {
    // Asserted first, because the test later indexes the bytes at fixed positions.
    ASSERT_EQ(embedded().size(), kRecordSize);
    const Layout l = Walker(embedded()).walk();
    EXPECT_EQ(l.metadata_lengths, (std::vector<std::size_t>{3, 3, 92, 12, 21}));
    // The five texts have 131 bytes in all, and each length fits in one byte: 131 + 5 = 136.
    EXPECT_EQ(l.element_start[0], 136u);
    EXPECT_EQ(l.element_start[5], 436'487u);
    EXPECT_EQ(l.element_start[126], 132'564'323u);
    // One byte after the previous offset, so a constant item in the middle takes a single byte.
    EXPECT_EQ(l.element_start[127], 132'564'324u);
    EXPECT_EQ(l.element_start[143], 151'456'484u);
    EXPECT_EQ(l.element_start[144], 151'456'485u);
    EXPECT_EQ(l.element_start[218], 236'629'539u);
    // Both trailing constants begin where the bytes end and take none. The final layer fills the
    // 94 bytes before them: 85 for its weight, 1 for the option and 8 at the end.
    EXPECT_EQ(l.element_start[219], kRecordSize);
    EXPECT_EQ(l.end, kRecordSize);
    EXPECT_EQ(embedded()[132'564'323], 0);
    EXPECT_EQ(embedded()[151'456'484], 0);
    // 5 single parameters, 212 weights and 211 biases.
    EXPECT_EQ(l.entries, 428);
    EXPECT_EQ(l.values, 59'154'329u);
    EXPECT_TRUE(l.all_float32);
    EXPECT_TRUE(l.lengths_match_shapes);
    // The slots add up to 2,792. That is 5 text lengths, four integers for each of the 428
    // entries, and 1,075 dimensions: 848 for weights, 211 for biases and 16 for the single
    // parameters.
    EXPECT_EQ(l.var_int_forms, (std::array<int, 4>{2027, 570, 195, 0}));
    std::set<std::string> distinct;
    for (const auto& id : l.ids) {
        EXPECT_EQ(id.size(), 13u) << id;
        EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'v');
        })) << id;
        distinct.insert(id);
    }
    EXPECT_EQ(distinct.size(), 428u);
}

TEST(EmbeddedRecord, DecodesToTheNetworksValues) {
    RecordReader r(embedded());
    auto env = read_record_envelope(r);
    ASSERT_TRUE(env.has_value()) << env.error().describe();
    EXPECT_EQ(r.left(), 0u);
    const ModelRecordItem& item = env->item;
    // Copies the payload into floats. It divides the byte count by 4 and so relies on the payload
    // already being f32.
    auto floats = [](const ParamEntry& e) {
        std::vector<float> v(e.tensor.bytes->size() / 4);
        std::memcpy(v.data(), e.tensor.bytes->data(), v.size() * 4);
        return v;
    };
    const auto lt = floats(item.anchor_points_lt);
    const auto strides = floats(item.anchor_strides);
    EXPECT_EQ(lt, floats(item.anchor_points_rb));
    // Three grids follow one another: 128 * 128 + 64 * 64 + 32 * 32 = 21,504 anchors. All x values
    // are stored first and the y values after them, so y is read at n plus the index.
    const std::size_t n = 21504;
    struct Anchor {
        std::size_t index;
        float x, y, stride;
    };
    // The rows sit on the seams. Index 128 begins the second row of the first grid, so x falls
    // back to 0.5 and y rises to 1.5; at 16,384 and 20,480 a new grid starts with twice the
    // stride.
    for (const auto& a : std::vector<Anchor>{{0, 0.5f, 0.5f, 8},
                                             {1, 1.5f, 0.5f, 8},
                                             {128, 0.5f, 1.5f, 8},
                                             {16383, 127.5f, 127.5f, 8},
                                             {16384, 0.5f, 0.5f, 16},
                                             {20479, 63.5f, 63.5f, 16},
                                             {20480, 0.5f, 0.5f, 32},
                                             {21503, 31.5f, 31.5f, 32}}) {
        EXPECT_EQ(lt[a.index], a.x) << a.index;
        EXPECT_EQ(lt[n + a.index], a.y) << a.index;
        EXPECT_EQ(strides[a.index], a.stride) << a.index;
    }
    const auto& conv212 = item.conv[211];
    EXPECT_FALSE(conv212.bias.has_value());
    std::vector<float> bins(16);
    // The weight of the last layer is simply 0 to 15 and is compared exactly.
    std::iota(bins.begin(), bins.end(), 0.0f);
    EXPECT_EQ(floats(conv212.weight), bins);
    for (const ParamEntry* s : {&item.stage3_scale, &item.stage4_scale})
        for (float v : floats(*s))
            EXPECT_TRUE(v > 0.0f && v < 0.5f) << v;

    // Moves the item out of the envelope, so the references into it above must not be read after
    // this.
    ModelRecord<Cpu> record = convert_record_item<Cpu>(std::move(env->item), Device<Cpu>::cpu());
    EXPECT_EQ(record.stage3_scale.value().rank(), 4);
    EXPECT_EQ(record.anchor_points_lt.value().rank(), 3);
    EXPECT_EQ(record.anchor_strides.value().rank(), 2);
    int biases = 0;
    for (auto* layer : record.layers()) {
        EXPECT_EQ(layer->weight.value().rank(), 4);
        if (layer->bias) {
            ++biases;
            EXPECT_EQ(layer->bias->value().rank(), 1);
        }
    }
    EXPECT_EQ(biases, 211);
}

TEST(EmbeddedRecord, CutShortFailsExceptInTheLastEightBytes) {
    // The fixed cuts lie on and beside element borders, where an off-by-one would hide. The last
    // one, nine bytes short, is the longest cut that must still fail.
    std::vector<std::size_t> cuts = {0,           1,
                                     135,         136,
                                     137,         3'000,
                                     436'487,     kConv1BiasTag,
                                     132'564'323, 132'564'324,
                                     151'456'484, 151'456'485,
                                     236'629'539, kRecordSize - 9};
    // A fixed seed, so a failing position comes back on the next run. The modulus keeps the drawn
    // cuts at nine or more missing bytes.
    std::mt19937_64 rng(7);
    for (int i = 0; i < 12; ++i)
        cuts.push_back(rng() % (kRecordSize - 8));
    for (std::size_t cut : cuts) {
        RecordReader r(embedded().data(), cut);
        auto env = read_record_envelope(r);
        ASSERT_FALSE(env.has_value()) << cut;
        EXPECT_TRUE(is_truncation(env.error())) << cut << ": " << env.error().describe();
    }
    // Up to eight missing bytes are accepted, because the reader then runs out inside the constant
    // tail of the last layer. Its weight of 16 floats, 64 bytes, is already complete.
    for (std::size_t missing = 1; missing <= 8; ++missing) {
        RecordReader r(embedded().data(), kRecordSize - missing);
        auto env = read_record_envelope(r);
        ASSERT_TRUE(env.has_value()) << missing;
        EXPECT_EQ(r.left(), 0u);
        EXPECT_EQ(env->item.conv[211].weight.tensor.bytes->size(), 64u);
    }
    // decode_model_record makes a fault of it.
    auto msg = test::panic_message([] {
        // 5,000 bytes end within the five single parameters, which reach to offset 436,487.
        RecordBytes copy(embedded().begin(), embedded().begin() + 5'000);
        decode_model_record<Cpu>(std::move(copy), Device<Cpu>::cpu());
    });
    ASSERT_TRUE(msg);
    EXPECT_TRUE(msg->starts_with("called `Result::unwrap()` on an `Err` value: Message(")) << *msg;
    EXPECT_NE(msg->find("TruncatedInput"), std::string::npos) << *msg;
}

TEST(EmbeddedRecord, AlteredCopies) {
    // The embedded bytes are a read-only view, so altering them takes a full copy of about 237 MB.
    // One copy therefore serves both halves of the test.
    Bytes copy(embedded().begin(), embedded().end());
    // Appended bytes: the two trailing constant elements take the first two, the rest is left.
    copy.insert(copy.end(), {7, 8, 9});
    copy[132'564'323] = 255; // upsample1
    copy[151'456'484] = 77;  // upsample2
    {
        RecordReader r(copy);
        auto env = read_record_envelope(r);
        ASSERT_TRUE(env.has_value()) << env.error().describe();
        // Three bytes were appended and two are consumed.
        EXPECT_EQ(r.left(), 1u);
    }
    // A bias option byte of 2 stops the read right there.
    copy[kConv1BiasTag] = 2;
    // A fresh reader, as the first one has already moved on. The changes to the constant bytes are
    // still in place and do not disturb this read.
    RecordReader r(copy);
    auto env = read_record_envelope(r);
    ASSERT_FALSE(env.has_value());
    ASSERT_TRUE(env.error().is<RecordReadError::BadOptionTag>()) << env.error().describe();
    EXPECT_EQ(env.error().as<RecordReadError::BadOptionTag>().found, 2);
    // The option byte itself is consumed and nothing after it is.
    EXPECT_EQ(r.left(), copy.size() - kConv1BiasTag - 1);
}

// ---- the same layout with tiny tensors, exhaustively ----

TEST(TinyRecord, EveryCutBeforeTheLastEightBytesFails) {
    const test::TinyRecord rec = test::tiny_record_bytes();
    for (std::size_t cut = 0; cut < rec.bytes.size(); ++cut) {
        RecordReader r(rec.bytes.data(), cut);
        auto env = read_record_envelope(r);
        // Written as an addition, so no unsigned subtraction can wrap. With eight or fewer bytes
        // missing the read must succeed, as for the full record.
        if (cut + 8 < rec.bytes.size()) {
            ASSERT_FALSE(env.has_value()) << cut;
            EXPECT_TRUE(is_truncation(env.error())) << cut << ": " << env.error().describe();
        } else {
            ASSERT_TRUE(env.has_value()) << cut;
        }
    }
}

TEST(TinyRecord, ConstantElementsAcceptAnyByte) {
    test::TinyRecord rec = test::tiny_record_bytes();
    for (int element : {126, 143}) {
        for (int b = 0; b < 256; ++b) {
            Bytes bytes = rec.bytes;
            bytes[rec.element_start[static_cast<std::size_t>(element)]] =
                static_cast<std::uint8_t>(b);
            RecordReader r(bytes);
            auto env = read_record_envelope(r);
            ASSERT_TRUE(env.has_value()) << element << " " << b;
            EXPECT_EQ(r.left(), 0u);
            // conv122 is the element right after 126, so its id shows that the reader is still
            // aligned after whatever byte the constant held.
            EXPECT_EQ(env->item.conv[121].weight.id, test::tiny_id(5 + 2 * 121));
        }
    }
}

TEST(TinyRecord, BiasOptionByteTwoStopsAtThatLayer) {
    const test::TinyRecord rec = test::tiny_record_bytes();
    // Each weight entry is 25 bytes here (1 + 13 id, 1 + 4 values, 1 + 4 shape, 1 type).
    for (int k = 1; k <= kConvLayerCount; k += 13) {
        // Maps a layer number to its element index by adding the elements that precede it. Layer 1
        // is element 5 and layer 121 is 125; the constant at 126 makes layer 122 element 127, and
        // the one at 143 makes layer 138 element 144.
        const std::size_t element = static_cast<std::size_t>(k + (k <= 121 ? 4 : k <= 137 ? 5 : 6));
        const std::size_t tag = rec.element_start[element] + 25;
        Bytes bytes = rec.bytes;
        // A check on the computed offset: an option byte is 0 or 1 before it is altered.
        ASSERT_LE(bytes[tag], 1) << k;
        bytes[tag] = 2;
        RecordReader r(bytes);
        auto env = read_record_envelope(r);
        ASSERT_FALSE(env.has_value()) << k;
        ASSERT_TRUE(env.error().is<RecordReadError::BadOptionTag>()) << k;
        EXPECT_EQ(r.left(), bytes.size() - tag - 1) << k;
    }
}

TEST(TinyRecord, LargePayloadsOfOtherTypesAreConvertedFromTheirBytes) {
    // Element 0 as a Float64 payload large enough to be copied in the parallel pass.
    test::TinyRecord rec = test::tiny_record_bytes();
    // 20,000 doubles are 160,000 bytes, while the other entries of the tiny record hold one float
    // each.
    const std::size_t n = 20'000;
    std::vector<double> values(n);
    for (std::size_t i = 0; i < n; ++i)
        values[i] = 0.1 * static_cast<double>(i);
    Bytes entry;
    record_writer::RecordEncoder enc(entry);
    enc.text(test::tiny_id(0));
    enc.var_int(n * 8);
    const auto* raw = reinterpret_cast<const std::uint8_t*>(values.data());
    enc.raw({raw, n * 8});
    // The 4 is the number of dimensions and the three ones are the first of them. With n written
    // next, the shape is {1, 1, 1, 20000}.
    for (std::uint64_t d : {4, 1, 1, 1})
        enc.var_int(d);
    enc.var_int(n);
    enc.var_int(0); // Float64
    // Splices the new entry in place of element 0: the metadata before it, then the entry, then
    // all from element 1 on. The offsets in rec no longer fit the result.
    Bytes bytes(rec.bytes.begin(), rec.bytes.begin() + static_cast<long>(rec.element_start[0]));
    bytes.insert(bytes.end(), entry.begin(), entry.end());
    bytes.insert(bytes.end(), rec.bytes.begin() + static_cast<long>(rec.element_start[1]),
                 rec.bytes.end());
    RecordReader r(bytes);
    auto env = read_record_envelope(r);
    ASSERT_TRUE(env.has_value()) << env.error().describe();
    const auto& p = env->item.stage3_scale.tensor;
    // Four bytes per value instead of eight, so the reader has already narrowed the payload when
    // it returns.
    ASSERT_EQ(p.bytes->size(), n * 4);
    std::vector<float> got(n);
    std::memcpy(got.data(), p.bytes->data(), n * 4);
    // A step of 997 samples 21 values spread over the whole range, the last at index 19,940.
    for (std::size_t i = 0; i < n; i += 997)
        EXPECT_EQ(got[i], static_cast<float>(values[i])) << i;
}

TEST(TinyRecord, MetadataTextsChangeNothingButMustBeUtf8) {
    const test::TinyRecord plain = test::tiny_record_bytes();
    // A length of 300 no longer fits in one byte, an empty text has length 0, and the fourth text
    // mixes two-byte and four-byte characters. The entries after them move to other offsets but
    // must decode alike.
    const test::TinyRecord other = test::tiny_record_bytes(
        {"f64", "", std::string(300, 'x'), "v\xc3\xa9rsion \xf0\x9f\x98\x80", "half"});
    RecordReader a(plain.bytes), b(other.bytes);
    auto ea = read_record_envelope(a);
    auto eb = read_record_envelope(b);
    ASSERT_TRUE(ea && eb);
    EXPECT_EQ(eb->metadata.writer_format.size(), 300u);
    for (std::size_t k = 0; k < 212; ++k)
        EXPECT_EQ(ea->item.conv[k].weight.id, eb->item.conv[k].weight.id);

    // The byte e2 opens a three-byte character, but the text ends there. Only the w before it is
    // valid, hence valid_up_to of 1.
    const test::TinyRecord bad = test::tiny_record_bytes({"f32", "i32", "w\xe2", "v", "p"});
    RecordReader c(bad.bytes);
    auto ec = read_record_envelope(c);
    ASSERT_FALSE(ec.has_value());
    ASSERT_TRUE(ec.error().is<RecordReadError::BadUtf8>());
    EXPECT_EQ(ec.error().as<RecordReadError::BadUtf8>().valid_up_to, 1u);
}

} // namespace
} // namespace vashtralen
