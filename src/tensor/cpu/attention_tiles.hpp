// The register tiles of the band attention over the lane traits V, tile_rows queries at a time:
// included once per level (see vec_lanes.hpp) by attention_kernel.cpp, after its Packing, Scratch
// and channel_offset, with tile_rows defined.
#ifndef VASHTRALEN_TARGET
#error "include inside a level's namespace, with V, tile_rows and VASHTRALEN_TARGET defined"
#endif

#include "tensor/cpu/vec_math_lanes.hpp"

// Logits of tile_rows queries (q: [tile_rows][32], already scaled) against every key into s (rows
// of ld floats), two vectors of keys at a time; returns each row's maximum over the band's keys in
// m.
VASHTRALEN_TARGET void tile_logits(const float* q, const float* kt, const Packing& pk, float* s,
                                   float* m) {
    V::reg vmax[tile_rows];
#pragma GCC unroll tile_rows
    for (int r = 0; r < tile_rows; ++r)
        vmax[r] = V::set1(-std::numeric_limits<float>::infinity());
    for (std::int64_t j0 = 0; j0 < pk.lp; j0 += 2 * V::width) {
        V::reg acc0[tile_rows], acc1[tile_rows];
#pragma GCC unroll tile_rows
        for (int r = 0; r < tile_rows; ++r)
            acc0[r] = acc1[r] = V::zero();
        const float* kc = kt + j0;
#pragma GCC unroll 4
        for (std::int64_t c = 0; c < kHeadWidth; ++c, kc += pk.ld) {
            const V::reg k0 = V::load(kc);
            const V::reg k1 = V::load(kc + V::width);
#pragma GCC unroll tile_rows
            for (int r = 0; r < tile_rows; ++r) {
                const V::reg b = V::broadcast(q + r * kHeadWidth + c);
                acc0[r] = V::fmadd(b, k0, acc0[r]);
                acc1[r] = V::fmadd(b, k1, acc1[r]);
            }
        }
        // The padding keys past the band's end stay out of the maximum.
        const V::mask m0 = V::lanes_below(pk.len - j0);
        const V::mask m1 = V::lanes_below(pk.len - j0 - V::width);
#pragma GCC unroll tile_rows
        for (int r = 0; r < tile_rows; ++r) {
            V::store(s + r * pk.ld + j0, acc0[r]);
            V::store(s + r * pk.ld + j0 + V::width, acc1[r]);
            vmax[r] = V::max_where(m0, vmax[r], acc0[r]);
            vmax[r] = V::max_where(m1, vmax[r], acc1[r]);
        }
    }
#pragma GCC unroll tile_rows
    for (int r = 0; r < tile_rows; ++r)
        m[r] = V::reduce_max(vmax[r]);
}

// row[j] = exp(row[j] - m) for j < len; returns the sum.
VASHTRALEN_TARGET float exp_row(float* row, std::int64_t len, float m) {
    const V::reg vm = V::set1(m);
    V::reg acc0 = V::zero(), acc1 = V::zero();
    std::int64_t j = 0;
    for (; j + 2 * V::width <= len; j += 2 * V::width) {
        const V::reg a = exp_lanes(V::sub(V::load(row + j), vm));
        const V::reg b = exp_lanes(V::sub(V::load(row + j + V::width), vm));
        V::store(row + j, a);
        V::store(row + j + V::width, b);
        acc0 = V::add(acc0, a);
        acc1 = V::add(acc1, b);
    }
    for (; j < len; j += V::width) {
        const V::mask k = V::lanes_below(len - j);
        const V::reg a = exp_lanes(V::sub(V::load(k, row + j), vm));
        V::store(k, row + j, a);
        acc0 = V::add_where(k, acc0, a);
    }
    return V::reduce_add(V::add(acc0, acc1));
}

