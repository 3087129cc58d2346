// Throughput of the video pipeline and of the image driver with a detector that answers at once,
// against ffmpeg's own rates; with --real, the real CPU network end to end.
//
//   pipeline-bench [--frames N] [--runs R] [--images N]
//   pipeline-bench --real [--runs R]
//   pipeline-bench --folder N [--runs R] [--mixed] [--size WxH] [--busy K] [--video F]
//       (N photos, 12 megapixels unless --size or --mixed, through the real CPU network against
//       its forward-only rate; --video a 1080p video of F frames too; --busy K the same again
//       beside K processes that keep a core busy each)
#include "base/process.hpp"
#include "busy_load.hpp"
#include "console/src/processor/driver.hpp"
#include "console/src/processor/ffmpeg.hpp"
#include "console/src/processor/video.hpp"
#include "core/src/detector/detector.hpp"
#include "core/src/image/codec.hpp"
#include "tensor/cpu_runtime.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <vector>

using namespace vashtralen;
using namespace vashtralen::processor;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Sorts its own copy, so the caller's order stays. It needs at least one value; for an even count
// it takes the upper of the middle two, index 2 of 4.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

bool ffmpeg(std::vector<std::string> args) {
    // -y makes ffmpeg overwrite an existing output instead of asking. The result is false both
    // when the tool cannot be run and when it exits with an error.
    std::vector<std::string> all = {"-hide_banner", "-loglevel", "error", "-y"};
    all.insert(all.end(), args.begin(), args.end());
    auto r = run_captured("ffmpeg", all);
    return r && r->status.success();
}

// Answers with a fixed flag without looking at the pixels, so a pipeline run with it measures
// decoding, hand-over and encoding but no network time.
struct InstantDetector {
    bool flag = false;
    std::expected<bool, std::string> detect_at(const RgbImage&, std::uint64_t) const {
        return flag;
    }
    std::expected<bool, std::string> detect_any(const RgbImage&) const { return flag; }
};

// ffmpeg decoding to raw RGB, bytes read and dropped: the decoder's own rate.
double decode_only(const fs::path& video, std::uint64_t frame_size, std::uint64_t& frames) {
    auto t0 = Clock::now();
    auto child = spawn_decoder(video);
    if (!child) std::abort();
    auto out = child->take_stdout();
    std::vector<std::uint8_t> buf(frame_size);
    frames = 0;
    while (true) {
        auto got = out->read_full(buf);
        // A read shorter than one frame means the end of the video, so a partial frame is not
        // counted.
        if (!got || *got != frame_size) break;
        ++frames;
    }
    // The pipe is closed before the wait. If the loop stopped early, a decoder blocked on a full
    // pipe would otherwise never exit, and neither would the wait.
    out->close();
    (void)child->wait();
    return seconds_since(t0);
}

