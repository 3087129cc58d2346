// The processor's single-precision multiply-add peak, measured by a short loop of independent
// vector FMAs at the width the network's kernels use (cpu_isa(): the widest the processor has,
// unless ONEDNN_MAX_CPU_ISA caps it), so that an efficiency is against that width's peak.
#pragma once

namespace vashtralen::bench {

// GFLOP/s (one FMA = two operations) on `threads` OpenMP threads, the best of `repeats` rounds.
double fma_peak_gflops(int threads, int repeats = 7);

// The instruction set the loop runs on ("avx512f", "avx2+fma" or "generic").
const char* fma_peak_isa();

} // namespace vashtralen::bench
