// A thread-safe cache of oneDNN primitives keyed by their settings. oneDNN fixes a primitive's
// parallel decomposition when it is made, so keys include the OpenMP thread count.
#pragma once

#include <dnnl.hpp>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace vashtralen::detail {

// Every primitive made so far in the process, as "<kind> <implementation oneDNN chose>", so that
// a check can tell whether any of them fell back to one of oneDNN's reference kernels.
std::vector<std::string> made_primitives();
void note_primitive(const char* kind, const char* implementation);

template <class Prim, class PrimDesc>
class PrimitiveCache {
  public:
    struct Entry {
        PrimDesc pd;
        Prim prim;
    };
    using Key = std::vector<std::int64_t>;

    explicit PrimitiveCache(const char* kind) : kind_(kind) {}

    // The entry for key, made by make() on first use.
    template <class Make>
    Entry get(const Key& key, Make&& make) {
        {
            std::shared_lock lock(mutex_);
            auto it = map_.find(key);
            if (it != map_.end()) return it->second;
        }
        PrimDesc pd = make();
        Entry e{pd, Prim(pd)};
        std::unique_lock lock(mutex_);
        auto [it, made] = map_.try_emplace(key, std::move(e));
        if (made) note_primitive(kind_, it->second.pd.impl_info_str());
        return it->second;
    }

  private:
    const char* kind_;
    std::shared_mutex mutex_;
    std::map<Key, Entry> map_;
};

} // namespace vashtralen::detail
