// The video pipeline on real videos made with ffmpeg's own generators, with a detector double.
#include "console/src/processor/video.hpp"
#include "processor/test_support.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

using namespace vashtralen;
using namespace vashtralen::processor;
namespace fs = std::filesystem;
using vashtralen::test::make_video;
using vashtralen::test::TempDir;
using vashtralen::test::touch;

namespace {

// Flags every frame, none, or from a given detection call on; can panic at a call.
struct DoubleDetector {
    bool flag_all = false;
    std::uint64_t panic_at_call = 0; // 0: never
    // The detection methods are const, so what they record has to be mutable. The counter is
    // atomic, and the set and flag are guarded by the mutex, so that several workers can call one
    // detector at once.
    mutable std::atomic<std::uint64_t> calls{0};
    mutable std::mutex mutex;
    mutable std::set<std::pair<std::uint32_t, std::uint32_t>> sizes;
    // Turns false for good at the first image whose buffer is not width x height x 3 bytes, for
    // example anything but 9216 bytes for 64 x 48.
    mutable bool whole_frames = true;

    std::expected<bool, std::string> check(const RgbImage& image) const {
        // The number is taken once and kept in n, so overlapping calls get different numbers,
        // counted from 1, and at most one of them matches panic_at_call.
        const std::uint64_t n = ++calls;
        {
            std::lock_guard lock(mutex);
            sizes.insert({image.width, image.height});
            // Widening the width first makes the product a size_t; two 32-bit factors alone could
            // wrap around.
            if (image.pixels.size() != std::size_t{image.width} * image.height * 3)
                whole_frames = false;
        }
        // The call is counted and its size recorded before the panic, so a test can still see the
        // call that failed.
        if (panic_at_call != 0 && n == panic_at_call) panic("detector fault");
        return flag_all;
    }
    // Both entry points end in check, so calls counts detections whichever way the pipeline asks;
    // the frame index is ignored.
    std::expected<bool, std::string> detect_at(const RgbImage& i, std::uint64_t) const {
        return check(i);
    }
    std::expected<bool, std::string> detect_any(const RgbImage& i) const { return check(i); }
};

struct Events {
    std::vector<std::string> words;
    std::optional<std::uint64_t> total_frames;
    std::string started_name;
    std::uint64_t frames = 0;
};

// Takes what is queued and stops at the first empty read, so it must run after the pipeline has
// returned or later events are missed. Frame events are only counted, but one whose number is not
// the next in 1, 2, 3 adds OUT-OF-ORDER to words. Tests that compare words therefore check the
// frame order as well.
Events drain(Receiver<ProgressEvent>& rx) {
    Events ev;
    while (auto e = rx.try_recv()) {
        if (auto s = std::get_if<ProgressEvent::VideoStarted>(&e->value)) {
            ev.words.push_back("VS");
            ev.total_frames = s->total_frames;
            ev.started_name = s->name;
        } else if (auto f = std::get_if<ProgressEvent::VideoFrame>(&e->value)) {
            if (f->frame_number != ++ev.frames) ev.words.push_back("OUT-OF-ORDER");
        } else if (std::holds_alternative<ProgressEvent::VideoFinished>(e->value)) {
            ev.words.push_back("VE");
        }
    }
    return ev;
}

struct Outcome {
    std::expected<void, std::string> result;
    Events events;
};

// Runs one video to its end and then collects its events. The channel is unbounded, so sending
// does not block although nobody reads until process_video has returned. A panic in the pipeline
// would skip the drain, so a test that expects one has to build its own channel.
Outcome process(const DoubleDetector& det, const fs::path& video, const fs::path& out,
                std::uint64_t batch = 1, std::uint64_t devices = 1, std::uint64_t padding = 2,
                std::chrono::milliseconds stall_limit = kStallLimit,
                std::uint64_t lookahead_budget = kLookAheadBudget) {
    auto [tx, rx] = unbounded_channel<ProgressEvent>();
    VideoSettings<DoubleDetector> settings{det, batch, devices, padding};
    settings.stall_limit = stall_limit;
    settings.lookahead_budget = lookahead_budget;
    Outcome o{process_video(settings, video, out, tx), {}};
    o.events = drain(rx);
    return o;
}

struct ClipInfo {
    std::string codec;
    std::uint64_t width = 0, height = 0, frames = 0;
};

// Has ffprobe decode the clip and count its frames instead of relying on what the container
// claims. The answer is one line such as h264,64,48,20, which is split at its commas. No output
// means that the clip could not be read, and gives nullopt.
std::optional<ClipInfo> inspect(const fs::path& clip) {
    auto out =
        run_captured("ffprobe", {"-v", "error", "-count_frames", "-select_streams", "v:0",
                                 "-show_entries", "stream=codec_name,width,height,nb_read_frames",
                                 "-of", "csv=p=0", clip.native()});
    if (!out || out->out.empty()) return std::nullopt;
    ClipInfo info;
    std::string s = out->out;
    auto c1 = s.find(','), c2 = s.find(',', c1 + 1), c3 = s.find(',', c2 + 1);
    if (c3 == std::string::npos) return std::nullopt;
    info.codec = s.substr(0, c1);
    info.width = std::stoull(s.substr(c1 + 1, c2 - c1 - 1));
    info.height = std::stoull(s.substr(c2 + 1, c3 - c2 - 1));
    // stoull stops at the first character that is not a digit, so the line break after the count
    // does no harm.
    info.frames = std::stoull(s.substr(c3 + 1));
    return info;
}

// A missing videos folder counts as no clips. Every entry is listed, not only finished clips, so a
// temporary file left behind also raises the count and fails the tests that expect an exact
// number.
std::vector<fs::path> clips_in(const fs::path& out) {
    std::vector<fs::path> v;
    if (!fs::exists(out / "videos")) return v;
    for (auto& e : fs::directory_iterator(out / "videos"))
        v.push_back(e.path());
    return v;
}

// With WNOHANG, waitpid returns 0 while a child still runs and a process id when it reaps one that
// has ended. Only -1 with ECHILD means there is no child at all, so both a running tool and an
// unreaped one give false.
bool no_children_left() {
    errno = 0;
    return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// Replaces PATH for the whole process until the end of the scope. The destructor puts it back even
// when a failed ASSERT leaves the test early, so later tests find the real tools again.
class ScopedPath {
  public:
    explicit ScopedPath(const std::string& value) {
        if (const char* old = std::getenv("PATH")) saved_ = old;
        ::setenv("PATH", value.c_str(), 1);
    }
    ~ScopedPath() { ::setenv("PATH", saved_.c_str(), 1); }

  private:
    std::string saved_;
};

// A folder with ffmpeg and ffprobe stand-ins: each runs `body` and falls back to the real tool.
// The decoder's first argument is "-protocol_whitelist", the encoder's "-f".
fs::path stub_tools(const fs::path& dir, const std::string& ffmpeg_body) {
    fs::create_directories(dir);
    touch(dir / "ffmpeg", "#!/bin/sh\n" + ffmpeg_body + "\nexec /usr/bin/ffmpeg \"$@\"\n");
    touch(dir / "ffprobe", "#!/bin/sh\nexec /usr/bin/ffprobe \"$@\"\n");
    fs::permissions(dir / "ffmpeg", fs::perms::owner_all);
    fs::permissions(dir / "ffprobe", fs::perms::owner_all);
    return dir;
}

} // namespace

TEST(Video, FlaggedVideoGivesAClipOfEveryFrame) {
    TempDir dir;
    const fs::path video = dir.path() / "in" / "walk.MP4";
    fs::create_directories(video.parent_path());
    ASSERT_TRUE(make_video(video, 64, 48, 20, 25, {"-c:v", "libx264", "-pix_fmt", "yuv420p"}));
    DoubleDetector det;
    det.flag_all = true;
    // Two devices with batches of two may finish out of order, yet the events must come in frame
    // order: drain would otherwise add a word and the comparison below would fail.
    auto o = process(det, video, dir.path() / "out", 2, 2, 2);
    ASSERT_TRUE(o.result) << o.result.error();
    EXPECT_EQ(o.events.words, (std::vector<std::string>{"VS", "VE"}));
    EXPECT_EQ(o.events.total_frames, 20u);
    EXPECT_EQ(o.events.frames, 20u);
    EXPECT_EQ(o.events.started_name, video.native());
    auto clips = clips_in(dir.path() / "out");
    ASSERT_EQ(clips.size(), 1u);
    // The clip keeps the name of its source, including the upper-case extension.
    EXPECT_EQ(clips[0].filename(), "walk.MP4");
    auto info = inspect(clips[0]);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->codec, "h264");
    EXPECT_EQ(info->frames, 20u);
    EXPECT_EQ(det.sizes, (std::set<std::pair<std::uint32_t, std::uint32_t>>{{64, 48}}));
    EXPECT_TRUE(det.whole_frames);
    // Two flagged frames then skip windows: far fewer detections than frames.
    EXPECT_LT(det.calls.load(), 20u);
    // Both tools must have ended and been reaped by the time process_video returns.
    EXPECT_TRUE(no_children_left());