// o[r] = sum over the band's keys j of p[r][j] v[j] for the 2 * V::width channels at v (rows of
// kHeadWidth floats), for tile_rows rows of weights p.
VASHTRALEN_TARGET void tile_values(const float* p, const float* v, const Packing& pk, V::reg* o0,
                                   V::reg* o1) {
    V::reg acc0[tile_rows], acc1[tile_rows];
#pragma GCC unroll tile_rows
    for (int r = 0; r < tile_rows; ++r)
        acc0[r] = acc1[r] = V::zero();
#pragma GCC unroll 2
    for (std::int64_t j = 0; j < pk.len; ++j) {
        const V::reg v0 = V::load(v + j * kHeadWidth);
        const V::reg v1 = V::load(v + j * kHeadWidth + V::width);
#pragma GCC unroll tile_rows
        for (int r = 0; r < tile_rows; ++r) {
            const V::reg b = V::broadcast(p + r * pk.ld + j);
            acc0[r] = V::fmadd(b, v0, acc0[r]);
            acc1[r] = V::fmadd(b, v1, acc1[r]);
        }
    }
#pragma GCC unroll tile_rows
    for (int r = 0; r < tile_rows; ++r) {
        o0[r] = acc0[r];
        o1[r] = acc1[r];
    }
}

// Queries [i0, i0 + rows) of one band and head.
VASHTRALEN_TARGET void query_block_task(const BandAttentionArgs& a, const Packing& pk,
                                        const float* kt, const float* vp, std::int64_t band,
                                        std::int64_t hd, std::int64_t i0, std::int64_t rows,
                                        Scratch& sc) {
    const std::int64_t t0 = band * pk.len + i0;
    // Channel c of the head's query is channel c % 16 of group c / 16 here, and so for the output.
    const float* q[2] = {a.src + (6 * hd) * a.in_group + t0 * a.in_token,
                         a.src + (6 * hd + 1) * a.in_group + t0 * a.in_token};
    float* att[2] = {a.attended + (2 * hd) * a.out_group + t0 * a.out_token,
                     a.attended + (2 * hd + 1) * a.out_group + t0 * a.out_token};
    // The logit scale rides on the query.
    const V::reg scale = V::set1(a.scale);
    for (std::int64_t r0 = 0; r0 < rows; r0 += tile_rows) {
        const std::int64_t n = std::min<std::int64_t>(tile_rows, rows - r0);
        for (std::int64_t r = 0; r < tile_rows; ++r) {
            float* qr = sc.q + r * kHeadWidth;
            if (r < n) {
                for (int c = 0; c < kHeadWidth; c += V::width) {
                    const float* g =
                        q[c / 16] + (r0 + r) * a.in_token + channel_offset(c % 16, a.in_half);
                    V::store(qr + c, V::mul(scale, V::load_channels(g, a.in_half)));
                }
            } else {
                std::fill(qr, qr + kHeadWidth, 0.0f);
            }
        }
        float m[tile_rows];
        tile_logits(sc.q, kt, pk, sc.s, m);
        float inv[tile_rows];
        for (int r = 0; r < tile_rows; ++r)
            inv[r] = 1.0f / exp_row(sc.s + r * pk.ld, pk.len, m[r]);
        // The weighted values, 2 * V::width channels at a time.
        for (int c0 = 0; c0 < kHeadWidth; c0 += 2 * V::width) {
            V::reg o0[tile_rows], o1[tile_rows];
            tile_values(sc.s, vp + c0, pk, o0, o1);
            const int c1 = c0 + V::width;
            for (std::int64_t r = 0; r < n; ++r) {
                const V::reg f = V::set1(inv[r]);
                const std::int64_t at = (r0 + r) * a.out_token;
                V::store_channels(att[c0 / 16] + at + channel_offset(c0 % 16, a.out_half),
                                  a.out_half, V::mul(o0[r], f));
                V::store_channels(att[c1 / 16] + at + channel_offset(c1 % 16, a.out_half),
                                  a.out_half, V::mul(o1[r], f));
            }
        }
    }
}
