// exp and SiLU over the lane traits V, for one level: included once per level (see vec_lanes.hpp),
// after vec_math.hpp.
#ifndef VASHTRALEN_TARGET
#error "include inside a level's namespace, with V and VASHTRALEN_TARGET defined"
#endif

// exp of the lanes, arguments <= 0: the reduction and polynomial of vexp, the power of two and the
// range below as the level has them (V::exp_floor, V::exp_scale).
VASHTRALEN_TARGET inline V::reg exp_lanes(V::reg x) {
    const V::reg xc = V::max(x, V::set1(V::exp_floor));
    const V::reg n = V::round(V::mul(xc, V::set1(kLog2e)));
    V::reg r = V::fnmadd(n, V::set1(kLn2High), xc);
    r = V::fnmadd(n, V::set1(kLn2Low), r);
    V::reg p = V::set1(kExpPoly[0]);
    for (int i = 1; i < 6; ++i)
        p = V::fmadd(p, r, V::set1(kExpPoly[i]));
    const V::reg y = V::add(V::fmadd(p, V::mul(r, r), r), V::set1(1.0f));
    return V::exp_scale(y, n, x);
}

// vsilu of the lanes.
VASHTRALEN_TARGET inline V::reg silu_lanes(V::reg x) {
    const V::reg one = V::set1(1.0f);
    const V::reg e = exp_lanes(V::neg_abs(x));
    const V::reg s = V::div(one, V::add(one, e));
    return V::mul(x, V::mul_where(V::negative(x), s, e, s));
}

// The compiler's own vectorisation of vsilu stays narrow with a division in each lane; this is
// nearly twice as fast.
VASHTRALEN_TARGET inline void silu_span_lanes(float* y, const float* r, std::int64_t n) {
    std::int64_t i = 0;
    for (; i + V::width <= n; i += V::width) {
        V::reg v = silu_lanes(V::load(y + i));
        if (r) v = V::add(V::load(r + i), v);
        V::store(y + i, v);
    }
    for (; i < n; ++i)
        y[i] = (r ? r[i] : 0.0f) + vsilu(y[i]);
}
