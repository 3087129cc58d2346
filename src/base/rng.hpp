// The per-thread random generator, seeded from the operating system.
#pragma once

#include <cstdint>
#include <random>

namespace vashtralen {

std::mt19937_64& thread_rng();

// One byte from this thread's generator.
std::uint8_t random_byte();

// Uniform in [0, n); n >= 1.
std::uint64_t random_below(std::uint64_t n);

} // namespace vashtralen
