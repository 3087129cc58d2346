// An owned, aligned block of bytes that tensors can adopt without copying.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>

namespace vashtralen {

class AlignedBuffer {
  public:
    static constexpr std::size_t alignment = 64;

    // size bytes, zero-filled.
    explicit AlignedBuffer(std::size_t size)
        : size_(size), data_(static_cast<std::byte*>(
                           ::operator new(size == 0 ? alignment : size, std::align_val_t{alignment}))) {
        std::memset(data_, 0, size);
    }
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;
    ~AlignedBuffer() { ::operator delete(data_, std::align_val_t{alignment}); }

    std::byte* data() noexcept { return data_; }
    const std::byte* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    std::span<std::byte> bytes() noexcept { return {data_, size_}; }
    std::span<const std::byte> bytes() const noexcept { return {data_, size_}; }

  private:
    std::size_t size_;
    std::byte* data_;
};

} // namespace vashtralen
