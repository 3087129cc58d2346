#include "core/src/record/model_record_bytes.hpp"

#include <algorithm>
#include <cstring>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace vashtralen {

namespace {

// madvise over the whole pages inside [p, p + n).
void advise_inner(const void* p, std::size_t n, int advice) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
    const std::uintptr_t last = (begin + n) & ~(page - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, advice);
}

// memcpy in a few threads: the page faults of a fresh destination are the larger part of it.
void copy_in_parallel(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
    const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
    if (threads == 1 || n < (std::size_t{64} << 20)) {
        std::memcpy(dst, src, n);
        return;
    }
    const std::size_t chunk = (n / threads + 4095) & ~std::size_t{4095};
    std::vector<std::thread> workers;
    for (std::size_t begin = chunk; begin < n; begin += chunk)
        workers.emplace_back(
            [=] { std::memcpy(dst + begin, src + begin, std::min(chunk, n - begin)); });
    std::memcpy(dst, src, std::min(chunk, n));
    for (auto& w : workers)
        w.join();
}

} // namespace

RecordBytes copy_model_record_bytes() {
    const auto bytes = model_record_bytes();
    RecordBytes copy(bytes.size());
    // Map the source's pages in one go rather than fault by fault (ignored where unsupported).
    advise_inner(bytes.data(), bytes.size(), MADV_POPULATE_READ);
    copy_in_parallel(copy.data(), bytes.data(), bytes.size());
    // The copy is all a load needs; dropping the mapped pages keeps a load's peak memory at the
    // copy and the decoded values instead of three times the record.
    advise_inner(bytes.data(), bytes.size(), MADV_DONTNEED);
    return copy;
}

} // namespace vashtralen
