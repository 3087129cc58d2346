// The element-type step of a stored payload: every payload that is not QuantizedFloat becomes
// Float32. Header-only: the record readers and the conversion into tensors both use it.
#pragma once

#include "core/src/record/record_read_error.hpp"
#include "core/src/record/record_types.hpp"

#include <bit>
#include <cstring>
#include <expected>
#include <memory>
#include <string>
#include <type_traits>

namespace vashtralen {

namespace payload_detail {

// Bytes per element of the plain element types.
inline std::size_t element_size(ElementType t) {
    // The value-returning cases must agree with the load_le type that convert_payload_to_float32
    // uses for the same tag, because that function steps through the source by this size.
    switch (t) {
    case ElementType::Float64:
    case ElementType::Int64:
    case ElementType::UInt64:
        return 8;
    case ElementType::Float32:
    case ElementType::RelaxedFloat32:
    case ElementType::Int32:
    case ElementType::UInt32:
        return 4;
    case ElementType::Float16:
    case ElementType::BFloat16:
    case ElementType::Int16:
    case ElementType::UInt16:
        return 2;
    case ElementType::Int8:
    case ElementType::UInt8:
    case ElementType::Bool:
        return 1;
    case ElementType::QuantizedFloat:
        break;
    }
    // Of the listed types only QuantizedFloat gets here. convert_payload_to_float32 returns such
    // payloads before it asks for a size, so it does not divide by this zero.
    return 0;
}

// Widens a binary16 value by moving its bit fields, with no rounding, since binary32 has room for
// each exponent and mantissa. For example 0x3c00 has exponent 15, which becomes 127, and gives
// 1.0.
inline float half_to_float(std::uint16_t h) {
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    const std::uint32_t exp = (h >> 10) & 0x1fu;
    std::uint32_t mant = h & 0x3ffu;
    std::uint32_t bits;
    if (exp == 0x1f) {
        // An all-ones exponent stays all ones: a zero mantissa gives infinity, any other a NaN
        // that keeps its mantissa bits at the top.
        bits = sign | 0x7f800000u | (mant << 13);
    } else if (exp != 0) {
        // 112 is the difference of the exponent biases, 127 - 15. For 0xc000 the exponent 16
        // becomes 128 and the result is -2.0.
        bits = sign | ((exp + 112) << 23) | (mant << 13);
    } else if (mant == 0) {
        // The sign is kept, so 0x8000 becomes -0.0.
        bits = sign;
    } else {
        // Subnormal: normalise; every binary16 subnormal is a binary32 normal.
        int e = 113;
        // Shifts until the leading one reaches bit 10, lowering the exponent once per shift. The
        // loop ends because mant is not zero here. For 0x0001 it takes ten shifts, e falls from
        // 113 to 103, and the result is 2^-24.
        while ((mant & 0x400u) == 0) {
            mant <<= 1;
            --e;
        }
        // The mask drops the leading one, which a normal binary32 implies and does not store.
        bits = sign | (static_cast<std::uint32_t>(e) << 23) | ((mant & 0x3ffu) << 13);
    }
    return std::bit_cast<float>(bits);
}

// Reads a little-endian value through an unsigned integer of the same size. memcpy lets p have any
// alignment, which matters as elements are addressed by byte offset.
template <class T>
inline T load_le(const std::byte* p) {
    using U = std::conditional_t<
        sizeof(T) == 8, std::uint64_t,
        std::conditional_t<sizeof(T) == 4, std::uint32_t,
                           std::conditional_t<sizeof(T) == 2, std::uint16_t, std::uint8_t>>>;
    U u;
    std::memcpy(&u, p, sizeof(U));
    if constexpr (std::endian::native == std::endian::big) u = std::byteswap(u);
    return std::bit_cast<T>(u);
}

} // namespace payload_detail

// Float32 and QuantizedFloat payloads come back unchanged (same buffer); RelaxedFloat32 is
// retagged; every other type is converted value by value into a new buffer. A payload whose
// bytes are not whole elements, or a Bool byte other than 0 or 1, is refused.
inline RecordResult<TensorPayload> convert_payload_to_float32(TensorPayload p) {
    switch (p.dtype) {
    case ElementType::QuantizedFloat:
    case ElementType::Float32:
        return p;
    // Only the tag changes, so this works on a payload whose bytes are still waiting in a deferred
    // copy.
    case ElementType::RelaxedFloat32:
        p.dtype = ElementType::Float32;
        return p;
    default:
        break;
    }
    const std::size_t size = payload_detail::element_size(p.dtype);
    const std::size_t total = p.bytes->size();
    if (total % size != 0)
        return std::unexpected(RecordReadError::message(
            "a " + std::string(element_type_name(p.dtype)) + " payload of " +
            std::to_string(total) + " bytes does not hold a whole number of elements"));
    // Six bytes of Float16, for example, give n = 3 and an output of 12 bytes.
    const std::size_t n = total / size;
    auto out = std::make_unique<AlignedBuffer>(n * 4);
    const std::byte* src = p.bytes->data();
    std::byte* dst = out->data();
    for (std::size_t i = 0; i < n; ++i) {
        const std::byte* e = src + i * size;
        float f = 0.0f;
        switch (p.dtype) {
        case ElementType::Float64:
            f = static_cast<float>(payload_detail::load_le<double>(e));
            break;
        case ElementType::Float16:
            f = payload_detail::half_to_float(payload_detail::load_le<std::uint16_t>(e));
            break;
        case ElementType::BFloat16:
            // A BFloat16 is the upper half of a binary32, so the shift alone converts it: 0x3f80
            // becomes 0x3f800000, which is 1.0.
            f = std::bit_cast<float>(
                static_cast<std::uint32_t>(payload_detail::load_le<std::uint16_t>(e)) << 16);
            break;
        case ElementType::Int64:
            // A float holds 24 significant bits, so larger integers may be rounded: 16777217
            // becomes 16777216. The same goes for the other 64-bit and 32-bit integer types.
            f = static_cast<float>(payload_detail::load_le<std::int64_t>(e));
            break;
        case ElementType::Int32:
            f = static_cast<float>(payload_detail::load_le<std::int32_t>(e));
            break;
        case ElementType::Int16:
            f = static_cast<float>(payload_detail::load_le<std::int16_t>(e));
            break;
        case ElementType::Int8:
            f = static_cast<float>(payload_detail::load_le<std::int8_t>(e));
            break;
        case ElementType::UInt64:
            f = static_cast<float>(payload_detail::load_le<std::uint64_t>(e));
            break;
        case ElementType::UInt32:
            f = static_cast<float>(payload_detail::load_le<std::uint32_t>(e));
            break;
        case ElementType::UInt16:
            f = static_cast<float>(payload_detail::load_le<std::uint16_t>(e));
            break;
        case ElementType::UInt8:
            f = static_cast<float>(payload_detail::load_le<std::uint8_t>(e));
            break;
        case ElementType::Bool: {
            const auto b = payload_detail::load_le<std::uint8_t>(e);
            if (b > 1)
                return std::unexpected(RecordReadError::message(
                    "a Bool payload holds the byte " + std::to_string(b) + " at element " +
                    std::to_string(i) + "; only 0 and 1 are booleans"));
            f = b ? 1.0f : 0.0f;
            break;
        }
        default:
            break;
        }
        // The output is stored little-endian on every host, the same byte order the source is read
        // in.
        std::uint32_t bits = std::bit_cast<std::uint32_t>(f);
        if constexpr (std::endian::native == std::endian::big) bits = std::byteswap(bits);
        std::memcpy(dst + i * 4, &bits, 4);
    }
    // The old buffer is replaced only after the loop, since src points into it.
    p.bytes = std::move(out);
    p.dtype = ElementType::Float32;
    return p;
}

} // namespace vashtralen
