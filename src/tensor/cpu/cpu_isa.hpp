// The vector instruction set the processor backend's own kernels run on. The build targets plain
// x86-64-v2; the wider forms are compiled with target attributes and chosen once per process.
#pragma once

namespace vashtralen {

// Ordered: a level's kernels run on every processor of the levels above it.
enum class CpuIsa {
    sse41,  // the build's baseline (x86-64-v2)
    avx2,   // AVX2 with FMA
    avx512, // AVX-512 F, BW, DQ and VL (oneDNN's avx512_core)
};

// The processor's level capped as oneDNN caps its own (ONEDNN_MAX_CPU_ISA or
// dnnl::set_max_cpu_isa), so that both always run the same width. Read at the first call; later
// calls return the same.
CpuIsa cpu_isa();

// "avx512_core", "avx2" or "sse41", as ONEDNN_MAX_CPU_ISA spells them.
const char* cpu_isa_name(CpuIsa isa);

} // namespace vashtralen

// Functions (and every helper they call that uses the intrinsics) compiled for one level. Whole
// files are never compiled for a level: inline functions and templates they emit could be the
// copies the linker keeps for the portable code.
#define VASHTRALEN_TARGET_AVX512 __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,fma")))
#define VASHTRALEN_TARGET_AVX2 __attribute__((target("avx2,fma")))