    // The next clip of the same name is numbered.
    auto again = process(det, video, dir.path() / "out");
    ASSERT_TRUE(again.result);
    EXPECT_TRUE(fs::exists(dir.path() / "out" / "videos" / "walk_1.MP4"));
}

TEST(Video, NothingFlaggedLeavesNoClip) {
    TempDir dir;
    const fs::path video = dir.path() / "calm.mkv";
    ASSERT_TRUE(make_video(video, 64, 48, 12));
    DoubleDetector det;
    auto o = process(det, video, dir.path() / "out");
    ASSERT_TRUE(o.result) << o.result.error();
    EXPECT_EQ(o.events.words, (std::vector<std::string>{"VS", "VE"}));
    EXPECT_EQ(o.events.frames, 12u);
    EXPECT_TRUE(clips_in(dir.path() / "out").empty());
    // The clips folder is made even when no clip stays in it, so an empty list here does not come
    // from a missing folder.
    EXPECT_TRUE(fs::is_directory(dir.path() / "out" / "videos"));
    // With the first clip removed, a second video of that stem gets the plain name.
    DoubleDetector flag;
    flag.flag_all = true;
    ASSERT_TRUE(process(flag, video, dir.path() / "out").result);
    EXPECT_TRUE(fs::exists(dir.path() / "out" / "videos" / "calm.mkv"));
}

