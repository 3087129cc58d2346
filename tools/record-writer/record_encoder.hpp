// Writes the parameter record's encoding: the exact byte form the program's readers take.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vashtralen::record_writer {

// One parameter as stored: identifier text, row-major f32 values and the shape.
struct EntryView {
    std::string_view id;
    std::span<const float> values;
    std::span<const std::uint64_t> shape;
};

class RecordEncoder {
  public:
    explicit RecordEncoder(std::vector<std::uint8_t>& out) : out_(out) {}

    // Shortest form: one byte below 251, else 251 + 2, 252 + 4 or 253 + 8 bytes.
    void var_int(std::uint64_t v);
    void byte(std::uint8_t b) { out_.push_back(b); }
    void raw(std::span<const std::uint8_t> bytes);
    void text(std::string_view s);
    // id text, value bytes, shape, element type Float32.
    void param_entry(const EntryView& e);
    // weight, bias option byte (and entry), then the eight empty setting bytes.
    void conv_layer(const EntryView& weight, const std::optional<EntryView>& bias);
    // An element that carries no value: one byte 0.
    void constant_item() { out_.push_back(0); }

  private:
    std::vector<std::uint8_t>& out_;
};

// 13 characters of lower-case base32hex: the identifier's eight bytes, least significant first.
std::string parameter_id_text(std::uint64_t id);

// Metadata texts of records written by this tool (3, 3, 92, 12 and 21 bytes).
struct WriterMetadata {
    static constexpr std::string_view kFloatType = "f32";
    static constexpr std::string_view kIntType = "i32";
    static constexpr std::string_view kWriterFormat =
        "vashtralen-record-writer 1: named parameter record, little-endian, VarInt counts, f32 "
        "values";
    static constexpr std::string_view kWriterVersion = "0.8.0-writer";
    static constexpr std::string_view kPrecision = "FullPrecisionSettings";
};

} // namespace vashtralen::record_writer
