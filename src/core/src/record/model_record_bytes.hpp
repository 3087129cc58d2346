// The parameter record compiled into the program, and the private copies a load decodes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <utility>
#include <vector>

namespace vashtralen {

// One read-only array holding exactly one record envelope; never written.
extern const std::uint8_t MODEL_RECORD_BYTES[] asm("vashtralen_model_record_bytes");
extern const std::uint64_t MODEL_RECORD_SIZE asm("vashtralen_model_record_size");

inline std::span<const std::uint8_t> model_record_bytes() {
    return {MODEL_RECORD_BYTES, static_cast<std::size_t>(MODEL_RECORD_SIZE)};
}

namespace record_detail {
void* allocate_bytes(std::size_t n);
void release_bytes(void* p, std::size_t n) noexcept;
} // namespace record_detail

// Storage of a private record copy: a large block sits on huge pages (a fresh block of 237 MB
// would otherwise fault in 4 KiB at a time), and resizing leaves the bytes unset, since they
// are written right after.
template <class T>
struct RecordBytesAllocator {
    using value_type = T;
    RecordBytesAllocator() = default;
    template <class U>
    RecordBytesAllocator(const RecordBytesAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        return static_cast<T*>(record_detail::allocate_bytes(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept {
        record_detail::release_bytes(p, n * sizeof(T));
    }
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(args)...);
    }
    template <class U>
    friend bool operator==(const RecordBytesAllocator&, const RecordBytesAllocator<U>&) {
        return true;
    }
};

// A growable byte array holding a copy of a record.
using RecordBytes = std::vector<std::uint8_t, RecordBytesAllocator<std::uint8_t>>;

// A private copy of the embedded record, for one load to decode and release. The embedded pages
// are let go of afterwards: they are read-only and come back from the program file if needed.
RecordBytes copy_model_record_bytes();

} // namespace vashtralen
