// Other work beside a measurement: processes that each keep one core busy, as a compile or an
// indexer would, so that a benchmark can show its figure on a busy machine beside the quiet one.
#pragma once

#include <vector>

namespace vashtralen::bench {

// Starts `processes` child processes, each spinning on one core at normal priority, and ends and
// reaps them when destroyed. Each child has started spinning when the constructor returns. A
// child is this program started afresh, sharing none of its memory, as another program would;
// it also ends if this process dies.
class BusyLoad {
  public:
    explicit BusyLoad(int processes);
    ~BusyLoad();
    BusyLoad(const BusyLoad&) = delete;
    BusyLoad& operator=(const BusyLoad&) = delete;

    int processes() const { return static_cast<int>(children_.size()); }
    // Process ids of the children (indices of the threads where there are no processes).
    const std::vector<long>& children() const { return children_; }

  private:
    std::vector<long> children_;
#if !defined(__linux__)
    struct Threads;
    Threads* threads_ = nullptr;
#endif
};

} // namespace vashtralen::bench
