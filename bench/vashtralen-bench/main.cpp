// Runs the detection network and prints its speed and memory:
//   vashtralen-bench [--record FILE] [--runs N] [--threads N] [--dump DIR] [--input-raw FILE]
//                    [--stages] [--gpu N] [--side-by-side N] [--busy K] [IMAGE ...]
// With IMAGE arguments it judges each picture as the program does (decode, letterbox, forward,
// decision) and prints its highest class score and verdict, then the median time per image.
// With --gpu N the timed passes run on the N-th processor (software) Vulkan adapter, such as
// lavapipe, instead of the CPU backend.
// With --side-by-side N it compares N passes one after the other on all threads with N passes
// run at once, each on its share of the threads, as the program runs a batch on the processor.
// With --busy K each timed pass is followed by one with K other processes beside it that keep a
// core busy each, and the ratio of their medians is printed.
#include "busy_load.hpp"
#include "core/src/detector/balancer.hpp"
#include "core/src/image/codec.hpp"
#include "core/src/model/decode_model_record.hpp"
#include "core/src/model/last.hpp"
#include "core/src/record/model_record_bytes.hpp"
#include "fma_peak.hpp"
#include "tensor/cpu/cpu_isa.hpp"
#include "tensor/gpu_runtime.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <omp.h>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

using namespace vashtralen;
using Clock = std::chrono::steady_clock;

// Multiply-adds of one pass as written, each counted as two operations: 254.1 G in the
// convolutions and 32.2 G in the attention products (16 blocks, 12 heads, 1024 x 1024 tokens
// per band, two products of depth 32). Faster algorithms do not lower it.
constexpr double kForwardGflop = 572.6;

struct Options {
    std::optional<std::string> record;
    int runs = 5;
    std::optional<int> threads;
    std::optional<std::string> dump_dir;
    std::optional<std::string> input_raw;
    bool stages = false;
    std::optional<std::uint64_t> gpu;
    std::optional<int> side_by_side;
    std::optional<int> busy;
    std::vector<std::string> images;
};

[[noreturn]] void usage_error(const std::string& what) {
    std::cerr
        << "vashtralen-bench: " << what << "\n"
        << "usage: vashtralen-bench [--record FILE] [--runs N] [--threads N] [--dump DIR] "
           "[--input-raw FILE] [--stages] [--gpu N] [--side-by-side N] [--busy K] [IMAGE ...]\n"
        << "  --gpu N  time the passes on the N-th processor-kind Vulkan adapter (a software\n"
        << "           adapter such as lavapipe, counted from 0) instead of the CPU backend\n"
        << "  --side-by-side N  passes per second, N one after the other on all threads against\n"
        << "           N at once on a share of the threads each (rounds alternate, --runs of "
           "each)\n"
        << "  --busy K  each timed pass on the processor is followed by one with K processes\n"
        << "           beside it that keep a core busy each; prints the slowdown\n";
    std::exit(2);
}

int parse_positive(const std::string& option, const std::string& text) {
    if (text.empty() || text.size() > 6 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        usage_error(option + " needs a positive whole number, got \"" + text + "\"");
    const int v = std::stoi(text);
    if (v < 1) usage_error(option + " needs a positive whole number, got \"" + text + "\"");
    return v;
}

std::uint64_t parse_index(const std::string& option, const std::string& text) {
    if (text.empty() || text.size() > 6 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        usage_error(option + " needs an adapter index (0, 1, ...), got \"" + text + "\"");
    return std::stoull(text);
}

Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage_error(a + " needs a value");
            return argv[++i];
        };
        if (a == "--record")
            o.record = value();
        else if (a == "--runs")
            o.runs = parse_positive(a, value());
        else if (a == "--threads")
            o.threads = parse_positive(a, value());
        else if (a == "--dump")
            o.dump_dir = value();
        else if (a == "--input-raw")
            o.input_raw = value();
        else if (a == "--stages")
            o.stages = true;
        else if (a == "--gpu")
            o.gpu = parse_index(a, value());
        else if (a == "--side-by-side")
            o.side_by_side = parse_positive(a, value());
        else if (a == "--busy")
            o.busy = parse_positive(a, value());
        else if (a == "--help" || a == "-h")
            usage_error("help");
        else if (a.starts_with("--"))
            usage_error("unknown option " + a);
        else
            o.images.push_back(a);
    }
    if (o.busy && (o.gpu || o.side_by_side || !o.images.empty()))
        usage_error("--busy applies to the timed passes on the processor only");
    return o;
}

