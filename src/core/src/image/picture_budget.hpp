// Memory for the pictures of decodes that run side by side.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

namespace vashtralen {

// A byte budget for the picture buffers (see pixel_buffer) that threads make while each is inside
// a Scope. Before each buffer, the thread waits until it fits beside what the other scopes hold;
// the scope with the lowest ticket never waits, so the oldest decode always goes on and none
// deadlocks. A scope gives back what it reserved when it ends.
class PictureBudget {
  public:
    explicit PictureBudget(std::uint64_t bytes) : limit_(bytes) {}
    PictureBudget(const PictureBudget&) = delete;
    PictureBudget& operator=(const PictureBudget&) = delete;

    // Bytes reserved by the scopes now.
    std::uint64_t held() const;

    // The calling thread's picture buffers count against `budget` while this lives.
    class Scope {
      public:
        Scope(PictureBudget& budget, std::uint64_t ticket);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

      private:
        friend class PictureBudget;
        PictureBudget& budget_;
        std::uint64_t ticket_;
        std::uint64_t held_ = 0;
        Scope* outer_;
    };

    // Waits until `bytes` fit in the calling thread's budget, if it is inside a scope, and
    // counts them there; returns at once otherwise.
    static void reserve(std::uint64_t bytes);

  private:
    const std::uint64_t limit_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t held_ = 0;
    std::multiset<std::uint64_t> tickets_;
};

} // namespace vashtralen
