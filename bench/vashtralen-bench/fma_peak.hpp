// The processor's single-precision multiply-add peak, measured by a short loop of independent
// vector FMAs on the widest vector unit the processor has.
#pragma once

namespace vashtralen::bench {

// GFLOP/s (one FMA = two operations) on `threads` OpenMP threads, the best of `repeats` rounds.
double fma_peak_gflops(int threads, int repeats = 7);

// The instruction set the loop runs on ("avx512f", "avx2+fma" or "generic").
const char* fma_peak_isa();

} // namespace vashtralen::bench
