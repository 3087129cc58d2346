// image-bench [photo.jpg] [iterations]: medians of reading + decoding + RGB conversion and of the
// letterbox to 1024 x 1024, pinned to one core. Without a file it writes a 4000 x 3000 JPEG
// (12 megapixels, 4:2:0, quality 90, noisy like a camera photo) with ImageMagick's convert first.
#include "core/src/image/codec.hpp"
#include "core/src/image/letterbox.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sched.h>
#include <string>
#include <time.h>
#include <vector>

using namespace vashtralen;

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// CPU time of this thread: on a loaded machine the wall time also counts waiting for the core.
double cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

} // namespace

int main(int argc, char** argv) {
    std::filesystem::path file;
    if (argc > 1) {
        file = argv[1];
    } else {
        file = std::filesystem::temp_directory_path() / "vashtralen-image-bench-12mp.jpg";
        if (!std::filesystem::exists(file)) {
            const std::string command =
                "convert -size 4000x3000 -seed 7 plasma:fractal -blur 0x1 "
                "-attenuate 0.25 +noise Gaussian -sampling-factor 2x2 -quality 90 " +
                file.string();
            if (std::system(command.c_str()) != 0) {
                std::fprintf(stderr, "cannot write the test photo with convert\n");
                return 1;
            }
        }
    }
    const int iterations = argc > 2 ? std::max(1, std::atoi(argv[2])) : 21;

    // One core: the figures are per image and per worker.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    sched_setaffinity(0, sizeof one, &one);

    std::vector<double> decode, boxing, total, decode_cpu, boxing_cpu, total_cpu;
    std::uint32_t width = 0, height = 0;
    for (int i = 0; i < iterations + 1; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const double cpu_start = cpu_ms();
        auto picture = open_image(file);
        const double decoded = ms_since(start);
        const double cpu_decoded = cpu_ms();
        if (!picture) {
            std::fprintf(stderr, "%s\n", picture.error().c_str());
            return 1;
        }
        const auto box_start = std::chrono::steady_clock::now();
        const RgbImage boxed = letterbox(*picture, 1024, 1024);
        const double boxed_ms = ms_since(box_start);
        const double all = ms_since(start);
        const double cpu_end = cpu_ms();
        width = picture->width;
        height = picture->height;
        if (boxed.pixels.size() != 1024u * 1024u * 3u) return 1;
        if (i == 0) continue; // warm-up: page cache, allocator
        decode.push_back(decoded);
        boxing.push_back(boxed_ms);
        total.push_back(all);
        decode_cpu.push_back(cpu_decoded - cpu_start);
        boxing_cpu.push_back(cpu_end - cpu_decoded);
        total_cpu.push_back(cpu_end - cpu_start);
    }
    std::printf("image %s: %u x %u, %ju bytes, %d iterations on 1 core\n", file.c_str(), width,
                height, static_cast<std::uintmax_t>(std::filesystem::file_size(file)), iterations);
    std::printf("decode_ms median=%.2f cpu_median=%.2f (read + decode + RGB)\n", median(decode),
                median(decode_cpu));
    std::printf("letterbox_ms median=%.2f cpu_median=%.2f\n", median(boxing), median(boxing_cpu));
    std::printf("total_ms median=%.2f cpu_median=%.2f\n", median(total), median(total_cpu));
    return 0;
}
