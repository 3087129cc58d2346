// The parameter record compiled into the program.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vashtralen {

// One read-only array holding exactly one record envelope; never written.
extern const std::uint8_t MODEL_RECORD_BYTES[] asm("vashtralen_model_record_bytes");
extern const std::uint64_t MODEL_RECORD_SIZE asm("vashtralen_model_record_size");

inline std::span<const std::uint8_t> model_record_bytes() {
    return {MODEL_RECORD_BYTES, static_cast<std::size_t>(MODEL_RECORD_SIZE)};
}

// A private copy of the embedded record, for one load to decode and release. The embedded pages
// are let go of afterwards: they are read-only and come back from the program file if needed.
std::vector<std::uint8_t> copy_model_record_bytes();

} // namespace vashtralen
