// The letterbox's sums over the lane traits V, for one level: included once per level (see
// tensor/cpu/vec_lanes.hpp), with Q the level's RGB quads (one pixel's channels in four lanes).
#ifndef VASHTRALEN_TARGET
#error "include inside a level's namespace, with V, Q and VASHTRALEN_TARGET defined"
#endif

// The sums of column_sum_portable in stretches of four vectors, held in registers across the taps
// (four chains of additions keep the adder busy); the rest as the portable form does them.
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

// The first groups * Q::pixels output pixels of a row along the width, Q::pixels side by side:
// each pixel's channels in four lanes, its taps from first[c] on, the weights laid out group by
// group, tap by tap, each pixel's weight in its four lanes.
VASHTRALEN_TARGET void row_sums_lanes(const float* acc, const std::uint32_t* first,
                                      const float* weights, std::uint32_t taps,
                                      std::uint32_t groups, std::uint8_t* dst) {
    for (std::uint32_t g = 0; g < groups; ++g) {
        const float* src[Q::pixels];
        for (int j = 0; j < Q::pixels; ++j)
            src[j] = acc + std::size_t{first[g * Q::pixels + j]} * 3;
        const float* w = weights + std::size_t{g} * taps * V::width;
        V::reg sum = V::zero();
        for (std::uint32_t t = 0; t < taps; ++t)
            sum = V::add(sum, V::mul(V::load(w + std::size_t{t} * V::width), Q::load(src, 3 * t)));
        Q::store(dst + std::size_t{g} * Q::pixels * 3, sum);
    }
}
