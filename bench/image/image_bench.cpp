// image-bench [photo.jpg] [iterations]: medians of reading + decoding + RGB conversion and of the
// letterbox to 1024 x 1024, pinned to one core. Without a file it writes a 4000 x 3000 JPEG
// (12 megapixels, 4:2:0, quality 90, noisy like a camera photo) with ImageMagick's convert first,
// and then runs the large-picture cases.
// image-bench --large [name-part]: only the large-picture cases (those whose name holds the part):
// the time and the peak memory of opening one large picture, each in a child process of its own,
// for the same picture in several sample formats and strip layouts.
#include "core/src/image/codec.hpp"
#include "core/src/image/letterbox.hpp"
#include "large_pictures.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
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

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(field);
    while (std::getline(in, line)) {
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') {
            return std::atol(line.c_str() + n + 1);
        }
    }
    return -1;
}

struct LargeResult {
    double wall_ms = 0;
    double cpu_ms = 0; // user + system of the child
    long peak_kib = 0; // the highest resident size reached while opening, above the start
    std::uint32_t width = 0, height = 0;
    char error[200] = {};
};

// Opens the file in a forked child, so that each case starts from the same memory and its peak
// is its own: the child resets its high-water mark, opens the picture and reports.
bool run_large(const std::filesystem::path& file, LargeResult& result) {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        ::close(fds[0]);
        ::alarm(600);
        LargeResult r;
        {
            std::ofstream reset("/proc/self/clear_refs");
            reset << "5";
        }
        const long base = status_kib("VmRSS");
        const auto start = std::chrono::steady_clock::now();
        auto picture = open_image(file);
        r.wall_ms = ms_since(start);
        r.peak_kib = status_kib("VmHWM") - base;
        if (picture) {
            r.width = picture->width;
            r.height = picture->height;
        } else {
            std::snprintf(r.error, sizeof r.error, "%s", picture.error().c_str());
        }
        const ssize_t written = ::write(fds[1], &r, sizeof r);
        ::_exit(written == sizeof r ? 0 : 1);
    }
    ::close(fds[1]);
    const ssize_t got = ::read(fds[0], &result, sizeof result);
    ::close(fds[0]);
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    if (got != sizeof result || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    const auto ms = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
    };
    result.cpu_ms = ms(usage.ru_utime) + ms(usage.ru_stime);
    return true;
}

constexpr int kLargeRuns = 3;

int large_cases(const char* only) {
    using bench::LargePicture;
    using bench::PictureKind;
    const std::vector<LargePicture> cases = {
        {"png-bits1-23000x23000", PictureKind::PngBits1, 23000, 23000},
        {"png-grey8-20000x20000", PictureKind::PngGrey8, 20000, 20000},
        {"png-grey8-13000x13000", PictureKind::PngGrey8, 13000, 13000},
        {"png-rgb8-13000x13000", PictureKind::PngRgb8, 13000, 13000},
        {"tiff-rgb8-13000x13000-one-strip", PictureKind::TiffRgb8, 13000, 13000, 0},
        {"tiff-rgb8-13000x13000-strips-of-64", PictureKind::TiffRgb8, 13000, 13000, 64},
        {"tiff-rgb8-13000x13000-strips-of-1", PictureKind::TiffRgb8, 13000, 13000, 1},
        {"tiff-grey8-23000x23000-one-strip", PictureKind::TiffGrey8, 23000, 23000, 0},
        {"tiff-grey8-13000x13000-one-strip", PictureKind::TiffGrey8, 13000, 13000, 0},
        {"tiff-grey8-13000x13000-strips-of-64", PictureKind::TiffGrey8, 13000, 13000, 64},
        {"bmp-rgb24-8000x8000", PictureKind::Bmp24, 8000, 8000},
        {"bmp-rle8-8000x8000", PictureKind::BmpRle8, 8000, 8000},
    };
    const auto folder = std::filesystem::temp_directory_path() / "vashtralen-image-bench";
    std::printf("large pictures (limit %ju bytes of RGB), median of %d runs, each in a child "
                "process\n",
                static_cast<std::uintmax_t>(kDecodedImageLimit), kLargeRuns);
    int failures = 0;
    for (const LargePicture& c : cases) {
        if (only && c.name.find(only) == std::string::npos) continue;
        std::filesystem::path file;
        try {
            file = bench::write_large_picture(c, folder);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            return 1;
        }
        // The median of a few runs: a fresh process's first large allocation can stall on a
        // busy machine.
        LargeResult r;
        std::vector<double> wall, cpu;
        bool ran = true;
        for (int run = 0; run < kLargeRuns && ran; ++run) {
            ran = run_large(file, r);
            wall.push_back(r.wall_ms);
            cpu.push_back(r.cpu_ms);
        }
        if (!ran) {
            std::printf("%-36s the child failed\n", c.name.c_str());
            ++failures;
            continue;
        }
        r.wall_ms = median(wall);
        r.cpu_ms = median(cpu);
        char outcome[260];
        if (r.error[0])
            std::snprintf(outcome, sizeof outcome, "refused: %s", r.error);
        else
            std::snprintf(outcome, sizeof outcome, "decoded %u x %u", r.width, r.height);
        std::printf("%-36s file_kib=%-7ju wall_ms=%-9.1f cpu_ms=%-9.1f peak_mib=%-7.1f %s\n",
                    c.name.c_str(),
                    static_cast<std::uintmax_t>(std::filesystem::file_size(file) / 1024), r.wall_ms,
                    r.cpu_ms, static_cast<double>(r.peak_kib) / 1024.0, outcome);
        std::fflush(stdout);
    }
    return failures ? 1 : 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--large")
        return large_cases(argc > 2 ? argv[2] : nullptr);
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

    std::vector<double> decode, boxing, total, decode_cpu, boxing_cpu, total_cpu, rows, rows_cpu;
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
        // The scan's way: opened and letterboxed in one, a JPEG row by row onto the canvas.
        auto opened = open_image_file(file);
        const auto rows_start = std::chrono::steady_clock::now();
        const double cpu_rows_start = cpu_ms();
        auto letterboxed =
            opened ? open_image_letterboxed(*opened, 1024, 1024) : std::unexpected(opened.error());
        rows.push_back(ms_since(rows_start));
        rows_cpu.push_back(cpu_ms() - cpu_rows_start);
        if (!letterboxed || letterboxed->canvas.pixels != boxed.pixels) return 1;
    }
    std::printf("image %s: %u x %u, %ju bytes, %d iterations on 1 core\n", file.c_str(), width,
                height, static_cast<std::uintmax_t>(std::filesystem::file_size(file)), iterations);
    std::printf("decode_ms median=%.2f cpu_median=%.2f (read + decode + RGB)\n", median(decode),
                median(decode_cpu));
    std::printf("letterbox_ms median=%.2f cpu_median=%.2f\n", median(boxing), median(boxing_cpu));
    std::printf("total_ms median=%.2f cpu_median=%.2f\n", median(total), median(total_cpu));
    std::printf(
        "letterboxed_ms median=%.2f cpu_median=%.2f (the scan's way: open_image_letterboxed, "
        "the same bytes)\n",
        median(rows), median(rows_cpu));
    if (argc > 1) return 0;
    // The large cases inherit the one-core affinity.
    std::fflush(stdout);
    return large_cases(nullptr);
}