double rss_mb(const char* field) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.starts_with(field)) return std::stod(line.substr(std::strlen(field))) / 1024.0;
    return 0.0;
}

// Lets the next reading of the peak start from the current resident size.
void reset_peak_rss() {
    std::ofstream f("/proc/self/clear_refs");
    f << "5";
}

Tensor<Cpu> read_raw_input(const std::string& path) {
    const std::size_t n = 3 * network::kInputSize * network::kInputSize;
    std::ifstream f(path, std::ios::binary);
    if (!f) usage_error("cannot open " + path);
    std::vector<float> values(n);
    f.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(n * sizeof(float)));
    if (static_cast<std::size_t>(f.gcount()) != n * sizeof(float) || f.peek() != EOF)
        usage_error(path + " must hold exactly 3 x 1024 x 1024 little-endian float32 values");
    return Tensor<Cpu>::from_vector(
        std::move(values), {1, 3, network::kInputSize, network::kInputSize}, Device<Cpu>::cpu());
}

// The timed passes' input: --input-raw's file, or all zeros.
Tensor<Cpu> bench_input(const Options& o) {
    return o.input_raw ? read_raw_input(*o.input_raw)
                       : Tensor<Cpu>::zeros({1, 3, network::kInputSize, network::kInputSize},
                                            Device<Cpu>::cpu());
}

void dump_output(const Options& o, std::size_t index, const Tensor<Cpu>& out) {
    if (!o.dump_dir) return;
    std::filesystem::create_directories(*o.dump_dir);
    const auto path = std::filesystem::path(*o.dump_dir) / (std::to_string(index) + ".f32");
    const std::vector<float> v = out.to_vector();
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * 4));
    if (!f) {
        std::cerr << "vashtralen-bench: cannot write " << path << "\n";
        std::exit(1);
    }
}

double process_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// The whole load of one model: copy of the record (the embedded one, or the file's bytes),
// decode, convert, construction, loading.
template <class B>
Model<B> load_model_from(const Options& o, const Device<B>& dev) {
    RecordBytes bytes;
    if (o.record) {
        std::ifstream f(*o.record, std::ios::binary);
        if (!f) usage_error("cannot open " + *o.record);
        bytes.resize(static_cast<std::size_t>(std::filesystem::file_size(*o.record)));
        f.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!f) usage_error("cannot read " + *o.record);
    } else {
        bytes = copy_model_record_bytes();
    }
    ModelRecord<B> record = decode_model_record<B>(std::move(bytes), dev);
    Model<B> model = Model<B>::create(dev);
    model.load_parameters(std::move(record));
    return model;
}

