/*
 * Turns a RecordReadError into debug text by visiting its variant, with the branch for the held
 * kind chosen at compile time. The last branch takes every kind not named before it, so a new kind
 * without a text member fails to compile until it has its own branch.
 */
#include "core/src/record/record_read_error.hpp"

#include <type_traits>

namespace vashtralen {

namespace {

// Escapes quotes, backslashes and newlines, so a"b is shown as "a\"b". Other characters, control
// characters included, pass through unchanged.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out + "\"";
}

} // namespace

std::string RecordReadError::describe() const {
    return std::visit(
        [](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, TruncatedInput>) {
                return "TruncatedInput { missing: " + std::to_string(e.missing) + " }";
            } else if constexpr (std::is_same_v<T, BadIntegerMarker>) {
                // 253 is a valid marker in a 64-bit field, so read_var_int_of reports it only for
                // a 32-bit one.
                const char* what = e.marker == 253   ? "a 64-bit value"
                                   : e.marker == 254 ? "a 128-bit value"
                                                     : "reserved";
                return "BadIntegerMarker { width: " + std::to_string(e.width) +
                       ", marker: " + std::to_string(e.marker) + " (" + what + ") }";
            } else if constexpr (std::is_same_v<T, BadOptionTag>) {
                return "BadOptionTag { found: " + std::to_string(e.found) +
                       ", expected: " + std::to_string(e.min) + ".." + std::to_string(e.max) + " }";
            } else if constexpr (std::is_same_v<T, BadUtf8>) {
                // None means the text ended inside a sequence; a number is the length of the bad
                // part.
                return "BadUtf8 { valid_up_to: " + std::to_string(e.valid_up_to) + ", error_len: " +
                       (e.error_len ? "Some(" + std::to_string(*e.error_len) + ")"
                                    : std::string("None")) +
                       " }";
            } else {
                return "Message(" + quoted(e.text) + ")";
            }
        },
        kind);
}

} // namespace vashtralen
