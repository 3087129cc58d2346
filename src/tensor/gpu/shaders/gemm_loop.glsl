// The product loop of gemm_decl.glsl; needs fill_a(m0, k0), fill_b(n0, k0) and store_c(m, n, v) from the shader.
void gemm(uint m0, uint n0, uint M, uint N, uint K) {
    uint tid = gl_LocalInvocationID.x;
    uint tn = tid % WG_N, tm = tid / WG_N;
    float acc[TM][TN];
    for (uint i = 0; i < TM; ++i)
        for (uint j = 0; j < TN; ++j)
            acc[i][j] = 0.0;
    for (uint k0 = 0; k0 < K; k0 += BK) {
        fill_a(m0, k0);
        fill_b(n0, k0);
        barrier();
        for (uint k = 0; k < BK; ++k) {
            float a[TM], b[TN];
            for (uint i = 0; i < TM; ++i)
                a[i] = As[k * BM + tm + i * WG_M];
            for (uint j = 0; j < TN; ++j)
                b[j] = Bs[k * BN + tn + j * WG_N];
            for (uint i = 0; i < TM; ++i)
                for (uint j = 0; j < TN; ++j)
                    acc[i][j] = fma(a[i], b[j], acc[i][j]);
        }
        barrier();
    }
    for (uint i = 0; i < TM; ++i) {
        uint m = m0 + tm + i * WG_M;
        for (uint j = 0; j < TN; ++j) {
            uint n = n0 + tn + j * WG_N;
            if (m < M && n < N) store_c(m, n, acc[i][j]);
        }
    }
}