TEST(Video, OddSizesRotationAndContainersGivePlayableClips) {
    // Detection sees the upright picture at its true size, while the clip has even sides: 63 x 47
    // is judged as such and encoded as 64 x 48, and 33 x 21 becomes 34 x 22. A rotation by 90 or
    // 270 swaps the sides, one by 180 does not. WebM clips are VP9 even from a VP8 source, and the
    // other containers here get H.264.
    struct Case {
        std::string name;
        int w, h;
        std::vector<std::string> extra;
        std::uint32_t seen_w, seen_h; // frames as detection sees them
        std::string codec;
        std::uint64_t clip_w, clip_h;
        std::string rotate = {}; // set as stream metadata by a remux
    } cases[] = {
        {"odd.mp4", 63, 47, {"-c:v", "libx264", "-pix_fmt", "yuv444p"}, 63, 47, "h264", 64, 48},
        {"rot.mp4", 64, 48, {"-c:v", "libx264"}, 48, 64, "h264", 48, 64, "90"},
        {"rot270.mov", 64, 48, {}, 48, 64, "h264", 48, 64, "270"},
        {"rot180.mp4", 64, 48, {}, 64, 48, "h264", 64, 48, "180"},
        {"web.webm", 64, 48, {"-c:v", "libvpx-vp9"}, 64, 48, "vp9", 64, 48},
        {"oddweb.WEBM", 33, 21, {"-c:v", "libvpx"}, 33, 21, "vp9", 34, 22},
        {"box.avi", 64, 48, {}, 64, 48, "h264", 64, 48},
        {"clip.flv", 64, 48, {}, 64, 48, "h264", 64, 48},
        {"win.wmv", 64, 48, {}, 64, 48, "h264", 64, 48},
    };
    for (const auto& c : cases) {
        // A fresh folder for each case keeps the clip count at one and the clip name without a
        // number.
        TempDir dir;
        const fs::path video = dir.path() / c.name;
        if (c.rotate.empty()) {
            ASSERT_TRUE(make_video(video, c.w, c.h, 10, 25, c.extra)) << c.name;
        } else {
            // The rotation is added in a second pass that copies the stream. The plain file has
            // the same extension, so the container stays the one under test.
            const fs::path plain = dir.path() / ("plain" + video.extension().native());
            ASSERT_TRUE(make_video(plain, c.w, c.h, 10, 25, c.extra)) << c.name;
            ASSERT_TRUE(test::run_ffmpeg({"-i", plain.native(), "-c", "copy", "-metadata:s:v:0",
                                          "rotate=" + c.rotate, video.native()}));
            fs::remove(plain);
        }
        DoubleDetector det;
        det.flag_all = true;
        auto o = process(det, video, dir.path() / "out");
        ASSERT_TRUE(o.result) << c.name << ": " << o.result.error();
        EXPECT_EQ(o.events.frames, 10u) << c.name;
        // A set with a single entry shows that all the frames judged had this one size.
        EXPECT_EQ(det.sizes,
                  (std::set<std::pair<std::uint32_t, std::uint32_t>>{{c.seen_w, c.seen_h}}))
            << c.name;
        auto clips = clips_in(dir.path() / "out");
        ASSERT_EQ(clips.size(), 1u) << c.name;
        EXPECT_EQ(clips[0].filename(), c.name);
        auto info = inspect(clips[0]);
        ASSERT_TRUE(info) << c.name;
        EXPECT_EQ(info->codec, c.codec) << c.name;
        EXPECT_EQ(info->width, c.clip_w) << c.name;
        EXPECT_EQ(info->height, c.clip_h) << c.name;
        EXPECT_EQ(info->frames, 10u) << c.name;
    }
}

