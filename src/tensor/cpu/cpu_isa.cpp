#include "tensor/cpu/cpu_isa.hpp"

#include <oneapi/dnnl/dnnl.hpp>

namespace vashtralen {

namespace {

CpuIsa detect() {
    __builtin_cpu_init();
    // oneDNN's levels are bit sets, each holding the bits of the levels below it.
    const auto dnnl_isa = static_cast<unsigned>(dnnl::get_effective_cpu_isa());
    const auto allows = [dnnl_isa](dnnl_cpu_isa_t level) {
        return (dnnl_isa & static_cast<unsigned>(level)) == static_cast<unsigned>(level);
    };
    // oneDNN does not ask for FMA at its AVX2 level; our kernels need it.
    const bool fma = __builtin_cpu_supports("fma");
    if (allows(dnnl_cpu_isa_avx512_core) && fma && __builtin_cpu_supports("avx512f") &&
        __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq") &&
        __builtin_cpu_supports("avx512vl"))
        return CpuIsa::avx512;
    if (allows(dnnl_cpu_isa_avx2) && fma && __builtin_cpu_supports("avx2")) return CpuIsa::avx2;
    return CpuIsa::sse41;
}

} // namespace

CpuIsa cpu_isa() {
    static const CpuIsa isa = detect();
    return isa;
}

const char* cpu_isa_name(CpuIsa isa) {
    switch (isa) {
    case CpuIsa::avx512:
        return "avx512_core";
    case CpuIsa::avx2:
        return "avx2";
    case CpuIsa::sse41:
        break;
    }
    return "sse41";
}

} // namespace vashtralen
