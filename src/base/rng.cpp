/*
 * Gives each thread its own Mersenne Twister, seeded on first use, so the helpers draw from it
 * without a lock.
 */
#include "base/rng.hpp"

namespace vashtralen {

std::mt19937_64& thread_rng() {
    thread_local std::mt19937_64 rng = [] {
        std::random_device os;
        std::seed_seq seed{os(), os(), os(), os(), os(), os(), os(), os()};
        return std::mt19937_64(seed);
    }();
    return rng;
}

std::uint8_t random_byte() {
    return static_cast<std::uint8_t>(thread_rng()() >> 56);
}

std::uint64_t random_below(std::uint64_t n) {
    // The upper bound is inclusive, hence n - 1; n = 1 always gives 0.
    return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(thread_rng());
}

} // namespace vashtralen