std::string file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(Video, TruncatedAndFakeFiles) {
    TempDir dir;
    // A cut file still decodes up to the cut; the frames so far are judged and their clip kept,
    // and the entry says the rest was never checked.
    struct Cut {
        const char* name;
        // The faststart flag moves the MP4 index to the front, so it survives the cut and the
        // start can still be decoded. Without it the index lies at the end, as in the cut file
        // further down.
        std::vector<std::string> extra;
    } cuts[] = {{"cut.mkv", {}}, {"cut.mp4", {"-movflags", "+faststart"}}};
    for (const auto& c : cuts) {
        SCOPED_TRACE(c.name);
        const fs::path full = dir.path() / ("full-" + std::string(c.name));
        ASSERT_TRUE(make_video(full, 160, 120, 100, 25, c.extra));
        const std::string bytes = file_bytes(full);
        // Keeps the first 40 percent of the bytes. Frames differ in encoded size, so the number
        // that survives is not known beforehand, and the checks below allow a range.
        touch(dir.path() / c.name, bytes.substr(0, bytes.size() * 4 / 10));
        DoubleDetector det;
        det.flag_all = true;
        auto cut = process(det, dir.path() / c.name, dir.path() / "out");
        ASSERT_FALSE(cut.result);
        EXPECT_GT(cut.events.frames, 0u);
        EXPECT_LT(cut.events.frames, 90u);
        // The total of 100 comes from the probe and the other number from the frames really
        // decoded, so the message tells how much was left unchecked.
        EXPECT_EQ(cut.result.error(),
                  "decoding stopped after " + std::to_string(cut.events.frames) + " of 100 frames");
        // A started event without a finished one is how a video that failed midway shows in the
        // events.
        EXPECT_EQ(cut.events.words, (std::vector<std::string>{"VS"}));
        auto info = inspect(dir.path() / "out" / "videos" / c.name);
        ASSERT_TRUE(info);
        // Every frame reported as judged must also be in the clip, so the two counts have to
        // agree.
        EXPECT_EQ(info->frames, cut.events.frames);
    }
    DoubleDetector det;
    det.flag_all = true;

    // A cut MP4 has lost its index: the probe finds no stream.
    const fs::path mp4 = dir.path() / "full.mp4";
    ASSERT_TRUE(make_video(mp4, 64, 48, 50));
    {
        std::ifstream in(mp4, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        touch(dir.path() / "cut.mp4", bytes.substr(0, bytes.size() / 2));
    }
    auto bad = process(det, dir.path() / "cut.mp4", dir.path() / "out");
    ASSERT_FALSE(bad.result);
    EXPECT_EQ(bad.result.error(), "Failed to parse resolution: ");
    // Without a resolution the video fails before it is announced, so not even the started event
    // is sent.
    EXPECT_TRUE(bad.events.words.empty());

    touch(dir.path() / "notes.mp4", "just some text\n");
    auto text = process(det, dir.path() / "notes.mp4", dir.path() / "out");
    ASSERT_FALSE(text.result);
    EXPECT_EQ(text.result.error(), "Failed to parse resolution: ");
    EXPECT_TRUE(text.events.words.empty());
    EXPECT_TRUE(no_children_left());
}

TEST(Video, MissingTools) {
    TempDir dir;
    const fs::path video = dir.path() / "a.mp4";
    ASSERT_TRUE(make_video(video, 64, 48, 5));
    DoubleDetector det;
    {
        // The inner scope gives PATH back before the next block and before the last check.
        ScopedPath path("");
        auto o = process(det, video, dir.path() / "out");
        ASSERT_FALSE(o.result);
        EXPECT_EQ(o.result.error(),
                  std::make_error_code(std::errc::no_such_file_or_directory).message());
        EXPECT_TRUE(o.events.words.empty());
        EXPECT_EQ(read_ffmpeg_version(), "not found");
    }
    {
        // ffprobe present, ffmpeg missing: the video is announced, then fails to start.
        const fs::path tools = dir.path() / "probe-only";
        fs::create_directories(tools);
        fs::create_symlink("/usr/bin/ffprobe", tools / "ffprobe");
        ScopedPath path(tools.native());
        auto o = process(det, video, dir.path() / "out");
        ASSERT_FALSE(o.result);
        EXPECT_EQ(o.events.words, (std::vector<std::string>{"VS"}));
    }
    // The earlier answer is not remembered: with PATH restored, the same call finds the tool.
    EXPECT_NE(read_ffmpeg_version(), "not found");
}

TEST(Video, ToolsThatFailAreErrorsNotVerdicts) {
    TempDir dir;
    const fs::path video = dir.path() / "a.mp4";
    ASSERT_TRUE(make_video(video, 64, 48, 30));
    struct Case {
        std::string body;
        std::string error_start;
    } cases[] = {
        // Encoder that dies at once: writes fail.
        {"[ \"$1\" = \"-f\" ] && exit 3", "Writing to the encoder failed"},
        // Encoder that reads everything and then fails.
        {"[ \"$1\" = \"-f\" ] && { /bin/cat >/dev/null; exit 4; }",
         "The encoder failed (exit status 4)"},
        // Decoder that yields nothing.
        {"[ \"$1\" = \"-protocol_whitelist\" ] && exit 1",
         "The decoder yielded no frame (decoder exit status 1)"},
    };
    for (const auto& c : cases) {
        TempDir tools_dir;
        ScopedPath path(stub_tools(tools_dir.path(), c.body).native());
        DoubleDetector det;
        det.flag_all = true;
        auto o = process(det, video, dir.path() / "out", 1, 1, 1);
        ASSERT_FALSE(o.result) << c.body;
        // Only the start is compared, since the message may go on with further detail.
        EXPECT_TRUE(o.result.error().starts_with(c.error_start)) << o.result.error();
        EXPECT_EQ(o.events.words, (std::vector<std::string>{"VS"})) << c.body;
        // An unfinished clip must be removed. The cases share one output folder, so a leftover
        // would also fail the cases after it.
        EXPECT_TRUE(clips_in(dir.path() / "out").empty()) << c.body;
        EXPECT_TRUE(no_children_left());
    }
}

// The frames it gave are judged and their clip kept, and the video is not passed as checked.
TEST(Video, DecoderThatFailsAfterSomeFramesKeepsTheirClip) {
    TempDir dir;
    const fs::path video = dir.path() / "a.mp4";
    ASSERT_TRUE(make_video(video, 64, 48, 30));
    // Ten whole frames of 64 x 48 and part of the next, then an error exit.
    TempDir tools_dir;
    // A frame is 64 x 48 x 3 = 9216 bytes, so 100000 bytes hold ten frames (92160) and 7840 bytes
    // of the eleventh. That remainder must neither be counted nor reach the clip.
    ScopedPath path(stub_tools(tools_dir.path(), "[ \"$1\" = \"-protocol_whitelist\" ] && { "
                                                 "/usr/bin/ffmpeg \"$@\" | /usr/bin/head -c "
                                                 "100000; exit 1; }")
                        .native());
    DoubleDetector det;
    det.flag_all = true;
    auto o = process(det, video, dir.path() / "out", 1, 1, 1);
    ASSERT_FALSE(o.result);
    EXPECT_EQ(o.result.error(), "decoding stopped after 10 of 30 frames");
    EXPECT_EQ(o.events.words, (std::vector<std::string>{"VS"}));
    EXPECT_EQ(o.events.frames, 10u);
    auto clips = clips_in(dir.path() / "out");
    ASSERT_EQ(clips.size(), 1u);
    auto info = inspect(clips[0]);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->frames, 10u);
    EXPECT_TRUE(no_children_left());
}

