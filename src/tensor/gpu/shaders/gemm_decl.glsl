// Tiled matrix product C[M][N] = A[M][K] B[K][N]: a workgroup of WG_M x WG_N invocations computes a
// BM x BN tile of C, each invocation a TM x TN block held in registers, with BK-deep slices of A
// and B staged in shared memory. The including shader fills the slices and stores the results.

#include "contract.h"

layout(local_size_x_id = GPU_SPEC_GEMM_THREADS) in; // WG_M * WG_N
layout(constant_id = GPU_SPEC_GEMM_WG_M) const uint WG_M = 16;
layout(constant_id = GPU_SPEC_GEMM_WG_N) const uint WG_N = 16;
layout(constant_id = GPU_SPEC_GEMM_TM) const uint TM = 4;
layout(constant_id = GPU_SPEC_GEMM_TN) const uint TN = 4;
layout(constant_id = GPU_SPEC_GEMM_BK) const uint BK = 16;
const uint BM = WG_M * TM;
const uint BN = WG_N * TN;
const uint THREADS = WG_M * WG_N;

shared float As[BK * BM]; // [k][m]
shared float Bs[BK * BN]; // [k][n]
