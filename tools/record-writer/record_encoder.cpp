/*
 * Appends record fields as bytes to a vector that the caller owns, and turns 64-bit identifiers
 * into text. Larger pieces are built from smaller ones: a convolution layer from parameter
 * entries, an entry from text, counts and raw values. Nothing separates or names the fields, so
 * the order of calls alone defines the layout.
 */
#include "record_encoder.hpp"

#include <bit>
#include <cstring>

namespace vashtralen::record_writer {

// 250 becomes one byte, 251 becomes 251 251 0, and 300 (0x012c) becomes 251 44 1.
void RecordEncoder::var_int(std::uint64_t v) {
    auto le = [this](std::uint64_t x, int n) {
        for (int i = 0; i < n; ++i)
            out_.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
    };
    if (v < 251) {
        out_.push_back(static_cast<std::uint8_t>(v));
    } else if (v <= 0xffffu) {
        out_.push_back(251);
        le(v, 2);
    } else if (v <= 0xffffffffu) {
        out_.push_back(252);
        le(v, 4);
    } else {
        out_.push_back(253);
        le(v, 8);
    }
}

void RecordEncoder::raw(std::span<const std::uint8_t> bytes) {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
}

void RecordEncoder::text(std::string_view s) {
    var_int(s.size());
    raw({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

void RecordEncoder::param_entry(const EntryView& e) {
    text(e.id);
    const std::size_t n = e.values.size() * 4;
    var_int(n);
    // An offset, not a pointer, because the resize may move the buffer.
    const std::size_t at = out_.size();
    out_.resize(at + n);
    if constexpr (std::endian::native == std::endian::little) {
        // An empty span may have a null data pointer, which memcpy must not be given even for zero
        // bytes.
        if (n) std::memcpy(out_.data() + at, e.values.data(), n);
    } else {
        for (std::size_t i = 0; i < e.values.size(); ++i) {
            const auto bits = std::byteswap(std::bit_cast<std::uint32_t>(e.values[i]));
            std::memcpy(out_.data() + at + 4 * i, &bits, 4);
        }
    }
    var_int(e.shape.size());
    for (auto d : e.shape)
        var_int(d);
    var_int(1); // Float32
}

void RecordEncoder::conv_layer(const EntryView& weight, const std::optional<EntryView>& bias) {
    param_entry(weight);
    if (bias) {
        byte(1);
        param_entry(*bias);
    } else {
        byte(0);
    }
    // stride, kernel_size, dilation (two each), groups, padding: values come from the network.
    for (int i = 0; i < 8; ++i)
        constant_item();
}

std::string parameter_id_text(std::uint64_t id) {
    static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuv";
    // 64 bits, most significant bit of the first byte first, then one zero bit of padding.
    std::uint8_t bytes[8];
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<std::uint8_t>(id >> (8 * i));
    std::string s;
    unsigned acc = 0;
    int bits = 0;
    for (std::uint8_t b : bytes) {
        // Old bits are left in acc; the mask by 31 drops them on output.
        acc = (acc << 8) | b;
        bits += 8;
        while (bits >= 5) {
            s += kAlphabet[(acc >> (bits - 5)) & 31u];
            bits -= 5;
        }
    }
    // 64 bits make twelve groups of five with 4 left over, hence a thirteenth character; id 1
    // gives "0400000000000".
    if (bits > 0) s += kAlphabet[(acc << (5 - bits)) & 31u];
    return s;
}

} // namespace vashtralen::record_writer
