/*
 * Allocates float buffers for CPU tensors, wraps them as plain or oneDNN-layout storage, and
 * converts between the two. New tensors take their memory from allocate_floats, which sends large
 * requests to a process-wide pool and small ones to the aligned heap. Layout requests go through
 * in_layout or plain_data, which call convert and then reorder only when the data is not already
 * in the wanted form. Converted copies can stay in the source storage under its cache_mutex, while
 * reorder primitives are shared process-wide and scratch memory and streams belong to each thread.
 */
#include "tensor/cpu/storage.hpp"

#include "base/panic.hpp"
#include "tensor/cpu/primitive_cache.hpp"

#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <omp.h>
#include <sys/mman.h>

namespace vashtralen::detail {

namespace {

// Owns a 64-byte aligned array. A count of zero or less still allocates one float, so p is never
// null. The aligned form of operator delete must match the aligned operator new, and copying is
// disabled because two owners would free p twice.
struct AlignedFloats {
    float* p;
    explicit AlignedFloats(std::int64_t n)
        : p(static_cast<float*>(::operator new (
              static_cast<std::size_t>(n > 0 ? n : 1) * sizeof(float), std::align_val_t{64}))) {}
    ~AlignedFloats() { ::operator delete (p, std::align_val_t{64}); }
    AlignedFloats(const AlignedFloats&) = delete;
    AlignedFloats& operator=(const AlignedFloats&) = delete;
};

// Large activation buffers are recycled. A fresh large allocation is a new mapping whose pages
// fault in one by one when first written; a forward pass makes and drops gigabytes of them, so
// without reuse the page faults cost as much as the arithmetic.
class BufferPool {
  public:
    // In bytes: 1 MiB, or 262,144 floats.
    static constexpr std::size_t kMinPooled = std::size_t{1} << 20;
    static constexpr std::size_t kGranule = std::size_t{2} << 20; // huge page
    // Limits idle bytes only; buffers in use are not counted.
    static constexpr std::size_t kMaxCached = std::size_t{3} << 30;

    // The pool is never deleted, so a tensor destroyed during static destruction can still hand
    // its buffer back.
    static BufferPool& instance() {
        static BufferPool* pool = new BufferPool; // lives for the whole process
        return *pool;
    }

    // Rounds up to whole granules: 5,000,000 bytes become 3 granules, 6,291,456 bytes. This gives
    // aligned_alloc a multiple of its alignment and lets requests of nearly equal size share
    // buffers.
    static std::size_t rounded(std::size_t bytes) {
        return (bytes + kGranule - 1) / kGranule * kGranule;
    }

    // Expects a size that has been through rounded(). The contents are whatever the last user
    // left.
    void* get(std::size_t size) {
        {
            std::lock_guard lock(mutex_);
            auto it = free_.lower_bound(size);
            // Only an exact size will do: the caller later returns the buffer under the size it
            // asked for, so handing out a larger one would file it under the wrong key and upset
            // cached_.
            if (it != free_.end() && it->first == size) {
                void* p = it->second;
                free_.erase(it);
                cached_ -= size;
                return p;
            }
        }
        // Runs outside the lock, so a slow allocation does not hold up other threads. The 2 MiB
        // alignment lets huge pages back the buffer; madvise is only a hint, so its result is
        // ignored.
        void* p = std::aligned_alloc(kGranule, size);
        if (!p) throw std::bad_alloc();
        madvise(p, size, MADV_HUGEPAGE);
        return p;
    }

    void put(void* p, std::size_t size) {
        std::unique_lock lock(mutex_);
        // The lock is dropped around free, which may unmap a large region. Other threads can
        // change the pool meanwhile, so the condition and the iterator are worked out afresh on
        // each turn.
        while (cached_ + size > kMaxCached && !free_.empty()) {
            auto it = std::prev(free_.end()); // drop the largest first
            cached_ -= it->first;
            void* q = it->second;
            free_.erase(it);
            lock.unlock();
            std::free(q);
            lock.lock();
        }
        // True only when the pool is empty and this one buffer exceeds the limit by itself, so it
        // is freed rather than kept.
        if (cached_ + size > kMaxCached) {
            lock.unlock();
            std::free(p);
            return;
        }
        free_.emplace(size, p);
        cached_ += size;
    }