// Timed loads, then timed passes on one input (all zeros or a raw file).
int run_timing(const Options& o) {
    const Device<Cpu> dev = Device<Cpu>::cpu();
    const double base_mb = rss_mb("VmRSS:");
    std::vector<double> load_ms;
    double load_peak_mb = 0.0;
    std::optional<Model<Cpu>> loaded;
    for (int r = 0; r < o.runs; ++r) {
        loaded.reset();
        const double before_mb = rss_mb("VmRSS:");
        reset_peak_rss();
        const auto t0 = Clock::now();
        loaded.emplace(load_model_from(o, dev));
        load_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        load_peak_mb = std::max(load_peak_mb, rss_mb("VmHWM:") - before_mb);
    }
    const double record_mb =
        static_cast<double>(o.record ? std::filesystem::file_size(*o.record) : MODEL_RECORD_SIZE) /
        (1024.0 * 1024.0);
    std::printf("load_ms median=%.1f min=%.1f max=%.1f runs=%d (%s record)\n", median(load_ms),
                *std::min_element(load_ms.begin(), load_ms.end()),
                *std::max_element(load_ms.begin(), load_ms.end()), o.runs,
                o.record ? "file" : "embedded");
    std::printf("load_peak_mb %.0f (record %.0f, ratio %.2f)\n", load_peak_mb, record_mb,
                load_peak_mb / record_mb);
    Model<Cpu> model = std::move(*loaded);
    loaded.reset();
    Tensor<Cpu> input = bench_input(o);

    std::vector<std::string> order;
    std::map<std::string, std::vector<double>> stage_ms, stage_cpu_ms;
    Clock::time_point last;
    double last_cpu = 0.0;
    StageProbe<Cpu> probe = [&](std::string_view stage, const Tensor<Cpu>&) {
        const auto now = Clock::now();
        const double now_cpu = process_cpu_ms();
        const std::string name(stage);
        if (!stage_ms.contains(name)) order.push_back(name);
        stage_ms[name].push_back(std::chrono::duration<double, std::milli>(now - last).count());
        stage_cpu_ms[name].push_back(now_cpu - last_cpu);
        last = now;
        last_cpu = now_cpu;
    };

    // The loaded parameters (and the input) are resident from here on.
    const double loaded_mb = rss_mb("VmRSS:");
    reset_peak_rss();

    // Warm-up: runs the deferred initialisers and creates the primitives.
    {
        Tensor<Cpu> out = model.forward(input);
        if (o.runs == 0) dump_output(o, 0, out);
    }
    const double warm_mb = rss_mb("VmRSS:");
    const double warm_peak_mb = rss_mb("VmHWM:");
    reset_peak_rss();
    stage_ms.clear();
    stage_cpu_ms.clear();
    order.clear();

    // The peak is taken before and after the timed passes, and briefly after each of them, and the
    // best kept: on a shared machine a burst of other work can last through one measurement, and a
    // low peak would inflate the efficiency.
    const int threads = omp_get_max_threads();
    double peak1 = bench::fma_peak_gflops(1);
    double peak = threads == 1 ? peak1 : bench::fma_peak_gflops(threads);

    // Each pass takes the threads the program's would (all of them on a quiet machine); the
    // busy passes' counts make their primitives in a warm-up pass of their own.
    std::vector<double> ms, cpu_ms, busy_ms, quiet_threads, busy_threads;
    if (o.busy) {
        const bench::BusyLoad load(*o.busy);
        const ProcessorThreadLimit limit(processor_threads_for_next_pass());
        (void)model.forward(input);
    }
    for (int r = 0; r < o.runs; ++r) {
        std::optional<ProcessorThreadLimit> limit(processor_threads_for_next_pass());
        quiet_threads.push_back(omp_get_max_threads());
        const double c0 = process_cpu_ms();
        const auto t0 = Clock::now();
        last = t0;
        last_cpu = c0;
        Tensor<Cpu> out = model.forward_with(input, Path::Fast, o.stages ? &probe : nullptr);
        limit.reset();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        cpu_ms.push_back(process_cpu_ms() - c0);
        dump_output(o, static_cast<std::size_t>(r), out);
        const double p = bench::fma_peak_gflops(threads, 2);
        peak = std::max(peak, p);
        if (threads == 1) peak1 = std::max(peak1, p);
        if (o.busy) {
            const bench::BusyLoad load(*o.busy);
            const ProcessorThreadLimit busy_limit(processor_threads_for_next_pass());
            busy_threads.push_back(omp_get_max_threads());
            const auto b0 = Clock::now();
            (void)model.forward(input);
            busy_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - b0).count());
        }
    }
    const double peak_mb = std::max({rss_mb("VmHWM:"), warm_mb, warm_peak_mb});
    std::printf("forward_ms median=%.1f min=%.1f max=%.1f runs=%d threads=%d\n", median(ms),
                *std::min_element(ms.begin(), ms.end()), *std::max_element(ms.begin(), ms.end()),
                o.runs, omp_get_max_threads());
    // On a shared machine the wall time overstates; the processor time of the pass tells how much
    // work it was (with one thread it is close to the wall time of an idle core).
    std::printf("forward_cpu_ms median=%.1f\n", median(cpu_ms));
    peak1 = std::max(peak1, bench::fma_peak_gflops(1));
    peak = threads == 1 ? peak1 : std::max(peak, bench::fma_peak_gflops(threads));
    // The instruction set of oneDNN's kernels and ours (ONEDNN_MAX_CPU_ISA caps it).
    std::printf("cpu_isa value=%s\n", cpu_isa_name(cpu_isa()));
    std::printf("fma_peak_gflops threads=1 value=%.1f (%s)\n", peak1, bench::fma_peak_isa());
    if (threads != 1)
        std::printf("fma_peak_gflops threads=%d value=%.1f (%s)\n", threads, peak,
                    bench::fma_peak_isa());
    std::printf("forward_efficiency value=%.3f (%.1f GFLOP / %.1f ms = %.1f GFLOP/s at %d "
                "threads)\n",
                kForwardGflop / (median(ms) * 1e-3) / peak, kForwardGflop, median(ms),
                kForwardGflop / (median(ms) * 1e-3), threads);
    // Working memory of a pass: the peak beyond what the loaded model holds (buffers the tensor
    // library keeps for reuse count, they are part of what a pass needs).
    std::printf("peak_rss_mb %.0f (before the model %.0f, model loaded %.0f, after warm-up %.0f; "
                "forward working memory %.0f)\n",
                peak_mb, base_mb, loaded_mb, warm_mb, peak_mb - loaded_mb);
    if (o.busy)
        std::printf("busy_slowdown value=%.2f (quiet %.1f ms, busy %.1f ms, medians of %d passes "
                    "each, %d busy processes; pass threads quiet %.0f, busy %.0f)\n",
                    median(busy_ms) / median(ms), median(ms), median(busy_ms), o.runs, *o.busy,
                    median(quiet_threads), median(busy_threads));
    if (o.stages) {
        for (const auto& name : order)
            std::printf("stage %-8s median_ms=%.1f cpu_ms=%.1f\n", name.c_str(),
                        median(stage_ms[name]), median(stage_cpu_ms[name]));
    }
    return 0;
}