// Decoder piped straight into the encoder by a plain loop: the two tools' joint rate.
double decode_encode_only(const fs::path& video, const fs::path& clip, std::uint64_t w,
                          std::uint64_t h) {
    // The output file is opened before the clock starts, so creating it is not part of the joint
    // rate.
    Fd clip_fd(::open(clip.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!clip_fd) std::abort();
    auto t0 = Clock::now();
    auto dec = spawn_decoder(video);
    auto enc = spawn_encoder(clip_fd.get(), "mp4", w, h, "25/1");
    if (!dec || !enc) std::abort();
    auto out = dec->take_stdout();
    auto in = enc->take_stdin();
    std::vector<std::uint8_t> buf(w * h * 3);
    while (true) {
        auto got = out->read_full(buf);
        if (!got || *got != buf.size()) break;
        // Writing blocks while the encoder is behind, which in turn holds back the decoder, so the
        // slower tool sets the pace of this loop.
        if (!in->write_all(buf)) break;
    }
    // The encoder finishes its file only on end of input, so its stdin must be closed before
    // waiting for it; the other order would hang. The time returned includes both tools' exit.
    in->close();
    out->close();
    (void)enc->wait();
    (void)dec->wait();
    return seconds_since(t0);
}

// Times one process_video call with the instant detector. With flag false no frame is reported as
// a hit; with true each one is, which puts the encoder to work.
double pipeline(const fs::path& video, const fs::path& out, bool flag, std::uint64_t& frames) {
    InstantDetector det{flag};
    VideoSettings<InstantDetector> settings{det, 1, 1, 4};
    // The channel is unbounded, so process_video can send its events although nobody reads them
    // until it has returned.
    auto [tx, rx] = unbounded_channel<ProgressEvent>();
    auto t0 = Clock::now();
    auto r = process_video(settings, video, out, tx);
    double s = seconds_since(t0);
    if (!r) {
        std::fprintf(stderr, "pipeline failed: %s\n", r.error().c_str());
        std::exit(1);
    }
    frames = 0;
    // Frames are counted from the queued events after the time was taken, so the counting does not
    // weigh on the result.
    while (auto e = rx.try_recv())
        if (std::holds_alternative<ProgressEvent::VideoFrame>(e->value)) ++frames;
    std::error_code ec;
    // The clips are deleted off the clock, so that the next run starts without the output of this
    // one.
    fs::remove_all(out / "videos", ec);
    return s;
}

// The services that run_with calls, reduced to fixed answers: the detector is a plain int, with
// one model and one pass at a time. What remains in the measured time is the driver's own work per
// file, plus decoding if asked for.
struct DriverServices {
    bool flag = false;
    bool decode = false;
    int create_detector(float, std::optional<std::vector<std::uint64_t>>) { return 0; }
    std::size_t model_count(int) { return 1; }
    bool shares_cores(int) { return false; }
    std::size_t passes_at_once(int) { return 1; }
    std::string device_name(int) { return "CPU"; }
    struct Prepared {
        std::optional<std::pair<std::uint32_t, std::uint32_t>> size{{64, 64}};
    };
    std::expected<Prepared, std::string> prepare_image(const ImageFile& f) {
        // The decoded pixels are dropped at once. Only the time matters: the difference from a run
        // without decoding is the cost of opening the picture.
        if (decode) {
            auto img = open_image(f);
            if (!img) return std::unexpected(img.error());
        }
        return Prepared{};
    }
    std::expected<bool, std::string> detect_image(Prepared, int, std::uint64_t) { return flag; }
    // A fixed cost of the run, not of an image: measured on its own below.
    std::string ffmpeg_version() { return "bench"; }
    std::expected<void, std::string> process_video(int, const VideoJob&, Sender<ProgressEvent>&) {
        return {};
    }
};

double driver_run(const fs::path& in, bool flag, bool decode) {
    DriverServices services{flag, decode};
    SharedAppState state;
    Args args;
    args.input_dir = in.native();
    // The receiver is never read, but it stays alive to the end of the function, so the driver has
    // an open channel for the whole run.
    auto [tx, rx] = unbounded_channel<ProgressEvent>();
    auto t0 = Clock::now();
    auto r = run_with(services, args, state, std::move(tx));
    double s = seconds_since(t0);
    if (!r) std::abort();
    std::error_code ec;
    // The output folder lies inside the input folder, so it has to go before the next run looks
    // through that folder again.
    fs::remove_all(in / "_output", ec);
    return s;
}

// Seconds per picture with the real CPU network: a 12-megapixel JPEG through process_image, and
// 1080p frames through the whole video pipeline with every frame detected.
int real_network(const fs::path& dir, int runs) {
    std::printf("loading the CPU network...\n");
    // Loading is done once, ahead of the loops, and is not part of either figure.
    Detector detector = create_detector(kDetectionThreshold, std::nullopt);
    const fs::path jpeg = dir / "photo12mp.jpg";
    if (!ffmpeg({"-f", "lavfi", "-i", "testsrc=size=4000x3000", "-frames:v", "1", jpeg.native()}))
        return 1;
    std::vector<double> t_img;
    for (int r = 0; r < runs; ++r) {
        auto t0 = Clock::now();
        auto res = process_image(jpeg, detector, 0);
        t_img.push_back(seconds_since(t0));
        if (!res) std::printf("  image error: %s\n", res.error().c_str());
    }
    std::printf("  12-megapixel JPEG, process_image end to end: %.3f s\n", median(t_img));
    const fs::path short_video = dir / "short1080.mp4";
    const int real_frames = 10;
    if (!ffmpeg({"-f", "lavfi", "-i", "testsrc=size=1920x1080:rate=25", "-frames:v",
                 std::to_string(real_frames), "-c:v", "libx264", "-pix_fmt", "yuv420p",
                 short_video.native()}))
        return 1;
    std::vector<double> t_vid;
    for (int r = 0; r < runs; ++r) {
        auto t0 = Clock::now();
        // Detector is a variant over balancer types, while VideoSettings is a template on the
        // concrete one. The visit supplies that type, and decay_t strips the const reference from
        // it.
        auto res = std::visit(
            [&](const auto& balancer) {
                using Det = std::decay_t<decltype(balancer)>;
                // Padding 0: every frame runs through the network.
                VideoSettings<Det> settings{balancer, 1, 1, 0};
                auto [tx, rx] = unbounded_channel<ProgressEvent>();
                return process_video(settings, short_video, dir / "out", tx);
            },
            detector);
        t_vid.push_back(seconds_since(t0));
        if (!res) std::printf("  video error: %s\n", res.error().c_str());
        std::error_code ec;
        fs::remove_all(dir / "out" / "videos", ec);
    }
    // The time per frame is the whole call divided by the 10 frames, so it also carries a tenth of
    // the start-up and shutdown of the tools.
    std::printf("  1080p video, %d frames through the pipeline: %.3f s per frame\n", real_frames,
                median(t_vid) / real_frames);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}

// The image loop of a run as the program does it, with the real detector loaded once for all runs
// (its load is a fixed cost of a run, measured by load_ms in vashtralen-bench).
struct LoadedDetectorServices {
    // Not owned: the detector has to outlive this object. The pointer also serves as the detector
    // handle that the driver passes back to the methods below.
    const Detector* detector;
    // The threshold and the device list are ignored, since the detector was already built with its
    // own.
    const Detector* create_detector(float, std::optional<std::vector<std::uint64_t>>) {
        return detector;
    }
    // The qualified name is needed: inside the struct the plain name finds the member, which hides
    // the free function. The same holds for prepare_image and detect_image below.
    std::size_t model_count(const Detector* d) { return vashtralen::model_count(*d); }
    bool shares_cores(const Detector* d) { return on_processor(*d); }
    std::size_t passes_at_once(const Detector* d) {
        // On the processor the limit comes from the same function and constant as the program's,
        // and elsewhere it is one pass.
        return on_processor(*d) ? processor_passes_at_once(kBusyPassesAtOnce) : 1;
    }
    std::string device_name(const Detector*) { return "CPU"; }
    std::expected<PreparedImage, std::string> prepare_image(const ImageFile& f) {
        return vashtralen::prepare_image(f);
    }
    std::expected<bool, std::string> detect_image(PreparedImage image, const Detector* d,
                                                  std::uint64_t index) {
        return vashtralen::detect_image(std::move(image), *d, index);
    }
    std::string ffmpeg_version() { return "bench"; }
    std::expected<void, std::string> process_video(const Detector*, const VideoJob&,
                                                   Sender<ProgressEvent>&) {
        return {};
    }
};

// What --folder and its companion options ask for. Zero photos means that the folder mode is off,
// and zero for busy or video_frames leaves out that part of the measurement.
struct FolderOptions {
    int photos = 0;
    int runs = 3;
    bool mixed = false; // JPEG, PNG and WebP, and every sixth a 48-megapixel JPEG
    std::string size = "4000x3000";
    int busy = 0;         // processes keeping a core busy each, for the second measurement
    int video_frames = 0; // a 1080p video of this many frames too
};

// The folder's pictures: noisy test pictures, so that the decoders have a photo's work to do.
bool make_photos(const fs::path& in, const FolderOptions& o) {
    auto picture = [](const std::string& size, const fs::path& out,
                      std::vector<std::string> codec) {
        std::vector<std::string> args = {"-f",        "lavfi",
                                         "-i",        "testsrc2=size=" + size + ":rate=1",
                                         "-vf",       "noise=alls=24:allf=t",
                                         "-frames:v", "1"};
        // ffmpeg applies options to the output file named after them, so the codec arguments have
        // to come before the path.
        args.insert(args.end(), codec.begin(), codec.end());
        args.push_back(out.native());
        return ffmpeg(args);
    };
    if (!o.mixed)
        return ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=" + o.size + ":rate=1", "-vf",
                       "noise=alls=24:allf=t", "-frames:v", std::to_string(o.photos), "-q:v", "3",
                       (in / "photo%02d.jpg").native()});
    for (int i = 0; i < o.photos; ++i) {
        char name[32];
        bool ok = false;
        // Tested first, because these indices also leave 2 when divided by 3 and would otherwise
        // become WebP. Six pictures in a row are thus JPEG, PNG, WebP, JPEG, PNG and one large
        // JPEG of 8000 x 6000.
        if (i % 6 == 5) {
            std::snprintf(name, sizeof name, "large%02d.jpg", i);
            ok = picture("8000x6000", in / name, {"-q:v", "3"});
        } else if (i % 3 == 0) {
            std::snprintf(name, sizeof name, "photo%02d.jpg", i);
            ok = picture("4000x3000", in / name, {"-q:v", "3"});
        } else if (i % 3 == 1) {
            std::snprintf(name, sizeof name, "screen%02d.png", i);
            // No codec arguments: ffmpeg chooses the PNG encoder from the file name.
            ok = picture("3000x2000", in / name, {});
        } else {
            std::snprintf(name, sizeof name, "web%02d.webp", i);
            ok = picture("3000x2000", in / name, {"-c:v", "libwebp", "-quality", "80"});
        }
        if (!ok) return false;
    }
    return true;
}

