// The CPU runtime as callers of the tensor library see it: how many threads the processor
// backend's operations take from the calling thread. (The GPU counterpart is gpu_runtime.hpp.)
#pragma once

#include <cstddef>
#include <cstdint>

namespace vashtralen {

// Threads the processor backend's operations use when started from the calling thread: all cores
// (or OMP_NUM_THREADS) unless a ProcessorThreadLimit on this thread says otherwise.
int processor_threads();
// Each of `passes` passes run side by side gets an equal share of those threads, at least one.
int processor_thread_share(std::size_t passes);

// Threads for the next pass started from the calling thread, at most processor_threads(): fewer
// while other programs keep some of the cores busy, so that no thread of the pass waits for a
// core and holds up the rest of every layer; one more than all the cores once they take more than
// half of them. While any other program competes, the pass's threads also take short turns on
// their cores (see detail::request_short_turns). Counts come from a small fixed set (each new count
// makes its primitives once), and the results do not depend on the count.
int processor_threads_for_next_pass();

// Passes worth running side by side, each on its share of processor_threads(), where one at a
// time would run: 1 while other programs leave at least half of the cores free; beyond that
// `busy_passes`, as far as each pass keeps two cores. A pass on every core waits at each layer for
// its thread that lost its core, while side by side a late thread holds up only its own pass.
std::size_t processor_passes_at_once(std::size_t busy_passes);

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

namespace detail {

// The choice behind processor_threads_for_next_pass: `limit` threads allowed on this thread, of
// `cores` the process may run on, while `others` runnable tasks of other programs compete for
// them (already smoothed). A limit of all the cores becomes one more under a load that takes
// more than half of them.
int pass_threads(int limit, int cores, double others);
// The choice behind processor_passes_at_once, with `threads` allowed on this thread.
std::size_t passes_at_once(std::size_t busy_passes, int threads, int cores, double others);

// The turn length the pass's threads ask for while the machine is shared: the kernel's shortest.
inline constexpr std::uint64_t kShortTurnNs = 100'000;
// Asks the scheduler for turns of kShortTurnNs on the calling thread, or for its default turns,
// keeping the thread's policy and nice value; threads and processes it starts later begin with
// the default. False where the system has no such request, or the thread runs under a real-time
// or idle policy or (for short turns) a raised priority. Kernels without custom turn lengths
// ignore it.
bool request_short_turns(bool short_turns);
// The calling thread's turn length in nanoseconds as the kernel reports it (0 where it does not).
std::uint64_t turn_length_ns();

} // namespace detail

} // namespace vashtralen