// Timed passes on a processor-kind Vulkan adapter: the same forward_ms line with the device, and
// the device memory the runtime holds.
int run_gpu_timing(const Options& o) {
    const Device<Gpu> dev = Device<Gpu>::processor(*o.gpu);
    const DeviceClient client(dev);
    const std::uint64_t allocations_before = client.memory_allocations();
    const auto t_load = Clock::now();
    const Model<Gpu> model = load_model_from(o, dev);
    client.synchronize();
    const std::uint64_t allocations_loaded = client.memory_allocations();
    std::printf("load_ms %.1f device=%s \"%s\"\n",
                std::chrono::duration<double, std::milli>(Clock::now() - t_load).count(),
                dev.name().c_str(), client.adapter_name().c_str());
    const std::uint64_t parameters_bytes = client.memory_in_use();
    const std::vector<float> values =
        o.input_raw ? read_raw_input(*o.input_raw).to_vector()
                    : std::vector<float>(3 * network::kInputSize * network::kInputSize, 0.0f);
    const Shape shape{1, 3, network::kInputSize, network::kInputSize};

    std::vector<std::string> order;
    std::map<std::string, std::vector<double>> stage_ms;
    Clock::time_point last;
    // Waits at each stage's end, so that the time of a stage is its own.
    StageProbe<Gpu> probe = [&](std::string_view stage, const Tensor<Gpu>&) {
        client.synchronize();
        const auto now = Clock::now();
        const std::string name(stage);
        if (!stage_ms.contains(name)) order.push_back(name);
        stage_ms[name].push_back(std::chrono::duration<double, std::milli>(now - last).count());
        last = now;
    };
    {
        // Warm-up: builds the pipelines and fills the pools.
        const Tensor<Gpu> out = model.forward(Tensor<Gpu>::from_vector(values, shape, dev));
        (void)max_all(out).item();
    }
    const std::uint64_t allocations_warm = client.memory_allocations();
    std::vector<double> ms;
    std::uint64_t submits = 0, barriers = 0;
    for (int r = 0; r < o.runs; ++r) {
        Tensor<Gpu> input = Tensor<Gpu>::from_vector(values, shape, dev);
        client.synchronize();
        const std::uint64_t submits_before = client.submissions();
        const std::uint64_t barriers_before = client.barriers();
        const auto t0 = Clock::now();
        last = t0;
        const Tensor<Gpu> out =
            model.forward_with(std::move(input), Path::Fast, o.stages ? &probe : nullptr);
        client.synchronize();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        submits += client.submissions() - submits_before;
        barriers += client.barriers() - barriers_before;
        if (r == 0 && o.dump_dir)
            dump_output(o, 0,
                        Tensor<Cpu>::from_vector(out.to_vector(), out.shape(), Device<Cpu>::cpu()));
    }
    std::printf("forward_ms median=%.1f min=%.1f max=%.1f runs=%d device=%s\n", median(ms),
                *std::min_element(ms.begin(), ms.end()), *std::max_element(ms.begin(), ms.end()),
                o.runs, dev.name().c_str());
    // The pool keeps what the passes needed, so what the runtime holds after them is the
    // parameters plus the working memory of one pass.
    std::printf("device_memory_mb in_use=%.0f held=%.0f (parameters %.0f)\n",
                static_cast<double>(client.memory_in_use()) / (1024.0 * 1024.0),
                static_cast<double>(client.memory_reserved()) / (1024.0 * 1024.0),
                static_cast<double>(parameters_bytes) / (1024.0 * 1024.0));
    if (o.stages) {
        for (const auto& name : order)
            std::printf("stage %-8s median_ms=%.1f\n", name.c_str(), median(stage_ms[name]));
    }
    // With every handle of the passes dropped and the device left idle long enough for its pool
    // to go back, the runtime holds the parameters only.
    const std::uint64_t allocations_passes = client.memory_allocations();
    client.synchronize();
    std::this_thread::sleep_for(3 * kGpuIdleTrimDelay);
    const double after = static_cast<double>(client.memory_reserved());
    std::printf("device_memory_after_mb value=%.1f (parameters %.1f, %+.1f %%)\n",
                after / (1024.0 * 1024.0),
                static_cast<double>(parameters_bytes) / (1024.0 * 1024.0),
                100.0 * (after / static_cast<double>(parameters_bytes) - 1.0));
    std::printf("device_allocations load=%llu first_pass=%llu pass=%.1f (vkAllocateMemory calls; "
                "later passes averaged)\n",
                static_cast<unsigned long long>(allocations_loaded - allocations_before),
                static_cast<unsigned long long>(allocations_warm - allocations_loaded),
                o.runs ? static_cast<double>(allocations_passes - allocations_warm) / o.runs : 0.0);
    // Queue submissions and pipeline barriers of one pass (the stage probe's waits submit too).
    const double passes = o.runs > 0 ? o.runs : 1;
    std::printf("gpu_submits_per_pass value=%.0f\n", static_cast<double>(submits) / passes);
    std::printf("gpu_barriers_per_pass value=%.0f\n", static_cast<double>(barriers) / passes);
    return 0;
}

