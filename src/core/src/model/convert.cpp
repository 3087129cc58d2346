#include "core/src/model/convert.hpp"

#include <array>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/panic.hpp"
#include "core/src/record/payload_convert.hpp"

namespace vashtralen {

namespace {

struct Base32Failure {
    const char* kind;
    std::size_t position;
};

int base32hex_value(char32_t c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'v') return static_cast<int>(c - 'a') + 10;
    if (c >= 'A' && c <= 'V') return static_cast<int>(c - 'A') + 10;
    return -1;
}

// The text as code points (it is valid UTF-8: the reader checked it). A stray byte counts as one.
std::vector<char32_t> code_points(std::string_view s) {
    std::vector<char32_t> out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        const std::size_t n = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
        if (n == 1) {
            out.push_back(b);
        } else {
            out.push_back(0xfffd); // outside the alphabet either way
        }
        i += std::min(n, s.size() - i);
    }
    return out;
}

// Decodes base32hex; on success the bytes, most significant bit first.
std::variant<std::vector<std::uint8_t>, Base32Failure> decode_base32hex(std::string_view text) {
    const std::vector<char32_t> chars = code_points(text);
    const std::size_t len = chars.size();
    switch (len % 8) {
    case 0:
    case 2:
    case 4:
    case 5:
    case 7:
        break;
    default:
        return Base32Failure{"invalid length", len - 1};
    }
    for (std::size_t i = 0; i < len; ++i)
        if (base32hex_value(chars[i]) < 0) return Base32Failure{"invalid symbol", i};
    std::vector<std::uint8_t> bytes;
    bytes.reserve(len * 5 / 8);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char32_t c : chars) {
        acc = (acc << 5) | static_cast<std::uint32_t>(base32hex_value(c));
        bits += 5;
        if (bits >= 8) {
            bytes.push_back(static_cast<std::uint8_t>(acc >> (bits - 8)));
            bits -= 8;
        }
        acc &= (1u << bits) - 1;
    }
    if (bits > 0 && acc != 0) return Base32Failure{"non-zero trailing bits", len - 1};
    return bytes;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A UUID in its hyphenated form, optionally braced or with the "urn:uuid:" prefix.
std::optional<std::array<std::uint8_t, 16>> parse_uuid(std::string_view s) {
    if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
    else if (s.size() == 45 && s.starts_with("urn:uuid:")) s = s.substr(9);
    if (s.size() != 36) return std::nullopt;
    std::array<std::uint8_t, 16> out{};
    std::size_t k = 0;
    for (std::size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (s[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        const int hi = hex_value(s[i]);
        const int lo = hex_value(s[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[k++] = static_cast<std::uint8_t>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

// FNV-1a over the 128 bits: a fixed way to fold a UUID into an identifier.
std::uint64_t fold_uuid(const std::array<std::uint8_t, 16>& u) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::uint8_t b : u) {
        h ^= b;
        h *= 0x100000001b3ull;
    }
    return h;
}

std::string shape_list(const std::vector<std::uint64_t>& shape) {
    std::string s = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(shape[i]);
    }
    return s + "]";
}

} // namespace

ParameterId parse_parameter_id(std::string_view text) {
    auto decoded = decode_base32hex(text);
    if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&decoded)) {
        if (bytes->size() > 8)
            panic("range end index " + std::to_string(bytes->size()) +
                  " out of range for slice of length 8");
        std::uint64_t id = 0;
        for (std::size_t i = 0; i < bytes->size(); ++i)
            id |= static_cast<std::uint64_t>((*bytes)[i]) << (8 * i);
        return ParameterId(id);
    }
    if (auto uuid = parse_uuid(text)) return ParameterId(fold_uuid(*uuid));
    const auto& failure = std::get<Base32Failure>(decoded);
    panic(std::string("Invalid id. ") + failure.kind + " at " + std::to_string(failure.position));
}

std::string rank_error_report(int rank, const std::vector<std::uint64_t>& shape) {
    return "=== Tensor Operation Error ===\n"
           "  Operation: 'From Data'\n"
           "  Reason:\n"
           "    1. Given dimensions differ from the tensor rank. Tensor rank: '" +
           std::to_string(rank) + "', given dimensions: '" + shape_list(shape) + "'. \n";
}

