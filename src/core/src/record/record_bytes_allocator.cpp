/*
 * Serves blocks under 2 MiB from operator new and larger ones from aligned_alloc with a huge-page
 * hint.
 */
#include "core/src/record/model_record_bytes.hpp"

#include <cstdlib>
#include <new>
#include <sys/mman.h>

namespace vashtralen {

namespace record_detail {

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
std::size_t rounded(std::size_t n) {
    return (n + kHugePage - 1) / kHugePage * kHugePage;
}
} // namespace

void* allocate_bytes(std::size_t n) {
    if (n < kHugePage) return ::operator new(n == 0 ? 1 : n);
    // aligned_alloc gets a multiple of the alignment, so 3 MiB becomes 4 MiB.
    void* p = std::aligned_alloc(kHugePage, rounded(n));
    if (!p) throw std::bad_alloc();
    ::madvise(p, rounded(n), MADV_HUGEPAGE);
    return p;
}

void release_bytes(void* p, std::size_t n) noexcept {
    // The size picks the deallocator, so n must be the value given to allocate_bytes.
    if (n < kHugePage)
        ::operator delete(p);
    else
        std::free(p);
}

} // namespace record_detail

} // namespace vashtralen