// Seconds of each of `passes` passes of the network on one prepared input: what a scan could
// reach at best.
std::vector<double> pass_seconds(const Detector& detector, const PreparedImage& input, int passes) {
    std::vector<double> t;
    for (int r = 0; r < passes; ++r) {
        // detect_image takes over its input, so each pass needs a copy, made before the clock
        // starts.
        PreparedImage copy = input;
        auto t0 = Clock::now();
        auto res = detect_image(std::move(copy), detector, 0);
        t.push_back(seconds_since(t0));
        if (!res) std::fprintf(stderr, "pass failed: %s\n", res.error().c_str());
    }
    return t;
}

// Seconds of one run over the folder, the median of `runs`.
double scan_seconds(const Detector& detector, const fs::path& in,
                    std::optional<std::uint64_t> batch, int runs) {
    std::vector<double> t;
    for (int r = 0; r < runs; ++r) {
        // Services, state and arguments are new for each run and only the loaded detector is
        // shared, so no counts carry over from one run to the next.
        LoadedDetectorServices services{&detector};
        SharedAppState state;
        Args args;
        args.input_dir = in.native();
        // Without a value the program's own default batch size applies.
        args.batch_size = batch;
        auto [tx, rx] = unbounded_channel<ProgressEvent>();
        auto t0 = Clock::now();
        auto res = run_with(services, args, state, std::move(tx));
        t.push_back(seconds_since(t0));
        if (!res) {
            std::fprintf(stderr, "run failed: %s\n", res.error().message().c_str());
            // A failed run ends the whole bench, because the time up to a failure would look like
            // a fast scan.
            std::exit(1);
        }
        std::error_code ec;
        fs::remove_all(in / "_output", ec);
    }
    return median(t);
}

