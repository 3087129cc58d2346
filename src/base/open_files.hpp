// How many files this process may hold open at once.
#pragma once

#include <cstdint>

namespace vashtralen {

// Raises the soft limit on open descriptors to the hard limit, so that a run is held back by what
// the system allows rather than by a shell's cautious default. Failure changes nothing.
void raise_open_file_limit();

// The soft limit on open descriptors; a very large number when there is none.
std::uint64_t open_file_limit();

} // namespace vashtralen