  private:
    std::mutex mutex_;
    // Idle buffers keyed by their rounded size; several may share a size.
    std::multimap<std::size_t, void*> free_;
    // Sum of the keys in free_; change both together under mutex_.
    std::size_t cached_ = 0;
};

// Borrows a pool buffer for its lifetime. It keeps the rounded size because put needs the same key
// that get was given. If get throws, the destructor does not run, so a null p never reaches the
// pool.
struct PooledFloats {
    float* p;
    std::size_t size;
    explicit PooledFloats(std::size_t bytes) : p(nullptr), size(BufferPool::rounded(bytes)) {
        p = static_cast<float*>(BufferPool::instance().get(size));
    }
    ~PooledFloats() { BufferPool::instance().put(p, size); }
    PooledFloats(const PooledFloats&) = delete;
    PooledFloats& operator=(const PooledFloats&) = delete;
};

using tag = dnnl::memory::format_tag;

} // namespace

// Chooses the source by byte count: 262,144 floats come from the pool, 262,143 from the aligned
// heap. Zero or negative n yields a valid one-float buffer.
std::pair<std::shared_ptr<const void>, float*> allocate_floats(std::int64_t n) {
    const std::size_t bytes = static_cast<std::size_t>(n > 0 ? n : 1) * sizeof(float);
    if (bytes >= BufferPool::kMinPooled) {
        auto owner = std::make_shared<PooledFloats>(bytes);
        float* p = owner->p;
        // The aliasing constructor shares the count of the owning object while pointing at the
        // floats, so dropping the last reference runs the right destructor for either kind of
        // buffer.
        return {std::shared_ptr<const void>(owner, p), p};
    }
    auto owner = std::make_shared<AlignedFloats>(n);
    float* p = owner->p;
    return {std::shared_ptr<const void>(owner, p), p};
}

// Copies nothing: the tensor refers to data and holds owner to keep it alive. The caller must make
// sure that data lies in owner's buffer and that capacity covers the shape.
CpuTensor plain_view(Shape shape, std::shared_ptr<const void> owner, float* data,
                     std::int64_t capacity) {
    auto st = std::make_shared<CpuStorage>();
    st->owner = std::move(owner);
    st->data = data;
    st->capacity = capacity;
    return CpuTensor(std::move(shape), std::move(st), Device<Cpu>::cpu());
}

CpuTensor new_plain(Shape shape, float** out) {
    const std::int64_t n = shape_numel(shape);
    auto [owner, p] = allocate_floats(n);
    *out = p;
    return plain_view(std::move(shape), std::move(owner), p, n);
}

// Capacity comes from the descriptor, padding included: [1, 3, 8, 8] in nChw16c takes 16 * 64 =
// 1024 floats, though the shape has only 192 elements.
CpuTensor blocked_view(Shape shape, const dnnl::memory::desc& desc,
                       std::shared_ptr<const void> owner, float* data) {
    auto st = std::make_shared<CpuStorage>();
    st->owner = std::move(owner);
    st->data = data;
    st->capacity = static_cast<std::int64_t>(desc.get_size() / sizeof(float));
    // A descriptor equal to the plain one is recorded as plain, so later readers use the data
    // directly instead of converting it.
    if (desc == plain_desc(shape)) {
        st->blocked = false;
    } else {
        st->blocked = true;
        st->desc = desc;
    }
    return CpuTensor(std::move(shape), std::move(st), Device<Cpu>::cpu());
}

CpuTensor new_blocked(Shape shape, const dnnl::memory::desc& desc, float** out) {
    auto [owner, p] = allocate_floats(static_cast<std::int64_t>(desc.get_size() / sizeof(float)));
    *out = p;
    return blocked_view(std::move(shape), desc, std::move(owner), p);
}

dnnl::memory::desc plain_desc(const Shape& shape) {
    // Indexed by rank 0 to 6. A scalar is described as one dimension of size 1, which is why
    // tag::a appears twice.
    static const tag kTags[] = {tag::a,    tag::a,     tag::ab,    tag::abc,
                                tag::abcd, tag::abcde, tag::abcdef};
    if (shape.size() > 6) panic("tensor: rank above 6 is not supported: " + shape_to_string(shape));
    dnnl::memory::dims dims(shape.begin(), shape.end());
    if (dims.empty()) dims.push_back(1);
    return dnnl::memory::desc(dims, dnnl::memory::data_type::f32, kTags[shape.size()]);
}

dnnl::memory::desc channel_blocked_desc(std::int64_t n, std::int64_t c, std::int64_t h,
                                        std::int64_t w, std::int64_t block) {
    const tag t = block == 4 ? tag::nChw4c : block == 8 ? tag::nChw8c : tag::nChw16c;
    // The tag above falls through to nChw16c for an unknown block, so this check must come before
    // the tag is used.
    if (block != 4 && block != 8 && block != 16)
        panic("tensor: no channel-blocked layout of " + std::to_string(block) + " channels");
    return dnnl::memory::desc({n, c, h, w}, dnnl::memory::data_type::f32, t);
}

// The field checks cheaply pick out a single inner block on dimension 1, the channels. The final
// comparison with a freshly built descriptor then rejects layouts that differ in strides, offset
// or padding.
std::int64_t channel_block(const dnnl::memory::desc& desc) {
    const auto& d = desc.data;
    if (d.ndims != 4 || d.format_kind != dnnl_blocked) return 0;
    const auto& b = d.format_desc.blocking;
    if (b.inner_nblks != 1 || b.inner_idxs[0] != 1) return 0;
    const std::int64_t block = b.inner_blks[0];
    if (block != 4 && block != 8 && block != 16) return 0;
    return desc == channel_blocked_desc(d.dims[0], d.dims[1], d.dims[2], d.dims[3], block) ? block
                                                                                           : 0;
}

dnnl::memory::desc nhwc_desc(std::int64_t n, std::int64_t c, std::int64_t h, std::int64_t w) {
    return dnnl::memory::desc({n, c, h, w}, dnnl::memory::data_type::f32, tag::nhwc);
}

// Strides follow the dimension order n, c, h, w, not memory order. With w = 10 and pixel = 64 they
// are {batch, 1, 640, 64}, so a view can step over channels that belong to the wider map.
dnnl::memory::desc nhwc_view_desc(std::int64_t n, std::int64_t c, std::int64_t h, std::int64_t w,
                                  std::int64_t pixel, std::int64_t batch) {
    return dnnl::memory::desc({n, c, h, w}, dnnl::memory::data_type::f32,
                              dnnl::memory::dims{batch, 1, w * pixel, pixel});
}

// Reads the strides back from the descriptor, so it recognises both dense nhwc and channel-range
// views. Plain storage gives nullopt, as does padding, inner blocking or a nonzero offset.
std::optional<ChannelsLast> channels_last(const CpuTensor& x) {
    const CpuStorage& st = *x.storage();
    if (!st.blocked || x.rank() != 4) return std::nullopt;
    const auto& d = st.desc.data;
    if (d.ndims != 4 || d.format_kind != dnnl_blocked || d.format_desc.blocking.inner_nblks != 0 ||
        d.offset0 != 0)
        return std::nullopt;
    for (int i = 0; i < 4; ++i)
        if (d.padded_dims[i] != d.dims[i]) return std::nullopt;
    const auto* s = d.format_desc.blocking.strides;
    ChannelsLast cl{d.dims[0], d.dims[1], d.dims[2], d.dims[3], s[3], s[0]};
    // For 32 channels of a 64-channel 8x8 map, pixel is 64, the row stride must be 512 and the
    // batch stride at least 4096. With one image the batch stride is never stepped over, so it is
    // not checked.
    const bool ok = s[1] == 1 && cl.pixel >= cl.c && s[2] == cl.w * cl.pixel &&
                    (cl.n == 1 || cl.batch >= cl.h * cl.w * cl.pixel);
    if (!ok) return std::nullopt;
    return cl;
}

const dnnl::engine& cpu_engine() {
    static const dnnl::engine engine(dnnl::engine::kind::cpu, 0);
    return engine;
}

// One stream per thread, so threads running primitives at the same time do not share one.
dnnl::stream& thread_stream() {
    thread_local dnnl::stream stream(cpu_engine());
    return stream;
}

// The buffer only grows and is reused by the next call on the same thread, so the returned memory
// must not be kept past the primitive it was fetched for. A need of 10 bytes allocates 3 floats; a
// need of 0 gives a null handle, as no buffer may exist yet.
dnnl::memory thread_scratchpad(const dnnl::memory::desc& desc) {
    struct Scratch {
        std::unique_ptr<AlignedFloats> buf;
        std::size_t bytes = 0;
    };
    thread_local Scratch scratch;
    const std::size_t need = desc.get_size();
    if (need > scratch.bytes) {
        scratch.buf = std::make_unique<AlignedFloats>(
            static_cast<std::int64_t>((need + sizeof(float) - 1) / sizeof(float)));
        scratch.bytes = need;
    }
    return dnnl::memory(desc, cpu_engine(), need ? scratch.buf->p : nullptr);
}

namespace {
// Guards made. reorder takes it while holding its own cache mutex, so code holding this one must
// not call reorder.
std::mutex made_mutex;
std::vector<std::string> made;
} // namespace

void note_primitive(const char* kind, const char* implementation) {
    std::lock_guard lock(made_mutex);
    made.push_back(std::string(kind) + " " + implementation);
}

// Returns a copy, so the caller can read it while other threads append.
std::vector<std::string> made_primitives() {
    std::lock_guard lock(made_mutex);
    return made;
}

// Looks up a primitive by both descriptors and the thread count, builds it on a miss, then runs it
// outside the lock. The thread count is in the key because oneDNN prepares a primitive for the
// number of threads in force at creation.
void reorder(const dnnl::memory& src, const dnnl::memory& dst) {
    struct Entry {
        dnnl::memory::desc from, to;
        dnnl::reorder prim;
        dnnl::memory::desc scratch;
        int threads;
    };
    static std::mutex mutex;
    static std::vector<Entry> cache;
    const auto from = src.get_desc();
    const auto to = dst.get_desc();
    dnnl::reorder prim;
    dnnl::memory::desc scratch;
    const int threads = omp_get_max_threads();
    {
        // Held through creation too, so two threads missing on the same pair do not build it
        // twice.
        std::lock_guard lock(mutex);
        for (const auto& e : cache)
            if (e.from == from && e.to == to && e.threads == threads) {
                prim = e.prim;
                scratch = e.scratch;
                break;
            }
        if (!prim) {
            dnnl::primitive_attr attr;
            // Threads may run the same cached primitive at once, so each passes in its own scratch
            // memory instead of sharing one inside the primitive.
            attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
            dnnl::reorder::primitive_desc pd(cpu_engine(), from, cpu_engine(), to, attr);
            prim = dnnl::reorder(pd);
            scratch = pd.scratchpad_desc();
            note_primitive("reorder", pd.impl_info_str());
            cache.push_back({from, to, prim, scratch, threads});
        }
    }
    auto& stream = thread_stream();
    prim.execute(stream, {{DNNL_ARG_FROM, src},
                          {DNNL_ARG_TO, dst},
                          {DNNL_ARG_SCRATCHPAD, thread_scratchpad(scratch)}});
    // Callers read dst as soon as this returns, so the work must be finished here.
    stream.wait();
}

// The ranges must not overlap. Below 65,536 floats a single memcpy avoids the cost of starting a
// team.
void parallel_copy(float* dst, const float* src, std::int64_t n) {
    if (n < (1 << 16)) {
        std::memcpy(dst, src, static_cast<std::size_t>(n) * sizeof(float));
        return;
    }
    const std::int64_t chunk = 1 << 14;
    const std::int64_t chunks = (n + chunk - 1) / chunk;
#pragma omp parallel for schedule(static)
    for (std::int64_t i = 0; i < chunks; ++i) {
        const std::int64_t b = i * chunk;
        // Trims the last chunk: 100,000 floats make 7 chunks, the last copying 1,696.
        const std::int64_t e = std::min(n, b + chunk);
        std::memcpy(dst + b, src + b, static_cast<std::size_t>(e - b) * sizeof(float));
    }
}

// Returns new storage with blocked still false; a caller wanting another layout sets blocked and
// desc itself. It takes no lock, so it can run under x's cache_mutex.
static std::shared_ptr<CpuStorage> convert(const CpuTensor& x, const dnnl::memory::desc& from,
                                           const dnnl::memory::desc& to) {
    const CpuStorage& st = *x.storage();
    auto [owner, p] = allocate_floats(static_cast<std::int64_t>(to.get_size() / sizeof(float)));
    dnnl::memory src(from, cpu_engine(), st.data);
    dnnl::memory dst(to, cpu_engine(), p);
    reorder(src, dst);
    auto out = std::make_shared<CpuStorage>();
    out->owner = std::move(owner);
    out->data = p;
    out->capacity = static_cast<std::int64_t>(to.get_size() / sizeof(float));
    return out;
}

const float* plain_data(const CpuTensor& x) {
    const CpuStorage& st = *x.storage();
    if (!st.blocked) return st.data;
    // Held during the conversion, so simultaneous first callers convert once. The copy is not
    // refreshed afterwards, so blocked data must be final before this is first called. The
    // returned pointer lives as long as x's storage.
    std::lock_guard lock(st.cache_mutex);
    if (!st.plain_cache) st.plain_cache = convert(x, st.desc, plain_desc(x.shape()));
    return st.plain_cache->data;
}

CpuTensor as_plain(const CpuTensor& x) {
    const CpuStorage& st = *x.storage();
    if (!st.blocked) return x;
    // Fills the cache and releases the mutex before it is taken again below; std::mutex cannot be
    // locked twice by one thread. The result shares the cached buffer's owner, so it outlives x.
    plain_data(x);
    std::shared_ptr<CpuStorage> pc;
    {
        std::lock_guard lock(st.cache_mutex);
        pc = st.plain_cache;
    }
    return plain_view(x.shape(), pc->owner, pc->data, pc->capacity);
}

std::shared_ptr<const CpuStorage> in_layout(const CpuTensor& x, const dnnl::memory::desc& desc,
                                            bool cache, const dnnl::memory::desc* plain_as) {
    const auto& sp = x.storage();
    const CpuStorage& st = *sp;
    const dnnl::memory::desc from =
        st.blocked ? st.desc : (plain_as ? *plain_as : plain_desc(x.shape()));
    // Nothing is copied here, so the result shares x's data, and a plain x comes back with blocked
    // still false.
    if (from == desc) return sp;
    if (!cache) {
        auto out = convert(x, from, desc);
        out->blocked = true;
        out->desc = desc;
        return out;
    }
    // Lookup, conversion and insertion share one lock, so concurrent requests for the same layout
    // yield one copy.
    std::lock_guard lock(st.cache_mutex);
    for (const auto& [d, s] : st.reorder_cache)
        if (d == desc) return s;
    auto out = convert(x, from, desc);
    out->blocked = true;
    out->desc = desc;
    st.reorder_cache.emplace_back(desc, out);
    return out;
}

} // namespace vashtralen::detail