// Frames per second of a video through the whole pipeline with the run's default settings.
double video_rate(const Detector& detector, const fs::path& video, const fs::path& out, int frames,
                  int runs) {
    std::vector<double> t;
    for (int r = 0; r < runs; ++r) {
        auto t0 = Clock::now();
        auto res = std::visit(
            [&](const auto& balancer) {
                using Det = std::decay_t<decltype(balancer)>;
                // The worker settings follow the number of models in the loaded detector, and the
                // padding is read from a default Args, so a changed default in the program reaches
                // this figure too.
                const std::uint64_t models = balancer.model_count();
                VideoSettings<Det> settings{balancer, models, models, Args{}.frame_padding,
                                            on_processor(detector)};
                auto [tx, rx] = unbounded_channel<ProgressEvent>();
                return process_video(settings, video, out, tx);
            },
            detector);
        t.push_back(seconds_since(t0));
        if (!res) std::fprintf(stderr, "video failed: %s\n", res.error().c_str());
        std::error_code ec;
        fs::remove_all(out / "videos", ec);
    }
    // The rate is over the whole call, tool start-up included: 100 frames with a median of 20 s
    // give 5 frames/s.
    return frames / median(t);
}

// Images per second over a folder of pictures with the real CPU network, with the default options
// and for batch sizes 1, 2 and 4, against the network's forward-only rate in the same run; with
// --busy the same again beside other work.
int folder_throughput(const fs::path& dir, const FolderOptions& o) {
    const fs::path in = dir / "photos";
    fs::create_directories(in);
    std::printf("generating %d %s...\n", o.photos,
                o.mixed ? "mixed pictures (JPEG, PNG, WebP, every sixth 48 megapixels)"
                        : ("photos of " + o.size).c_str());
    if (!make_photos(in, o)) return 1;
    const fs::path video = dir / "noise1080.mp4";
    if (o.video_frames > 0 &&
        !ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25", "-vf",
                 "noise=alls=24:allf=t", "-frames:v", std::to_string(o.video_frames), "-c:v",
                 "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", video.native()}))
        return 1;
    std::printf("loading the CPU network...\n");
    const Detector detector = create_detector(0.75f, std::nullopt);
    PreparedImage input;
    {
        // Takes whichever entry the directory yields first; that order is unspecified, so in a
        // mixed folder it may be of any of the formats. The folder must not be empty, which a
        // successful make_photos ensures for a positive count.
        auto first = fs::directory_iterator(in)->path();
        auto file = open_image_file(first);
        auto prepared = file ? prepare_image(*file) : std::unexpected(file.error());
        if (!prepared) {
            std::fprintf(stderr, "cannot prepare %s: %s\n", first.c_str(),
                         prepared.error().c_str());
            return 1;
        }
        // Reading and preparing happen once here, so the forward-only figure holds none of that
        // work.
        input = std::move(*prepared);
    }
    std::printf("%d %s, %zu model(s), %u hardware threads, median of %d runs\n", o.photos,
                o.mixed ? "mixed pictures" : ("photos of " + o.size).c_str(),
                vashtralen::model_count(detector), std::thread::hardware_concurrency(), o.runs);

    // Rates per second for one machine condition, so that the quiet and the busy measurement can
    // be divided by each other. The video rate stays 0 when no video was asked for.
    struct Figures {
        double forward = 0, scan = 0, video = 0;
    };
    // Forward-only passes, scans and videos take turns, so that on a shared machine, where the
    // speed changes from minute to minute, each figure meets the same moments as the others.
    auto measure_default = [&] {
        // One pass first, untimed, as a scan's first image pays for what is set up on first use.
        (void)detect_image(PreparedImage(input), detector, 0);
        std::vector<double> passes, scans, videos;
        for (int r = 0; r < o.runs; ++r) {
            // Three passes for each scan: with 3 runs the forward figure is the median of 9
            // passes, and the scan figure that of 3 scans.
            for (const double t : pass_seconds(detector, input, 3))
                passes.push_back(t);
            scans.push_back(scan_seconds(detector, in, std::nullopt, 1));
            if (o.video_frames > 0)
                videos.push_back(video_rate(detector, video, dir / "out", o.video_frames, 1));
        }
        Figures f;
        // Medians are taken over seconds and then turned into rates: 30 photos with a median scan
        // of 10 s give 3 images/s. video_rate already returns a rate, so its values are not
        // inverted again.
        f.forward = 1 / median(passes);
        f.scan = o.photos / median(scans);
        if (o.video_frames > 0) f.video = median(videos);
        return f;
    };
    // Used only in the printed label; the default scan itself passes no batch size.
    const std::uint64_t default_batch = vashtralen::model_count(detector);
    const Figures quiet = measure_default();
    std::printf("  forward only: %.3f passes/s (%.3f s per pass)\n", quiet.forward,
                1 / quiet.forward);
    // The efficiency is the scan rate over the pass rate: 2.7 images/s beside 3.0 passes/s print
    // as 0.900.
    std::printf("  default options (-b %llu): %.3f images/s, scan_efficiency %.3f\n",
                static_cast<unsigned long long>(default_batch), quiet.scan,
                quiet.scan / quiet.forward);
    if (o.video_frames > 0)
        std::printf("  video 1080p, %d frames, default options: %.3f frames/s, "
                    "scan_efficiency %.3f\n",
                    o.video_frames, quiet.video, quiet.video / quiet.forward);
    // These scans come after the quiet default figures rather than taking turns with them, so a
    // change in the machine's speed can show between the two.
    for (std::uint64_t batch : {1, 2, 4}) {
        const double t = scan_seconds(detector, in, batch, o.runs);
        std::printf("  -b %llu: %.3f images/s (%.2f s per run)\n",
                    static_cast<unsigned long long>(batch), o.photos / t, t);
    }
    if (o.busy > 0) {
        Figures busy;
        {
            // The inner braces bound the load's life: the processes spin through measure_default
            // and are ended before the results are printed.
            bench::BusyLoad load(o.busy);
            busy = measure_default();
        }
        std::printf("with %d busy processes:\n", o.busy);
        // A slowdown is the quiet rate over the busy one, so 3.0 passes/s falling to 1.5 prints as
        // 2.00, and 1.00 means no loss.
        std::printf("  forward only: %.3f passes/s, busy_slowdown %.2f\n", busy.forward,
                    quiet.forward / busy.forward);
        std::printf("  default options: %.3f images/s, scan_efficiency %.3f, busy_slowdown %.2f\n",
                    busy.scan, busy.scan / busy.forward, quiet.scan / busy.scan);
        if (o.video_frames > 0)
            std::printf("  video: %.3f frames/s, scan_efficiency %.3f, busy_slowdown %.2f\n",
                        busy.video, busy.video / busy.forward, quiet.video / busy.video);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}

} // namespace

