#include "core/src/record/model_record_bytes.hpp"

#include <sys/mman.h>
#include <unistd.h>

namespace vashtralen {

std::vector<std::uint8_t> copy_model_record_bytes() {
    const auto bytes = model_record_bytes();
    std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
    // The copy is all a load needs; dropping the mapped pages keeps a load's peak memory at the
    // copy and the decoded values instead of three times the record.
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    auto first = (reinterpret_cast<std::uintptr_t>(bytes.data()) + page - 1) & ~(page - 1);
    auto last = (reinterpret_cast<std::uintptr_t>(bytes.data()) + bytes.size()) & ~(page - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
    return copy;
}

} // namespace vashtralen
