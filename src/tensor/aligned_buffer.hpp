// An owned, aligned block of bytes that tensors can adopt without copying.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace vashtralen {

class AlignedBuffer {
  public:
    static constexpr std::size_t kAlignment = 64;

    // size bytes, zero-filled.
    explicit AlignedBuffer(std::size_t size)
        : size_(size), data_(static_cast<std::byte*>(::operator new (
                           size == 0 ? kAlignment : size, std::align_val_t{kAlignment}))) {
        std::memset(data_, 0, size);
    }
    // size bytes left unset, for a caller that fills them right away (a record payload). Blocks of
    // 2 MiB and more are placed on huge pages, so filling them takes few page faults.
    struct Uninitialised {};
    AlignedBuffer(std::size_t size, Uninitialised) : size_(size) {
        if (size >= kHugePage) {
            const std::size_t rounded = (size + kHugePage - 1) / kHugePage * kHugePage;
            data_ = static_cast<std::byte*>(std::aligned_alloc(kHugePage, rounded));
            if (!data_) throw std::bad_alloc();
            huge_ = true;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
            ::madvise(data_, rounded, MADV_HUGEPAGE);
#endif
        } else {
            data_ = static_cast<std::byte*>(
                ::operator new (size == 0 ? kAlignment : size, std::align_val_t{kAlignment}));
        }
    }
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;
    ~AlignedBuffer() {
        if (huge_)
            std::free(data_);
        else
            ::operator delete (data_, std::align_val_t{kAlignment});
    }

    std::byte* data() noexcept {
        return data_;
    }
    const std::byte* data() const noexcept {
        return data_;
    }
    std::size_t size() const noexcept {
        return size_;
    }
    std::span<std::byte> bytes() noexcept {
        return {data_, size_};
    }
    std::span<const std::byte> bytes() const noexcept {
        return {data_, size_};
    }

  private:
    static constexpr std::size_t kHugePage = std::size_t{2} << 20;
    std::size_t size_;
    std::byte* data_;
    bool huge_ = false;
};

} // namespace vashtralen
