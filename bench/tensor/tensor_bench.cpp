// Throughput of the tensor operations at the network's heaviest shapes.
// Every benchmark takes the thread count as its argument (1 and all cores).
// On a machine busy with other work, run with OMP_WAIT_POLICY=passive: spinning OpenMP threads
// otherwise take the cores from the working ones and the all-core figures collapse.
#include "base/panic.hpp"
#include "tensor/cpu/cpu_isa.hpp"
#include "tensor/gpu_runtime.hpp"
#include "tensor/tensor.hpp"

#include <benchmark/benchmark.h>
#include <omp.h>
#include <optional>
#include <random>
#include <thread>

namespace vashtralen {
namespace {

using T = Tensor<Cpu>;

// The generator is reseeded on each call, so equal shapes and bounds give equal values and runs
// stay comparable. The shape is read for the element count before it is moved into the tensor.
T random(Shape s, float bound) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> d(-bound, bound);
    std::vector<float> v(static_cast<std::size_t>(shape_numel(s)));
    for (auto& x : v)
        x = d(rng);
    return T::from_vector(std::move(v), std::move(s), Device<Cpu>::cpu());
}

// The map as a convolution leaves it (the backend's preferred layout).
T conv_layout(const T& x) {
    const std::int64_t c = x.dim(1);
    // Weights of shape {c, c, 1, 1} with ones where output and input channel match form an
    // identity 1x1 convolution: values pass through unchanged and only the memory layout becomes
    // the one a convolution produces.
    std::vector<float> eye(static_cast<std::size_t>(c * c), 0.0f);
    for (std::int64_t i = 0; i < c; ++i)
        eye[static_cast<std::size_t>(i * c + i)] = 1.0f;
    return conv2d(x, T::from_vector(eye, {c, c, 1, 1}, Device<Cpu>::cpu()), std::nullopt, {});
}

void set_threads(benchmark::State& state) {
    // Must run before the warm-up calls, so that they use the same thread count as the timed ones.
    omp_set_num_threads(static_cast<int>(state.range(0)));
    state.SetLabel(std::to_string(state.range(0)) + " threads");
}

// Takes the operations of one iteration. The counter multiplies them by the iteration count and
// divides by the elapsed time, so callers must not scale by iterations themselves.
void gflops(benchmark::State& state, double flops) {
    state.counters["GFLOP/s"] =
        benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

// conv2d + bias + SiLU (the network's common layer) on [1, c, hw, hw].
void conv(benchmark::State& state, std::int64_t c, std::int64_t o, std::int64_t hw, std::int64_t k,
          std::int64_t stride, std::int64_t groups) {
    set_threads(state);
    const T x = conv_layout(random({1, c, hw, hw}, 1.0f));
    // Each filter sees only its group's inputs: with c = groups = 384 and k = 7 the weights are
    // {384, 1, 7, 7}.
    const T w = random({o, c / groups, k, k}, 0.1f);
    const T b = random({o}, 0.1f);
    Conv2dParams p;
    p.stride = {stride, stride};
    // For odd k this keeps the size at stride 1. At stride 2, 256 with k = 3 gives (256 + 2 - 3) /
    // 2 + 1 = 128, which matches hw / stride below.
    p.padding = {k / 2, k / 2};
    p.groups = groups;
    const ConvEpilogue<Cpu> silu{true, std::nullopt};
    // Primitive and weights are prepared on the first call; the second fills the buffer pool.
    T y = conv2d_fused(x, w, b, p, silu);
    // The old y stays alive until the assignment, so a call needs an output buffer besides the one
    // y holds. Two calls before the loop bring both into being outside the timing.
    y = conv2d_fused(x, w, b, p, silu);
    for (auto _ : state) {
        y = conv2d_fused(x, w, b, p, silu);
        benchmark::DoNotOptimize(y.storage().get());
    }
    const std::int64_t oh = hw / stride;
    // One multiply and one add per weight and output pixel; bias and SiLU are not counted. For 192
    // to 192 at 256 with k = 3 that is 2 * 192 * 65536 * 192 * 9, about 43.5 GFLOP.
    gflops(state, 2.0 * o * oh * oh * (c / groups) * k * k);
}

// The residual pair's second layer: residual + silu(conv(x) + bias), 3x3 48 -> 48 at 256 x 256.
void conv_residual(benchmark::State& state) {
    set_threads(state);
    const T x = conv_layout(random({1, 48, 256, 256}, 1.0f));
    // Same shape, bound and seed as x, so r holds equal values in a tensor of its own. Its shape
    // must match the convolution's output.
    const T r = conv_layout(random({1, 48, 256, 256}, 1.0f));
    const T w = random({48, 48, 3, 3}, 0.1f);
    const T b = random({48}, 0.1f);
    Conv2dParams p;
    p.padding = {1, 1};
    const ConvEpilogue<Cpu> e{true, r};
    T y = conv2d_fused(x, w, b, p, e);
    y = conv2d_fused(x, w, b, p, e);
    for (auto _ : state) {
        y = conv2d_fused(x, w, b, p, e);
        benchmark::DoNotOptimize(y.storage().get());
    }
    // The leading 2.0 makes the whole product a double; in int it would overflow, being about
    // 2.72e9.
    gflops(state, 2.0 * 48 * 256 * 256 * 48 * 9);
}

void matmul_attention(benchmark::State& state) {
    set_threads(state);
    const T a = random({4, 12, 1024, 32}, 1.0f);
    const T b = random({4, 12, 32, 1024}, 1.0f);
    T y = matmul(a, b);
    y = matmul(a, b);
    for (auto _ : state) {
        y = matmul(a, b);
        benchmark::DoNotOptimize(y.storage().get());
    }
    gflops(state, 2.0 * 4 * 12 * 1024 * 1024 * 32);
}

void fused_band_attention(benchmark::State& state) {
    set_threads(state);
    // 1152 channels are 3 * 12 * 32: q, k and v for 12 heads of width 32. The 64 x 64 positions
    // split over 4 bands give L = 1024, the same sizes as in matmul_attention.
    const T qkv = conv_layout(random({1, 1152, 64, 64}, 1.0f));
    auto r = band_attention(qkv, 4);
    r = band_attention(qkv, 4);
    for (auto _ : state) {
        r = band_attention(qkv, 4);
        benchmark::DoNotOptimize(r.first.storage().get());
    }
    // q.k and weights.v products: 2 * 2 * L * L * 32 per band and head.
    gflops(state, 4.0 * 4 * 12 * 1024.0 * 1024.0 * 32);
}

void silu_map(benchmark::State& state) {
    set_threads(state);
    const T x = conv_layout(random({1, 192, 256, 256}, 4.0f));
    T y = silu(x);
    y = silu(x);
    for (auto _ : state) {
        y = silu(x);
        benchmark::DoNotOptimize(y.storage().get());
    }
    // Four bytes read and four written per float: 12,582,912 elements make about 101 MB per
    // iteration.
    state.SetBytesProcessed(state.iterations() * x.numel() * 8);
}

void channel_cat(benchmark::State& state) {
    set_threads(state);
    const T a = conv_layout(random({1, 192, 256, 256}, 1.0f));
    const auto parts = split(a, {96, 96}, 1);
    const T b = conv_layout(random({1, 96, 256, 256}, 1.0f));
    // Four inputs of 96 channels, with b used twice, give 384 channels. The first two are the
    // pieces split from one map.
    T y = cat({parts[0], parts[1], b, b}, 1);
    y = cat({parts[0], parts[1], b, b}, 1);
    for (auto _ : state) {
        y = cat({parts[0], parts[1], b, b}, 1);
        benchmark::DoNotOptimize(y.storage().get());
    }
    state.SetBytesProcessed(state.iterations() * y.numel() * 8);
}

// ---- the GPU backend, on the processor adapter (lavapipe here) ----
// Each iteration waits for the device to finish, so a figure is the time of the work itself.

using G = Tensor<Gpu>;

// The adapter, or a reason to skip.
std::optional<Device<Gpu>> gpu_device(benchmark::State& state) {
    const auto d = Device<Gpu>::processor(0);
    auto previous = take_panic_hook();
    // The probe below panics when no adapter is usable. Silencing the hook keeps that expected
    // case out of the output, and the previous hook must go back before any real work so later
    // panics are reported again.
    set_panic_hook(silent_panic_hook());
    auto r = catch_panic([&] { DeviceClient client(d); });
    set_panic_hook(previous);
    if (r) {
        state.SetLabel(DeviceClient(d).adapter_name());
        return d;
    }
    // The state is now marked as skipped, so callers must return without entering the timing loop.
    state.SkipWithError(("no Vulkan processor adapter: " + r.error().message.value_or("")).c_str());
    return std::nullopt;
}

G gpu_random(Shape s, float bound, const Device<Gpu>& d) {
    const T x = random(std::move(s), bound);
    // Takes the shape from x because s has been moved from. The values are those random() gives on
    // the processor.
    return G::from_vector(x.to_vector(), x.shape(), d);
}

template <class F>
void gpu_loop(benchmark::State& state, const Device<Gpu>& d, F&& f) {
    const DeviceClient client(d);
    for (int i = 0; i < 2; ++i) { // pipelines are built on the first call
        auto y = f();
        client.synchronize();
    }
    for (auto _ : state) {
        // y lives until the end of the pass, so the result is still held while synchronize() waits
        // for it.
        auto y = f();
        client.synchronize();
    }
}

void gpu_conv(benchmark::State& state, std::int64_t c, std::int64_t o, std::int64_t hw,
              std::int64_t k, std::int64_t stride, std::int64_t groups) {
    const auto d = gpu_device(state);
    if (!d) return;
    const G x = gpu_random({1, c, hw, hw}, 1.0f, *d);
    const G w = gpu_random({o, c / groups, k, k}, 0.1f, *d);
    const G b = gpu_random({o}, 0.1f, *d);
    Conv2dParams p;
    p.stride = {stride, stride};
    p.padding = {k / 2, k / 2};
    p.groups = groups;
    const ConvEpilogue<Gpu> silu{true, std::nullopt};
    gpu_loop(state, *d, [&] { return conv2d_fused(x, w, b, p, silu); });
    const std::int64_t oh = hw / stride;
    // Same count as in conv, so the two backends' figures compare directly for equal arguments.
    gflops(state, 2.0 * o * oh * oh * (c / groups) * k * k);
}

void gpu_conv_residual(benchmark::State& state) {
    const auto d = gpu_device(state);
    if (!d) return;
    const G x = gpu_random({1, 48, 256, 256}, 1.0f, *d);
    const G r = gpu_random({1, 48, 256, 256}, 1.0f, *d);
    const G w = gpu_random({48, 48, 3, 3}, 0.1f, *d);
    const G b = gpu_random({48}, 0.1f, *d);
    Conv2dParams p;
    p.padding = {1, 1};
    const ConvEpilogue<Gpu> e{true, r};
    gpu_loop(state, *d, [&] { return conv2d_fused(x, w, b, p, e); });
    gflops(state, 2.0 * 48 * 256 * 256 * 48 * 9);
}

void gpu_matmul_attention(benchmark::State& state) {
    const auto d = gpu_device(state);
    if (!d) return;
    const G a = gpu_random({4, 12, 1024, 32}, 1.0f, *d);
    const G b = gpu_random({4, 12, 32, 1024}, 1.0f, *d);
    gpu_loop(state, *d, [&] { return matmul(a, b); });
    gflops(state, 2.0 * 4 * 12 * 1024 * 1024 * 32);
}

void gpu_fused_band_attention(benchmark::State& state) {
    const auto d = gpu_device(state);
    if (!d) return;
    const G qkv = gpu_random({1, 1152, 64, 64}, 1.0f, *d);
    gpu_loop(state, *d, [&] { return band_attention(qkv, 4); });
    // Two products per band and head, hence twice the count of gpu_matmul_attention: about 6.44
    // GFLOP against 3.22.
    gflops(state, 4.0 * 4 * 12 * 1024.0 * 1024.0 * 32);
}

// Must stay above the registrations: they read it during static initialisation, which runs in
// order of definition within a source file.
const int kAllCores = static_cast<int>(std::thread::hardware_concurrency());

// Rates need wall time, since the default CPU time covers the main thread only and would leave out
// the other OpenMP threads.
#define THREADS Arg(1)->Arg(kAllCores)->UseRealTime()->Unit(benchmark::kMillisecond)
// The arguments after the name are c, o, hw, k, stride and groups.
BENCHMARK_CAPTURE(conv, k3_192_to_192_at_256, 192, 192, 256, 3, 1, 1)->THREADS;
BENCHMARK_CAPTURE(conv, k3_96_to_96_at_256, 96, 96, 256, 3, 1, 1)->THREADS;
BENCHMARK_CAPTURE(conv, k1_768_to_768_at_128, 768, 768, 128, 1, 1, 1)->THREADS;
BENCHMARK_CAPTURE(conv, k3s2_384_to_384_at_256, 384, 384, 256, 3, 2, 1)->THREADS;
BENCHMARK_CAPTURE(conv, dw7_384_at_64, 384, 384, 64, 7, 1, 384)->THREADS;
// The output has the shape that fused_band_attention takes as input.
BENCHMARK_CAPTURE(conv, k1_384_to_1152_at_64, 384, 1152, 64, 1, 1, 1)->THREADS;
BENCHMARK(conv_residual)->THREADS;
BENCHMARK(matmul_attention)->THREADS;
BENCHMARK(fused_band_attention)->THREADS;
BENCHMARK(silu_map)->THREADS;
BENCHMARK(channel_cat)->THREADS;

// No thread argument here. Wall time is needed because the calling thread mostly waits for the
// device.
#define GPU UseRealTime()->Unit(benchmark::kMillisecond)
BENCHMARK_CAPTURE(gpu_conv, k3_192_to_192_at_256, 192, 192, 256, 3, 1, 1)->GPU;
BENCHMARK_CAPTURE(gpu_conv, k3_96_to_96_at_256, 96, 96, 256, 3, 1, 1)->GPU;
BENCHMARK_CAPTURE(gpu_conv, k1_768_to_768_at_128, 768, 768, 128, 1, 1, 1)->GPU;
BENCHMARK_CAPTURE(gpu_conv, k3s2_384_to_384_at_256, 384, 384, 256, 3, 2, 1)->GPU;
BENCHMARK_CAPTURE(gpu_conv, dw7_384_at_64, 384, 384, 64, 7, 1, 384)->GPU;
BENCHMARK_CAPTURE(gpu_conv, k1_384_to_1152_at_64, 384, 1152, 64, 1, 1, 1)->GPU;
BENCHMARK(gpu_conv_residual)->GPU;
BENCHMARK(gpu_matmul_attention)->GPU;
BENCHMARK(gpu_fused_band_attention)->GPU;

} // namespace
} // namespace vashtralen

// The processor backend's own kernels (band attention, SiLU) run at this level; under
// ONEDNN_MAX_CPU_ISA the narrower forms are timed.
int main(int argc, char** argv) {
    // Context must be added before the run, as it is printed in the report's header.
    benchmark::AddCustomContext("cpu_isa", vashtralen::cpu_isa_name(vashtralen::cpu_isa()));
    benchmark::Initialize(&argc, argv);
    // Initialize has already removed the flags it knows from argv, so whatever is left is an
    // error, such as a mistyped filter flag.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
