// The CPU runtime as callers of the tensor library see it: how many threads the processor
// backend's operations take from the calling thread. (The GPU counterpart is gpu_runtime.hpp.)
#pragma once

#include <cstddef>

namespace vashtralen {

// Threads the processor backend's operations use when started from the calling thread: all cores
// (or OMP_NUM_THREADS) unless a ProcessorThreadLimit on this thread says otherwise.
int processor_threads();
// Each of `passes` passes run side by side gets an equal share of those threads, at least one.
int processor_thread_share(std::size_t passes);

// Limits the processor backend's operations started from the calling thread to `threads` (at
// least 1) for the object's lifetime, so that passes running side by side share the cores
// instead of each spreading over all of them. Scopes nest; other threads are not affected.
class ProcessorThreadLimit {
  public:
    explicit ProcessorThreadLimit(int threads);
    ~ProcessorThreadLimit();
    ProcessorThreadLimit(const ProcessorThreadLimit&) = delete;
    ProcessorThreadLimit& operator=(const ProcessorThreadLimit&) = delete;

  private:
    int previous_;
};

} // namespace vashtralen
