/*
 * Reads and raises the soft limit on open descriptors with getrlimit and setrlimit; on Windows the
 * raise does nothing and the limit reads as the largest 64-bit value.
 */
#include "base/open_files.hpp"

#include <limits>
#if !defined(_WIN32)
#include <sys/resource.h>
#endif

namespace vashtralen {

#if defined(_WIN32)
// Handles are not counted against a small per-process limit there.
void raise_open_file_limit() {}

std::uint64_t open_file_limit() {
    return std::numeric_limits<std::uint64_t>::max();
}
#else
void raise_open_file_limit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

std::uint64_t open_file_limit() {
    struct rlimit limit {};
    // A failed query is reported like RLIM_INFINITY, as no limit.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(limit.rlim_cur);
}
#endif

} // namespace vashtralen