TEST(Video, PlantedClipsFolderOrClipIsNeverWrittenThrough) {
    TempDir dir;
    const fs::path video = dir.path() / "v.mp4";
    ASSERT_TRUE(make_video(video, 64, 48, 5));
    const fs::path victim = dir.path() / "victim";
    fs::create_directories(victim);
    DoubleDetector det;
    det.flag_all = true;
    // The clips folder is a link: refused before anything starts.
    fs::create_directories(dir.path() / "a");
    fs::create_directory_symlink(victim, dir.path() / "a" / "videos");
    auto o = process(det, video, dir.path() / "a");
    ASSERT_FALSE(o.result);
    EXPECT_EQ(o.result.error(), "videos in the output folder is a link or not a folder");
    // An empty victim shows that the link was not followed before the refusal.
    EXPECT_TRUE(fs::is_empty(victim));
    // A link where the clip would go is a taken name, never a way out.
    fs::create_directories(dir.path() / "b" / "videos");
    // The target of this link does not exist, so a check that follows links would take the name
    // for free and a plain open would create the file inside victim. The name has to count as
    // taken, which makes the clip v_1.mp4.
    fs::create_symlink(victim / "v.mp4", dir.path() / "b" / "videos" / "v.mp4");
    ASSERT_TRUE(process(det, video, dir.path() / "b").result);
    EXPECT_TRUE(fs::is_empty(victim));
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "b" / "videos" / "v_1.mp4"));
    // The output folder itself may be a link: that is the user's choice.
    fs::create_directory_symlink(victim, dir.path() / "c");
    // This step has to come last, because it fills victim, which the checks before it need empty.
    ASSERT_TRUE(process(det, video, dir.path() / "c").result);
    EXPECT_TRUE(fs::is_regular_file(victim / "videos" / "v.mp4"));
    EXPECT_TRUE(no_children_left());
}

