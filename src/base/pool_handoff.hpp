// ThreadSanitizer cannot see the ordering that TBB's task pool gives (libtbb is not instrumented),
// so without this it reports every access a task makes to what its caller prepared. A PoolHandoff
// made just before a parallel loop, and a Task held through each task's body, say that the caller's
// work before the loop happens before every task, and every task before the caller's work once the
// loop returns or throws. Nothing in other builds.
#pragma once

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace vashtralen {

class PoolHandoff {
  public:
    PoolHandoff() { release(&start_); }
    ~PoolHandoff() { acquire(&end_); }
    PoolHandoff(const PoolHandoff&) = delete;
    PoolHandoff& operator=(const PoolHandoff&) = delete;

    class Task {
      public:
        explicit Task(PoolHandoff& owner) : owner_(owner) { acquire(&owner_.start_); }
        ~Task() { release(&owner_.end_); }
        Task(const Task&) = delete;
        Task& operator=(const Task&) = delete;

      private:
        PoolHandoff& owner_;
    };

  private:
    static void release([[maybe_unused]] char* at) {
#if defined(__SANITIZE_THREAD__)
        __tsan_release(at);
#endif
    }
    static void acquire([[maybe_unused]] char* at) {
#if defined(__SANITIZE_THREAD__)
        __tsan_acquire(at);
#endif
    }

    char start_ = 0;
    char end_ = 0;
};

} // namespace vashtralen
