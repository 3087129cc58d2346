// The letterbox's sums along the height over the lane traits V, for one level: included once per
// level (see tensor/cpu/vec_lanes.hpp).
#ifndef VASHTRALEN_TARGET
#error "include inside a level's namespace, with V and VASHTRALEN_TARGET defined"
#endif

// column_sum in stretches of four vectors of sums, held in registers across the taps (four
// chains of additions keep the adder busy); the rest as the portable form does it.
VASHTRALEN_TARGET void column_sum_lanes(const std::uint8_t* const* src, const float* w,
                                        std::uint32_t taps, bool onto, std::size_t n, float* acc) {
    constexpr int kVectors = 4;
    constexpr std::size_t kStretch = kVectors * V::width;
    std::size_t k = 0;
    for (; k + kStretch <= n; k += kStretch) {
        V::reg a[kVectors];
        std::uint32_t t = 0;
        if (onto) {
            for (int v = 0; v < kVectors; ++v)
                a[v] = V::load(acc + k + v * V::width);
        } else {
            const V::reg wt = V::set1(w[0]);
            for (int v = 0; v < kVectors; ++v)
                a[v] = V::mul(wt, V::load_bytes(src[0] + k + v * V::width));
            t = 1;
        }
        for (; t < taps; ++t) {
            const V::reg wt = V::set1(w[t]);
            for (int v = 0; v < kVectors; ++v)
                a[v] = V::add(a[v], V::mul(wt, V::load_bytes(src[t] + k + v * V::width)));
        }
        for (int v = 0; v < kVectors; ++v)
            V::store(acc + k + v * V::width, a[v]);
    }
    column_sum_portable(src, w, taps, onto, k, n, acc);
}