// The clip goes into the output folder the run opened, never one found again by its path: a
// folder renamed and replaced by a link keeps the clip, and a deleted one fails it, as it fails
// the image copies, without being made again.
TEST(Video, ClipGoesIntoTheOpenOutputFolderWhateverHappensToItsPath) {
    TempDir dir;
    const fs::path video = dir.path() / "v.mp4";
    ASSERT_TRUE(make_video(video, 64, 48, 5));
    const fs::path victim = dir.path() / "victim";
    fs::create_directories(victim);
    DoubleDetector det;
    det.flag_all = true;
    struct Case {
        const char* what;
        bool replaced; // else deleted
    } cases[] = {{"renamed and replaced by a link", true}, {"deleted", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path out = dir.path() / "out";
        fs::create_directories(out);
        // The folder is opened before its path is changed, and the pipeline gets this open folder
        // instead of the path.
        auto opened = open_output_dir(out);
        ASSERT_TRUE(opened);
        if (c.replaced) {
            // The open folder follows the rename, so the clip is expected under moved while the
            // old path now leads to victim.
            fs::rename(out, dir.path() / "moved");
            fs::create_directory_symlink(victim, out);
        } else {
            fs::remove(out);
        }
        auto [tx, rx] = unbounded_channel<ProgressEvent>();
        VideoSettings<DoubleDetector> settings{det, 1, 1, 2};
        auto r = process_video(settings, video, *opened, tx);
        EXPECT_TRUE(fs::is_empty(victim));
        if (c.replaced) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_TRUE(fs::is_regular_file(dir.path() / "moved" / "videos" / "v.mp4"));
            // Removes only the link, so that the next case can make a real folder at this path.
            fs::remove(out);
        } else {
            ASSERT_FALSE(r);
            // A folder that is deleted while open accepts no new entries, so making videos in it
            // fails with this system error.
            EXPECT_EQ(r.error(), "videos: No such file or directory");
            EXPECT_FALSE(fs::exists(out));
        }
    }
    EXPECT_TRUE(no_children_left());
}