// Reads the options, makes a temporary folder and runs one of three modes. --real is checked first
// and wins over --folder; with neither, the synthetic video and driver measurements run.
int main(int argc, char** argv) {
    int frames = 250, runs = 3, images = 1000;
    FolderOptions folder;
    bool real = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // An option that takes a value counts only if another argument follows, and ++i steps over
        // that value so it is not read as an option. A value missing at the end, like an unknown
        // option, is passed over silently.
        if (a == "--frames" && i + 1 < argc)
            frames = std::atoi(argv[++i]);
        else if (a == "--runs" && i + 1 < argc)
            runs = std::atoi(argv[++i]);
        else if (a == "--images" && i + 1 < argc)
            images = std::atoi(argv[++i]);
        else if (a == "--real")
            real = true;
        else if (a == "--folder" && i + 1 < argc)
            folder.photos = std::atoi(argv[++i]);
        else if (a == "--mixed")
            folder.mixed = true;
        else if (a == "--size" && i + 1 < argc)
            folder.size = argv[++i];
        else if (a == "--busy" && i + 1 < argc)
            folder.busy = std::atoi(argv[++i]);
        else if (a == "--video" && i + 1 < argc)
            folder.video_frames = std::atoi(argv[++i]);
    }
    // Copied after the loop, so that --runs works before or after --folder.
    folder.runs = runs;
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/pipeline-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const fs::path dir = tmpl;
    if (real) return real_network(dir, runs);
    if (folder.photos > 0) return folder_throughput(dir, folder);
    const fs::path video = dir / "testsrc1080.mp4";
    std::printf("generating %d frames of 1920x1080 testsrc...\n", frames);
    if (!ffmpeg({"-f", "lavfi", "-i", "testsrc=size=1920x1080:rate=25", "-frames:v",
                 std::to_string(frames), "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt",
                 "yuv420p", video.native()}))
        return 1;
    // A one-frame video of the same kind gives each way's fixed cost (tool start-up, probes,
    // shutdown); the steady rate is the other frames over the time beyond it.
    const fs::path one = dir / "one1080.mp4";
    if (!ffmpeg({"-f", "lavfi", "-i", "testsrc=size=1920x1080:rate=25", "-frames:v", "1", "-c:v",
                 "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", one.native()}))
        return 1;
    // 6,220,800 bytes: 3 for each pixel of a raw RGB frame.
    const std::uint64_t frame_size = 1920ull * 1080 * 3;
    // The first four values index the result arrays and the name table, and Ways is their count. A
    // new way goes before Ways and needs a name and a case in measure, whose default branch
    // handles Encoded.
    enum { Decode, Idle, DecodeEncode, Encoded, Ways };
    std::vector<double> full[Ways], fixed[Ways];
    std::uint64_t n = 0, unused = 0;
    auto measure = [&](int way, const fs::path& v, std::uint64_t& count) {
        switch (way) {
        case Decode:
            return decode_only(v, frame_size, count);
        case Idle:
            return pipeline(v, dir / "out", false, count);
        case DecodeEncode:
            // This way counts no frames and leaves count as it was.
            return decode_encode_only(v, dir / "direct.mp4", 1920, 1080);
        default:
            return pipeline(v, dir / "out", true, count);
        }
    };
    for (int r = 0; r < runs; ++r)
        for (int way = 0; way < Ways; ++way) {
            // The ways take turns within each round, so a slow spell of the machine touches them
            // alike. Only the plain decode of the full video stores its count in n; the figures
            // for the other ways are computed from that same number.
            full[way].push_back(measure(way, video, way == Decode ? n : unused));
            fixed[way].push_back(measure(way, one, unused));
        }
    std::printf("1080p, %llu frames, median of %d runs, %u hardware threads\n",
                static_cast<unsigned long long>(n), runs, std::thread::hardware_concurrency());
    const char* names[Ways] = {"ffmpeg decode alone (raw RGB read and dropped)",
                               "pipeline, nothing flagged (encoder idle)     ",
                               "ffmpeg decode piped into encode, plain loop  ",
                               "pipeline, every frame flagged and encoded    "};
    for (int way = 0; way < Ways; ++way) {
        // With 250 frames in 3.0 s and 0.5 s for the one-frame video, the steady rate is 249 / 2.5
        // = 99.6 frames/s and the overall rate 250 / 3.0 = 83.3. The steady rate needs a video of
        // more than one frame.
        const double t = median(full[way]), t1 = median(fixed[way]);
        std::printf("  %s: %6.1f frames/s steady (%5.1f overall; fixed cost %.2f s)\n", names[way],
                    (n - 1) / (t - t1), n / t, t1);
    }

    const fs::path imgs = dir / "images";
    fs::create_directories(imgs);
    if (!ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x64:rate=25", "-frames:v",
                 std::to_string(images), (imgs / "img%04d.png").native()}))
        return 1;
    std::vector<double> d_none, d_all, d_decode;
    // Three variants in turn: nothing flagged, all flagged, and nothing flagged but with decoding.
    // Their differences from the first show what copying and PNG decoding add per image.
    for (int r = 0; r < runs; ++r) {
        d_none.push_back(driver_run(imgs, false, false));
        d_all.push_back(driver_run(imgs, true, false));
        d_decode.push_back(driver_run(imgs, false, true));
    }
    std::printf("driver over %d images of 64x64, detection instant, median of %d runs\n", images,
                runs);
    // Seconds for the whole run times 1000 over the image count: 0.5 s for 1,000 images prints as
    // 0.500 ms. The run's fixed cost is spread over the images too.
    std::printf("  nothing flagged:            %7.3f ms per image\n",
                1000 * median(d_none) / images);
    std::printf("  all flagged (copied):       %7.3f ms per image\n",
                1000 * median(d_all) / images);
    std::printf("  with PNG decode, none flagged: %7.3f ms per image\n",
                1000 * median(d_decode) / images);
    {
        auto t0 = Clock::now();
        // Timed on its own because DriverServices returns a fixed text instead, which keeps this
        // one-off cost out of the figures per image.
        std::string v = read_ffmpeg_version();
        std::printf("  once per run: ffmpeg -version %.3f s (%s)\n", seconds_since(t0), v.c_str());
    }

    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
