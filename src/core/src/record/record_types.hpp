// The decoded building blocks of the parameter record: parameter entries, their payloads and
// the convolution layer records.
#pragma once

#include "tensor/aligned_buffer.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vashtralen {

enum class ElementType : std::uint8_t {
    Float64 = 0,
    Float32 = 1,
    RelaxedFloat32 = 2,
    Float16 = 3,
    BFloat16 = 4,
    Int64 = 5,
    Int32 = 6,
    Int16 = 7,
    Int8 = 8,
    UInt64 = 9,
    UInt32 = 10,
    UInt16 = 11,
    UInt8 = 12,
    Bool = 13,
    QuantizedFloat = 14,
};
inline constexpr std::uint32_t kElementTypeCount = 15;

struct QuantizationScheme {
    enum class Value : std::uint8_t { Q8F, E5M2, E4M3, Q4F, E2M1, Q2F, Q8S, Q4S, Q2S };
    enum class Param : std::uint8_t { F32, F16, BF16, UE8M0, UE4M3 };
    enum class Store : std::uint8_t { Native, U32 };
    enum class Mode : std::uint8_t { Symmetric };
    struct Level {
        bool per_block = false;
        // Only for per-block schemes: five block dimensions and how many are in use.
        std::array<std::uint8_t, 5> storage{};
        std::uint8_t len = 0;
        friend bool operator==(const Level&, const Level&) = default;
    };

    Value value = Value::Q8F;
    Param param = Param::F32;
    Store store = Store::Native;
    Level level;
    Mode mode = Mode::Symmetric;

    friend bool operator==(const QuantizationScheme&, const QuantizationScheme&) = default;
    std::string describe() const;
};

struct TensorPayload {
    // The element values, little-endian, row-major; start aligned to 16 bytes (at least).
    std::unique_ptr<AlignedBuffer> bytes;
    std::vector<std::uint64_t> shape;
    ElementType dtype = ElementType::Float32;
    std::optional<QuantizationScheme> scheme; // only for QuantizedFloat
};

struct ParamEntry {
    std::string id;
    TensorPayload tensor;
};

// A stored element that carries no value (settings, upsamplers, backend, device).
struct ConstantItem {};

struct ConvLayerRecord {
    ParamEntry weight;
    std::optional<ParamEntry> bias;
    // stride, kernel_size, dilation, groups and padding carry nothing.
};

// Shared with the conversion, which links no reader code.
inline const char* element_type_name(ElementType t) {
    static constexpr const char* kNames[] = {"Float64",  "Float32", "RelaxedFloat32", "Float16",
                                             "BFloat16", "Int64",   "Int32",          "Int16",
                                             "Int8",     "UInt64",  "UInt32",         "UInt16",
                                             "UInt8",    "Bool",    "QuantizedFloat"};
    const auto i = static_cast<std::size_t>(t);
    return i < std::size(kNames) ? kNames[i] : "?";
}

inline std::string QuantizationScheme::describe() const {
    static constexpr const char* kValues[] = {"Q8F", "E5M2", "E4M3", "Q4F", "E2M1",
                                              "Q2F", "Q8S",  "Q4S",  "Q2S"};
    static constexpr const char* kParams[] = {"F32", "F16", "BF16", "UE8M0", "UE4M3"};
    std::string s = "QuantizationScheme { value: ";
    s += kValues[static_cast<int>(value)];
    s += ", param: ";
    s += kParams[static_cast<int>(param)];
    s += store == Store::Native ? ", store: Native" : ", store: U32";
    if (level.per_block) {
        s += ", level: Block { storage: [";
        for (std::size_t i = 0; i < level.storage.size(); ++i) {
            if (i) s += ", ";
            s += std::to_string(level.storage[i]);
        }
        s += "], len: " + std::to_string(level.len) + " }";
    } else {
        s += ", level: Tensor";
    }
    s += ", mode: Symmetric }";
    return s;
}

} // namespace vashtralen
