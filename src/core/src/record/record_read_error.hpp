// The error of every reader of the parameter record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

namespace vashtralen {

struct RecordReadError {
    // Fewer bytes left than the item being read needs.
    struct TruncatedInput {
        std::uint64_t missing = 0;
    };
    // A VarInt marker that this field cannot carry (254, 255; 253 in a 32-bit field).
    struct BadIntegerMarker {
        unsigned width = 64;
        std::uint8_t marker = 0;
    };
    // An option byte other than 0 (absent) or 1 (present).
    struct BadOptionTag {
        std::uint8_t found = 0;
        std::uint8_t min = 0;
        std::uint8_t max = 1;
    };
    // A text that is not UTF-8. error_len is empty when the text ends inside a sequence.
    struct BadUtf8 {
        std::size_t valid_up_to = 0;
        std::optional<std::size_t> error_len;
    };
    struct Message {
        std::string text;
    };

    using Kind = std::variant<TruncatedInput, BadIntegerMarker, BadOptionTag, BadUtf8, Message>;
    Kind kind;

    template <class T>
    bool is() const noexcept {
        return std::holds_alternative<T>(kind);
    }
    template <class T>
    const T& as() const {
        return std::get<T>(kind);
    }

    static RecordReadError truncated(std::uint64_t missing) { return {TruncatedInput{missing}}; }
    static RecordReadError message(std::string text) { return {Message{std::move(text)}}; }

    // Debug description: the kind and the values it carries.
    std::string describe() const;
};

template <class T>
using RecordResult = std::expected<T, RecordReadError>;

} // namespace vashtralen