template <class B, int Rank>
Parameter<B> convert_param_entry(ParamEntry entry, const Device<B>& device) {
    // The id text lives until the parameter exists, and is parsed before anything else.
    const ParameterId id = parse_parameter_id(entry.id);
    TensorPayload payload = std::move(entry.tensor);
    if (payload.dtype != ElementType::QuantizedFloat) {
        auto converted = convert_payload_to_float32(std::move(payload));
        if (!converted) panic(converted.error().describe());
        payload = std::move(*converted);
    }
    if (payload.shape.size() != static_cast<std::size_t>(Rank))
        panic(rank_error_report(Rank, payload.shape));
    if (payload.dtype == ElementType::QuantizedFloat)
        panic("Building a tensor from stored data is not implemented for " +
              (payload.scheme ? payload.scheme->describe() : std::string("this scheme")));

    Shape shape;
    shape.reserve(payload.shape.size());
    std::uint64_t numel = 1;
    for (std::uint64_t d : payload.shape) {
        if (d > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
            (d != 0 && numel > std::numeric_limits<std::uint64_t>::max() / 4 / d))
            panic("stored shape " + shape_list(payload.shape) + " is too large for a tensor");
        numel *= d;
        shape.push_back(static_cast<std::int64_t>(d));
    }
    // A payload shorter than its shape is refused rather than read past its end.
    if (payload.bytes->size() < numel * 4)
        panic("stored tensor of shape " + shape_list(payload.shape) + " needs " +
              std::to_string(numel * 4) + " bytes but its payload holds " +
              std::to_string(payload.bytes->size()));
    std::shared_ptr<const AlignedBuffer> storage(std::move(payload.bytes));
    Tensor<B> value = Tensor<B>::from_buffer(std::move(storage), 0, std::move(shape), device);
    return Parameter<B>(id, std::move(value));
}

template <class B>
ConvLayerParams<B> convert_conv_layer_record(ConvLayerRecord record, const Device<B>& device) {
    Parameter<B> weight = convert_param_entry<B, 4>(std::move(record.weight), device);
    if (!record.bias) return ConvLayerParams<B>{std::move(weight), std::nullopt};
    Parameter<B> bias = convert_param_entry<B, 1>(std::move(*record.bias), device);
    return ConvLayerParams<B>{std::move(weight), std::move(bias)};
}

namespace {

template <class B, std::size_t... Is>
ModelRecord<B> assemble(std::array<Parameter<B>*, 5> constants,
                        std::vector<ConvLayerParams<B>>& layers, std::index_sequence<Is...>) {
    return ModelRecord<B>{std::move(*constants[0]), std::move(*constants[1]),
                          std::move(*constants[2]), std::move(*constants[3]),
                          std::move(*constants[4]), std::move(layers[Is])...};
}

} // namespace

template <class B>
ModelRecord<B> convert_record_item(ModelRecordItem item, const Device<B>& device) {
    Parameter<B> stage3_scale = convert_param_entry<B, 4>(std::move(item.stage3_scale), device);
    Parameter<B> stage4_scale = convert_param_entry<B, 4>(std::move(item.stage4_scale), device);
    Parameter<B> lt = convert_param_entry<B, 3>(std::move(item.anchor_points_lt), device);
    Parameter<B> rb = convert_param_entry<B, 3>(std::move(item.anchor_points_rb), device);
    Parameter<B> strides = convert_param_entry<B, 2>(std::move(item.anchor_strides), device);
    std::vector<ConvLayerParams<B>> layers;
    layers.reserve(kRecordConvLayers);
    // conv1 .. conv212; the constant elements between them carry nothing.
    for (auto& layer : item.conv)
        layers.push_back(convert_conv_layer_record<B>(std::move(layer), device));
    return assemble<B>({&stage3_scale, &stage4_scale, &lt, &rb, &strides}, layers,
                       std::make_index_sequence<kRecordConvLayers>{});
}

template Parameter<Cpu> convert_param_entry<Cpu, 1>(ParamEntry, const Device<Cpu>&);
template Parameter<Cpu> convert_param_entry<Cpu, 2>(ParamEntry, const Device<Cpu>&);
template Parameter<Cpu> convert_param_entry<Cpu, 3>(ParamEntry, const Device<Cpu>&);
template Parameter<Cpu> convert_param_entry<Cpu, 4>(ParamEntry, const Device<Cpu>&);
template Parameter<Gpu> convert_param_entry<Gpu, 1>(ParamEntry, const Device<Gpu>&);
template Parameter<Gpu> convert_param_entry<Gpu, 2>(ParamEntry, const Device<Gpu>&);
template Parameter<Gpu> convert_param_entry<Gpu, 3>(ParamEntry, const Device<Gpu>&);
template Parameter<Gpu> convert_param_entry<Gpu, 4>(ParamEntry, const Device<Gpu>&);
template ConvLayerParams<Cpu> convert_conv_layer_record<Cpu>(ConvLayerRecord, const Device<Cpu>&);
template ConvLayerParams<Gpu> convert_conv_layer_record<Gpu>(ConvLayerRecord, const Device<Gpu>&);
template ModelRecord<Cpu> convert_record_item<Cpu>(ModelRecordItem, const Device<Cpu>&);
template ModelRecord<Gpu> convert_record_item<Gpu>(ModelRecordItem, const Device<Gpu>&);

} // namespace vashtralen
