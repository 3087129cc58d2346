// Running the items of one batch, images or video frames, in turn or side by side.
#pragma once

#include "base/pool_handoff.hpp"
#include "core/src/detector/balancer.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <optional>

namespace vashtralen::processor {

// Runs work(k, model) for each item k of a batch of `count`, starting them in order. In turn on
// the calling thread, with no model chosen (nullopt), when the batch holds one item, or when there
// is one model and the passes do not share the processor's cores. Otherwise side by side on the
// process-wide pool, item k on model k % models; with share_cores each pass keeps to its share of
// the cores, so that one item's decoding overlaps the others' passes. Returns when all are done.
template <class Work>
void run_batch(std::size_t count, std::size_t models, bool share_cores, Work&& work) {
    if (count < 2 || (models < 2 && !share_cores)) {
        for (std::size_t k = 0; k < count; ++k)
            work(k, std::optional<std::uint64_t>{});
        return;
    }
    if (models == 0) models = 1;
    const CoreShare share(count);
    // Each task takes the next item rather than its own index, so items start in batch order
    // whichever worker runs first: an item that waits for its input never holds up an earlier one.
    std::atomic<std::size_t> next{0};
    PoolHandoff handoff;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, 1),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          PoolHandoff::Task task(handoff);
                          for (std::size_t i = range.begin(); i != range.end(); ++i) {
                              const std::size_t k = next.fetch_add(1);
                              std::optional<CoreShare::Pass> pass;
                              if (share_cores) pass.emplace(share);
                              work(k, std::optional<std::uint64_t>(k % models));
                          }
                      });
}

} // namespace vashtralen::processor