TEST(Video, ClipKeepsTheRateOfItsSource) {
    TempDir dir;
    // One rate is below and one above the 25 frames per second used elsewhere, so an encoder left
    // at a fixed rate would fail at least one of them.
    for (int rate : {5, 60}) {
        const fs::path video = dir.path() / ("r" + std::to_string(rate) + ".mkv");
        ASSERT_TRUE(make_video(video, 64, 48, 20, rate));
        DoubleDetector det;
        det.flag_all = true;
        auto o = process(det, video, dir.path() / "out");
        ASSERT_TRUE(o.result) << o.result.error();
        const fs::path clip = dir.path() / "out" / "videos" / video.filename();
        auto probe =
            run_captured("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                     "stream=avg_frame_rate", "-of", "csv=p=0", clip.native()});
        ASSERT_TRUE(probe);
        // ffprobe prints the rate as a fraction with a line break, for example 5/1 for five frames
        // per second.
        EXPECT_EQ(probe->out, std::to_string(rate) + "/1\n") << rate;
    }
}

TEST(Video, FaultInDetectionShutsDownAndRemovesTheClip) {
    TempDir dir;
    const fs::path video = dir.path() / "a.mp4";
    // The raw frames come to 320 x 240 x 3 x 200 = 46080000 bytes, far more than a pipe holds, so
    // the tools can still be busy when the third detection panics.
    ASSERT_TRUE(make_video(video, 320, 240, 200));
    DoubleDetector det;
    det.flag_all = true;
    det.panic_at_call = 3;
    // Holds the hook that was installed before, not the silent one. The silent hook goes in on the
    // next line so that the expected panic prints nothing.
    auto silent = take_panic_hook();
    set_panic_hook(silent_panic_hook());
    // The channel is made here because the panic would unwind through process before it could
    // drain the events.
    auto [tx, rx] = unbounded_channel<ProgressEvent>();
    VideoSettings<DoubleDetector> settings{det, 1, 1, 1};
    auto r = catch_panic([&] { return process_video(settings, video, dir.path() / "out", tx); });
    // The old hook is put back before the first ASSERT, which could leave the test early and keep
    // later panics silent.
    set_panic_hook(std::move(silent));
    ASSERT_FALSE(r);
    EXPECT_TRUE(clips_in(dir.path() / "out").empty());
    EXPECT_TRUE(no_children_left());
    auto ev = drain(rx);
    EXPECT_EQ(ev.words, (std::vector<std::string>{"VS"}));
}

TEST(Video, FramesBeyondTheCapAreRefused) {
    // A probe that reports an absurd size is refused before any buffer is made.
    TempDir dir;
    const fs::path video = dir.path() / "a.mp4";
    ASSERT_TRUE(make_video(video, 64, 48, 5));
    const fs::path tools = dir.path() / "tools";
    fs::create_directories(tools);
    touch(tools / "ffprobe", "#!/bin/sh\necho streams.stream.0.width=4000000000\n"
                             "echo streams.stream.0.height=4000000000\n");
    fs::permissions(tools / "ffprobe", fs::perms::owner_all);
    // The real ffmpeg stays reachable, so the failure cannot come from a missing tool.
    fs::create_symlink("/usr/bin/ffmpeg", tools / "ffmpeg");
    ScopedPath path(tools.native());
    DoubleDetector det;
    auto o = process(det, video, dir.path() / "out");
    ASSERT_FALSE(o.result);
    EXPECT_NE(o.result.error().find("too large"), std::string::npos) << o.result.error();
    EXPECT_EQ(det.calls.load(), 0u);
}

// A "video" that is an ffmpeg script or playlist naming other files, a link or a FIFO: no frame
// from anywhere else, and no wait. A name that looks like an option or a protocol is only a name.
TEST(Video, OnlyTheFileFoundIsRead) {
    TempDir dir;
    const fs::path in = dir.path() / "in";
    const fs::path outside = dir.path() / "outside.mp4";
    ASSERT_TRUE(make_video(outside, 64, 48, 10));
    fs::create_directories(in);
    // The link leads to a playable video, so a script that was followed through it would show up
    // as judged frames.
    fs::create_symlink(outside, in / "link.ts");
    // Opening a FIFO for reading waits for a writer, and this one has none. A tool that followed a
    // script to it would hang until the stall limit.
    ASSERT_EQ(::mkfifo((in / "fifo.ts").c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::string content;
    } cases[] = {
        {"cc.mp4", "ffconcat version 1.0\nfile link.ts\n"},
        {"fifo.mp4", "ffconcat version 1.0\nfile fifo.ts\n"},
        {"list.mp4", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nlink.ts\n#EXT-X-ENDLIST\n"},
        {"fifolist.mkv",
         "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nfifo.ts\n#EXT-X-ENDLIST\n"},
        // Names that do not depend on where the script is.
        {"abs.mp4", "ffconcat version 1.0\nfile " + outside.native() + "\n"},
        {"abslist.mp4", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n" + outside.native() +
                            "\n#EXT-X-ENDLIST\n"},
        {"link.mp4", ""},
        {"fifo2.mp4", ""},
    };
    fs::create_symlink(outside, in / "link.mp4");
    ASSERT_EQ(::mkfifo((in / "fifo2.mp4").c_str(), 0600), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The empty content marks the two names that already exist as a link and a FIFO. Writing
        // to them would go through the link into the outside video, or wait on the FIFO.
        if (!c.content.empty()) touch(in / c.name, c.content);
        DoubleDetector det;
        det.flag_all = true;
        // The limit of two seconds keeps a tool that does get stuck from holding up the test.
        auto o = process(det, in / c.name, dir.path() / "out", 1, 1, 2, std::chrono::seconds(2));
        ASSERT_FALSE(o.result);
        EXPECT_EQ(o.events.frames, 0u);
        EXPECT_EQ(det.calls.load(), 0u);
        EXPECT_TRUE(clips_in(dir.path() / "out").empty());
    }
    DoubleDetector det;
    det.flag_all = true;
    // The loop only asks for a failure; here the exact reason is checked, which shows that the
    // kind of file caused it.
    EXPECT_EQ(process(det, in / "link.mp4", dir.path() / "out").result.error(),
              "the file is a link, not followed");
    EXPECT_EQ(process(det, in / "fifo2.mp4", dir.path() / "out").result.error(),
              "the file is a FIFO, not a regular file");

    const fs::path odd = in / "-f concat:file:x.mp4";
    // The content is an ordinary ten-frame video, so only the odd name could make this run fail.
    fs::copy_file(outside, odd);
    auto o = process(det, odd, dir.path() / "out");
    ASSERT_TRUE(o.result) << o.result.error();
    EXPECT_EQ(o.events.frames, 10u);
    // All the cases before left no clip in this shared folder, so the one found belongs to the
    // oddly named video.
    EXPECT_EQ(clips_in(dir.path() / "out").size(), 1u);
    EXPECT_TRUE(no_children_left());
}

// The decoder takes the stream the probe measured, and MPEG-TS content under a video extension is
// judged like any other video.
TEST(Video, TheProbedStreamIsTheDecodedOne) {
    TempDir dir;
    const fs::path two = dir.path() / "two.mp4";
    // A small first stream and a larger default one, which ffmpeg would pick by itself.
    ASSERT_TRUE(test::run_ffmpeg({"-f",
                                  "lavfi",
                                  "-i",
                                  "testsrc=size=160x120:rate=25",
                                  "-f",
                                  "lavfi",
                                  "-i",
                                  "testsrc=size=320x240:rate=25",
                                  "-map",
                                  "0:v",
                                  "-map",
                                  "1:v",
                                  "-t",
                                  "0.8",
                                  "-c:v",
                                  "libx264",
                                  "-disposition:v:0",
                                  "0",
                                  "-disposition:v:1",
                                  "default",
                                  two.native()}));
    const fs::path ts = dir.path() / "ts.mp4";
    // The explicit format overrides the one ffmpeg would choose from the .mp4 extension, so name
    // and content disagree.
    ASSERT_TRUE(make_video(ts, 160, 120, 20, 25, {"-c:v", "libx264", "-f", "mpegts"}));
    for (const fs::path& video : {two, ts}) {
        SCOPED_TRACE(video.filename().native());
        DoubleDetector det;
        det.flag_all = true;
        auto o = process(det, video, dir.path() / "out");
        ASSERT_TRUE(o.result) << o.result.error();
        // For two.mp4 the total follows from 0.8 s at 25 frames per second, which is 20; ts.mp4 is
        // made with 20 frames directly.
        EXPECT_EQ(o.events.total_frames, 20u);
        EXPECT_EQ(o.events.frames, 20u);
        // The default stream is 320 x 240, so this size shows that detection got frames of the
        // first one.
        EXPECT_EQ(det.sizes, (std::set<std::pair<std::uint32_t, std::uint32_t>>{{160, 120}}));
        auto info = inspect(dir.path() / "out" / "videos" / video.filename());
        ASSERT_TRUE(info);
        EXPECT_EQ(info->width, 160u);
        EXPECT_EQ(info->frames, 20u);
    }
}

// A decoder or encoder that makes no progress for the stall limit is killed with what it started,
// and the video fails; the frames judged before a decoder stalls keep their clip.
TEST(Video, ToolsThatStallAreKilled) {
    TempDir dir;
    const fs::path video = dir.path() / "a.mp4";
    ASSERT_TRUE(make_video(video, 64, 48, 30));
    // The decoder case sends exactly ten frames of 9216 bytes and then sleeps with its output
    // open, so no end of file arrives and only the time limit can end the wait. An encoder that
    // never reads lets its pipe fill up, since 30 frames are 276480 bytes. One that reads
    // everything but does not exit stalls the wait for its end instead.
    struct Case {
        const char* what;
        std::string body;
        std::string error;
        bool clip;
    } cases[] = {
        {"decoder silent after ten frames",
         "[ \"$1\" = \"-protocol_whitelist\" ] && { /usr/bin/ffmpeg \"$@\" | /usr/bin/head -c "
         "92160; exec /bin/sleep 60; }",
         "decoding stopped after 10 of 30 frames: the decoder made no progress for 3 s", true},
        {"encoder that never reads", "[ \"$1\" = \"-f\" ] && exec /bin/sleep 60",
         "The encoder made no progress for 3 s", false},
        {"encoder that never finishes",
         "[ \"$1\" = \"-f\" ] && { /bin/cat >/dev/null; exec /bin/sleep 60; }",
         "The encoder made no progress for 3 s", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tools_dir;
        ScopedPath path(stub_tools(tools_dir.path(), c.body).native());
        DoubleDetector det;
        det.flag_all = true;
        const auto t0 = std::chrono::steady_clock::now();
        auto o = process(det, video, dir.path() / "out", 1, 1, 1, std::chrono::seconds(3));
        // Half of the 60 seconds the tools sleep: waiting for them to wake up would fail here,
        // while a slow machine still has room.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
        ASSERT_FALSE(o.result);
        EXPECT_EQ(o.result.error(), c.error);
        EXPECT_EQ(clips_in(dir.path() / "out").size(), c.clip ? 1u : 0u);
        EXPECT_TRUE(no_children_left());
        // Clears the clip kept by the decoder case, which would otherwise be counted in the next
        // one.
        fs::remove_all(dir.path() / "out");
    }
}

// However many frames wait for their decision, only the budget is held in memory; the clip is
// the same, and nothing is left beside it.
TEST(Video, LookAheadBeyondTheBudgetGivesTheSameClip) {
    TempDir dir;
    const fs::path video = dir.path() / "a.mkv";
    ASSERT_TRUE(make_video(video, 64, 48, 60));
    // framemd5 prints a checksum for each decoded frame, so clips are compared by their pictures
    // and not by their file bytes.
    auto frame_sums = [](const fs::path& clip) {
        auto r =
            run_captured("ffmpeg", {"-v", "error", "-i", clip.native(), "-f", "framemd5", "-"});
        return r ? r->out : std::string();
    };
    std::string reference;
    // The raw video takes 60 x 9216 = 552960 bytes. The second budget covers two frames (18432
    // bytes) and the last one none, so those runs cannot hold the video in memory within their
    // budget.
    for (std::uint64_t budget :
         {kLookAheadBudget, std::uint64_t{2 * 64 * 48 * 3}, std::uint64_t{0}}) {
        SCOPED_TRACE(budget);
        DoubleDetector det;
        det.flag_all = true;
        // Each budget has its own folder, so the clips get the same name and do not count toward
        // each other.
        const fs::path out = dir.path() / ("out" + std::to_string(budget));
        auto o = process(det, video, out, 2, 1, 1000, kStallLimit, budget);
        ASSERT_TRUE(o.result) << o.result.error();
        auto clips = clips_in(out);
        // clips_in lists every entry, so this also fails if a file used during the run is left
        // beside the clip.
        ASSERT_EQ(clips.size(), 1u);
        auto info = inspect(clips[0]);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->frames, 60u);
        const std::string sums = frame_sums(clips[0]);
        // An empty result means that ffmpeg could not read the clip. It has to stop the test, or
        // an empty reference would simply be replaced by the next run and compared with nothing.
        ASSERT_FALSE(sums.empty());
        // The first pass, with the default budget, sets the reference that the smaller budgets
        // must match frame by frame.
        if (reference.empty())
            reference = sums;
        else
            EXPECT_EQ(sums, reference);
    }
}