// One line per picture: "score\t<highest class score>\tflagged\t<0|1>\t<path>".
int run_images(const Options& o) {
    const Device<Cpu> dev = Device<Cpu>::cpu();
    Balancer<Cpu> balancer;
    balancer.threshold = kDetectionThreshold;
    balancer.models.emplace_back(dev, load_model_from(o, dev));
    std::vector<double> ms;
    int status = 0;
    for (const std::string& path : o.images) {
        const auto t0 = Clock::now();
        auto picture = open_image(path);
        if (!picture) {
            std::fprintf(stderr, "%s: Failed to open image: %s\n", path.c_str(),
                         picture.error().c_str());
            status = 1;
            continue;
        }
        auto score = balancer.score_at(*picture, 0);
        if (!score) {
            std::fprintf(stderr, "%s: Detection failed: %s\n", path.c_str(),
                         score.error().message().c_str());
            status = 1;
            continue;
        }
        const bool flagged = *score > balancer.threshold;
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        std::printf("score\t%.9g\tflagged\t%d\t%s\n", static_cast<double>(*score), flagged ? 1 : 0,
                    path.c_str());
    }
    if (!ms.empty()) {
        std::printf("image_ms median=%.1f images=%zu threads=%d\n", median(ms), ms.size(),
                    omp_get_max_threads());
    }
    return status;
}

// Rounds alternate between the two ways, so that a change in the machine's load touches both.
int run_side_by_side(const Options& o) {
    const Device<Cpu> dev = Device<Cpu>::cpu();
    const Model<Cpu> model = load_model_from(o, dev);
    const Tensor<Cpu> input = bench_input(o);
    const int n = *o.side_by_side;
    const int share = processor_thread_share(static_cast<std::size_t>(n));
    auto one_after_another = [&] {
        for (int i = 0; i < n; ++i)
            (void)model.forward(input);
    };
    auto at_once = [&] {
        std::vector<std::thread> passes;
        for (int i = 0; i < n; ++i)
            passes.emplace_back([&] {
                const ProcessorThreadLimit limit(share);
                (void)model.forward(input);
            });
        for (auto& t : passes)
            t.join();
    };
    auto timed = [](auto&& f) {
        const auto t0 = Clock::now();
        f();
        return std::chrono::duration<double>(Clock::now() - t0).count();
    };
    // Warm-up of both: the primitives are made per thread count.
    one_after_another();
    at_once();
    std::vector<double> seq, par;
    for (int r = 0; r < o.runs; ++r) {
        seq.push_back(n / timed(one_after_another));
        par.push_back(n / timed(at_once));
    }
    std::printf("side_by_side passes=%d threads=%d share=%d one_after_another_per_s=%.3f "
                "at_once_per_s=%.3f ratio=%.3f runs=%d\n",
                n, processor_threads(), share, median(seq), median(par), median(par) / median(seq),
                o.runs);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const Options o = parse_options(argc, argv);
    if (o.threads) omp_set_num_threads(*o.threads);
    if (!o.images.empty()) return run_images(o);
    if (o.gpu) return run_gpu_timing(o);
    if (o.side_by_side) return run_side_by_side(o);
    return run_timing(o);
}
