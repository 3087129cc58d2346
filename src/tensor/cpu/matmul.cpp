#include "tensor/cpu/primitive_cache.hpp"
#include "tensor/cpu/storage.hpp"

#include <omp.h>

namespace vashtralen::detail {

CpuTensor Backend<Cpu>::matmul(const CpuTensor& a, const CpuTensor& b, const Shape& out_shape) {
    const Shape& sa = a.shape();
    const Shape& sb = b.shape();
    const std::size_t r = sa.size();
    const std::int64_t m = sa[r - 2], k = sa[r - 1], n = sb[r - 1];
    std::int64_t batch = 1;
    for (std::size_t i = 0; i + 2 < r; ++i)
        batch *= sa[i];
    float* out;
    auto result = new_plain(out_shape, &out);
    if (batch * m * n == 0) return result;
    if (k == 0) {
        std::fill(out, out + batch * m * n, 0.0f);
        return result;
    }

    using dt = dnnl::memory::data_type;
    using tag = dnnl::memory::format_tag;
    const dnnl::memory::desc ad({batch, m, k}, dt::f32, tag::abc);
    const dnnl::memory::desc bd({batch, k, n}, dt::f32, tag::abc);
    const dnnl::memory::desc cd({batch, m, n}, dt::f32, tag::abc);
    static PrimitiveCache<dnnl::matmul, dnnl::matmul::primitive_desc> cache("matmul");
    auto e = cache.get({batch, m, k, n, omp_get_max_threads()}, [&] {
        dnnl::primitive_attr attr;
        attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
        attr.set_fpmath_mode(dnnl::fpmath_mode::strict); // float32 arithmetic only
        return dnnl::matmul::primitive_desc(dnnl::matmul::desc(ad, bd, cd), attr, cpu_engine());
    });
    const float* pa = plain_data(a);
    const float* pb = plain_data(b);
    auto& stream = thread_stream();
    e.prim.execute(stream,
                   {{DNNL_ARG_SRC, dnnl::memory(ad, cpu_engine(), const_cast<float*>(pa))},
                    {DNNL_ARG_WEIGHTS, dnnl::memory(bd, cpu_engine(), const_cast<float*>(pb))},
                    {DNNL_ARG_DST, dnnl::memory(cd, cpu_engine(), out)},
                    {DNNL_ARG_SCRATCHPAD, thread_scratchpad(e.pd.scratchpad_desc())}});
    stream.wait();
    return result;
}

} // namespace vashtralen::detail
