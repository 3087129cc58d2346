/*
 * Checks the text parsing and the decisions around ffmpeg and ffprobe, mostly with tables that
 * pair an input with the exact result or error expected. The probe cases are built as ffprobe's
 * flat key=value lines, so no media file is needed. From such text come the size, frame rate and
 * frame counts; other tests cover the tool lookup, the argument lists, the clip's name and the
 * memory limit for frames. One test does start a child process, and it changes PATH for the whole
 * test process while it runs.
 */
#include "console/src/processor/ffmpeg.hpp"
#include "console/src/processor/video.hpp"
#include "processor/test_support.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <limits>
#include <string>

using namespace vashtralen::processor;
namespace fs = std::filesystem;
using vashtralen::test::TempDir;
using vashtralen::test::touch;

// The first line must begin with the exact, case-sensitive words "ffmpeg version"; the result is
// the next word, after any run of blanks. A line that ends before such a word gives "not found",
// the same as empty output.
TEST(FfmpegVersion, Table) {
    struct Case {
        const char* out;
        const char* word;
    } cases[] = {
        {"ffmpeg version 6.1.1 Copyright (c) 2000-2023\nmore", "6.1.1"},
        {"ffmpeg version   6.1.1\n", "6.1.1"},
        {"ffmpeg version 5.1.6-0+deb12u1\r\n", "5.1.6-0+deb12u1"},
        {"FFmpeg version 6.1.1\n", "not found"},
        {"ffmpeg version\n", "not found"},
        {"ffmpeg version \n", "not found"},
        {"", "not found"},
        {"\nffmpeg version 6.1\n", "not found"}, // a second line is never looked at
        {"ffmpeg version 7.0\xe3\x80\x80rest", "7.0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_ffmpeg_version(c.out), c.word) << c.out;
}

// An ffmpeg that never answers counts as no ffmpeg, once the limit has passed.
TEST(FfmpegVersion, AToolThatHangsIsNotFound) {
    TempDir dir;
    // The script names sleep by its full path because PATH will hold nothing but this folder.
    touch(dir.path() / "ffmpeg", "#!/bin/sh\n/bin/sleep 60\n");
    fs::permissions(dir.path() / "ffmpeg", fs::perms::owner_all);
    const char* saved = std::getenv("PATH");
    // Copied before PATH is changed, since setenv may invalidate the pointer that getenv returned.
    const std::string old_path = saved ? saved : "";
    ::setenv("PATH", dir.path().c_str(), 1);
    // The limit of 300 ms is far below the script's 60 seconds, so an answer of "not found" has to
    // come from the timeout.
    const std::string version = read_ffmpeg_version(std::chrono::milliseconds(300));
    ::setenv("PATH", old_path.c_str(), 1);
    EXPECT_EQ(version, "not found");
}

namespace {

// ffprobe's flat lines for the selected stream.
std::string stream_lines(std::initializer_list<std::pair<const char*, const char*>> fields,
                         const char* prefix = "streams.stream.0.") {
    std::string text;
    for (auto [key, value] : fields)
        text += std::string(prefix) + key + "=" + value + "\n";
    return text;
}

// A null rotation leaves the side data line out, which stands for a video without a display
// matrix.
std::string size_lines(const char* w, const char* h, const char* rotation = nullptr) {
    std::string text = stream_lines({{"width", w}, {"height", h}});
    if (rotation)
        text +=
            std::string("streams.stream.0.side_data_list.side_data.0.rotation=") + rotation + "\n";
    return text;
}

} // namespace

TEST(ProbeParsers, Resolution) {
    // The program's copy alone is not accepted, as a later case shows; the size has to come from
    // lines that start with streams.stream.0.
    const std::string mpegts = stream_lines({{"width", "160"}, {"height", "120"}},
                                            "programs.program.0.streams.stream.0.") +
                               size_lines("160", "120");
    // The first side data entry has no rotation and the second has -90, so the parser must look
    // beyond entry 0. The expected size is therefore 48x64.
    const std::string two_side_data =
        size_lines("64", "48") +
        "streams.stream.0.side_data_list.side_data.0.side_data_type=\"x\"\n"
        "streams.stream.0.side_data_list.side_data.1.rotation=-90\n";
    // Odd quarter turns such as 90, -90 and -270 swap the sides, while -180 and 45 leave them. A
    // rotation that is no number fails the whole parse. In the sizes a leading plus is allowed,
    // but a sign alone, a minus or a trailing blank is not, and 18446744073709551616 is one more
    // than 64 bits can hold.
    struct Case {
        std::string out;
        std::uint64_t w, h;
        const char* error; // nullptr: success
    } cases[] = {
        {size_lines("1920", "1080"), 1920, 1080, nullptr},
        {"streams.stream.0.width=1920\r\nstreams.stream.0.height=1080\r\n", 1920, 1080, nullptr},
        {size_lines("+64", "48"), 64, 48, nullptr},
        // The stream listed under its program first and then on its own, as for MPEG-TS.
        {mpegts, 160, 120, nullptr},
        // A quarter turn of the display matrix swaps the sides, as the decoder turns its frames.
        {size_lines("64", "48", "90"), 48, 64, nullptr},
        {size_lines("64", "48", "-90"), 48, 64, nullptr},
        {size_lines("64", "48", "-270.000000"), 48, 64, nullptr},
        {size_lines("64", "48", "-180"), 64, 48, nullptr},
        {size_lines("64", "48", "45"), 64, 48, nullptr},
        {two_side_data, 48, 64, nullptr},
        {size_lines("64", "48", "abc"), 0, 0, "Failed to parse resolution: "},
        {"", 0, 0, "Failed to parse resolution: "},
        {"streams.stream.0.width=1920\n", 0, 0, "Failed to parse resolution: "},
        {stream_lines({{"width", "160"}, {"height", "120"}},
                      "programs.program.0.streams.stream.0."),
         0, 0, "Failed to parse resolution: "},
        {"1920x1080\n", 0, 0, "Failed to parse resolution: "},
        {size_lines("1920 ", "1080"), 0, 0, "invalid digit found in string"},
        {size_lines("", "1080"), 0, 0, "cannot parse integer from empty string"},
        {size_lines("-1", "5"), 0, 0, "invalid digit found in string"},
        {size_lines("+", "5"), 0, 0, "invalid digit found in string"},
        {size_lines("18446744073709551616", "1"), 0, 0, "number too large to fit in target type"},
    };
    for (const auto& c : cases) {
        auto r = parse_resolution(c.out);
        if (c.error) {
            ASSERT_FALSE(r) << c.out;
            // The whole output follows the text of a failed parse.
            const std::string want = c.error;
            // An expected text that ends in ": " is a prefix to which the input is added; the
            // number errors must match as they stand.
            EXPECT_EQ(r.error(), want.ends_with(": ") ? want + c.out : want);
        } else {
            ASSERT_TRUE(r) << c.out << ": " << r.error();
            EXPECT_EQ(r->width, c.w) << c.out;
            EXPECT_EQ(r->height, c.h) << c.out;
        }
    }
}

// The count is rate times duration, cut to a whole number: 30000/1001 times 10 is 299.7 and gives
// 299. Results outside the range are clamped, so a negative rate or 0/0 gives 0 and 30/0 gives the
// maximum. A missing or unreadable field gives no count at all, which callers must tell apart from
// 0.
TEST(ProbeParsers, FrameCount) {
    const auto max = std::numeric_limits<std::uint64_t>::max();
    // Adds the container's duration to the stream's base rate; quotes belong to the arguments.
    auto out = [](const char* rate, const char* duration) {
        return stream_lines({{"r_frame_rate", rate}}) + "format.duration=" + duration + "\n";
    };
    struct Case {
        std::string out;
        std::optional<std::uint64_t> frames;
    } cases[] = {
        {out("\"30000/1001\"", "\"10.000000\""), 299},
        {out("\"25/1\"", "\"4.000000\""), 100},
        {out("25", "4"), 100},
        {out("\"0/0\"", "\"10.0\""), 0},
        {out("\"30/0\"", "\"1.5\""), max},
        {out("\"25/1\"", "\"N/A\""), std::nullopt},
        {stream_lines({{"r_frame_rate", "\"25/1\""}}), std::nullopt},
        {"", std::nullopt},
        {out("\"-25/1\"", "\"2\""), 0},
        {out("\"1e400\"", "\"1\""), max},
        {out("\"inf\"", "\"1\""), max},
        {out("\"NaN\"", "\"1\""), 0},
        {out("\"25 /1\"", "\"2\""), std::nullopt},
        // Each field read once, however often the stream is listed.
        {stream_lines({{"r_frame_rate", "\"25/1\""}}, "programs.program.0.streams.stream.0.") +
             out("\"25/1\"", "\"2.0\""),
         50},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_frame_count(c.out), c.frames) << c.out;
}

// The estimate comes with a slack, the number of frames by which it may be off. The cases fit a
// fiftieth of the frames but at least 2: 250 frames give 5, 40 give 2, and 111705 give 2234. With
// only the container's length, one second of frames is added: 1.723 s at 25 gives 43 frames and 2
// + 25 = 27. A tag of 01:02:03.5 is 3723.5 s, times 30 is 111705, while 61 minutes in a tag is
// refused. Unlike the plain frame count, a rate of 0/0 gives no estimate here.
TEST(ProbeParsers, ExpectedFramesComeFromTheStreamsOwnLength) {
    struct Case {
        std::string out;
        std::optional<std::uint64_t> frames;
        // Left at 0 in the cases without an estimate, where it is not compared.
        std::uint64_t slack = 0;
    } cases[] = {
        {stream_lines({{"r_frame_rate", "\"25/1\""},
                       {"avg_frame_rate", "\"25/1\""},
                       {"duration", "\"1.600000\""}}) +
             "format.duration=\"1.600000\"\n",
         40, 2},
        // An edit list shortens the stream: its duration counts, not the samples.
        {stream_lines({{"r_frame_rate", "\"25/1\""}, {"duration", "\"2.500000\""}}), 62, 2},
        // Of two rates, the lower.
        {stream_lines({{"r_frame_rate", "\"50/1\""},
                       {"avg_frame_rate", "\"25/1\""},
                       {"duration", "\"10.0\""}}),
         250, 5},
        {stream_lines(
             {{"r_frame_rate", "\"25/1\""}, {"avg_frame_rate", "\"0/0\""}, {"duration", "\"4\""}}),
         100, 2},
        // Matroska keeps a track's length in a tag.
        {stream_lines({{"r_frame_rate", "\"25/1\""},
                       {"duration", "\"N/A\""},
                       {"tags.DURATION", "\"00:00:01.603000000\""}}) +
             "format.duration=\"9.0\"\n",
         40, 2},
        {stream_lines({{"r_frame_rate", "\"30/1\""}, {"tags.DURATION", "\"01:02:03.5\""}}), 111705,
         2234},
        // Only the container's length, which may hold a longer sound track: a second more slack.
        {stream_lines({{"r_frame_rate", "\"25/1\""}, {"duration", "\"N/A\""}}) +
             "format.duration=\"1.723000\"\n",
         43, 27},
        {stream_lines({{"r_frame_rate", "\"25/1\""}, {"duration", "\"N/A\""}}), std::nullopt},
        {stream_lines({{"r_frame_rate", "\"0/0\""}, {"duration", "\"4\""}}), std::nullopt},
        {stream_lines({{"r_frame_rate", "\"25/1\""}, {"tags.DURATION", "\"00:61:00\""}}),
         std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto e = parse_expected_frames(c.out);
        // Must stop the test on a mismatch, because both optionals are dereferenced further down.
        ASSERT_EQ(e.has_value(), c.frames.has_value()) << c.out;
        if (!e) continue;
        EXPECT_EQ(e->frames, *c.frames) << c.out;
        EXPECT_EQ(e->slack, c.slack) << c.out;
    }
}

// The steps build on each other in one folder: first nothing is there and the bare name comes
// back, then ffmpeg is found, then ffmpeg.exe takes precedence over it. Changing their order
// changes what each step proves.
TEST(FindTool, ExeFolderThenBareName) {
    TempDir dir;
    EXPECT_EQ(find_tool_in(dir.path(), "ffmpeg"), fs::path("ffmpeg"));
    EXPECT_EQ(find_tool_in(std::nullopt, "ffmpeg"), fs::path("ffmpeg"));
    touch(dir.path() / "ffmpeg");
    EXPECT_EQ(find_tool_in(dir.path(), "ffmpeg"), dir.path() / "ffmpeg");
    touch(dir.path() / "ffmpeg.exe");
    EXPECT_EQ(find_tool_in(dir.path(), "ffmpeg"), dir.path() / "ffmpeg.exe");
    // A directory counts as the tool; a dangling link does not.
    fs::create_directories(dir.path() / "ffprobe.exe");
    EXPECT_EQ(find_tool_in(dir.path(), "ffprobe"), dir.path() / "ffprobe.exe");
    // The link's target is never created, so the lookup must follow the link rather than just see
    // that an entry exists.
    fs::create_symlink(dir.path() / "gone", dir.path() / "tool");
    EXPECT_EQ(find_tool_in(dir.path(), "tool"), fs::path("tool"));
}

// Whole lists are compared because ffmpeg's options depend on position: those before -i describe
// the input, those after it the output. The decoder scales to the given size and emits rgb24, so
// that each frame is exactly width x height x 3 bytes, here 9216, and the raw stream can be cut
// into frames without headers.
TEST(CommandLines, DecoderAndEncoder) {
    // The video is the decoder's descriptor 3: no name of it is ever read as an option or a
    // protocol.
    EXPECT_EQ(
        decoder_arguments(Resolution{64, 48}),
        (std::vector<std::string>{"-protocol_whitelist", "file", "-format_whitelist",
                                  "mov,matroska,avi,asf,flv,mpegts,mpeg,h264,hevc,m4v,mpegvideo",
                                  "-i", "file:/proc/self/fd/3", "-map", "0:v:0", "-vf",
                                  "scale=64:48", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"}));
    // Raw input carries no header, so pixel format, size and rate must be given before -i. The
    // rate stays a fraction, which avoids rounding 30000/1001. The upper-case extension still
    // selects the mov muxer.
    EXPECT_EQ(encoder_arguments("MOV", 1920, 1080, "30000/1001"),
              (std::vector<std::string>{"-f",         "rawvideo",
                                        "-pix_fmt",   "rgb24",
                                        "-s",         "1920x1080",
                                        "-framerate", "30000/1001",
                                        "-i",         "-",
                                        "-c:v",       "libx264",
                                        "-crf",       "18",
                                        "-preset",    "slow",
                                        "-pix_fmt",   "yuv420p",
                                        "-f",         "mov",
                                        "-y",         "file:/proc/self/fd/3"}));
    // With yuv420p the colour planes have half the width and height, so x264 needs even sides. The
    // filter rounds up: 63x47 becomes 64x48.
    auto odd = encoder_arguments("mp4", 63, 47, "25/1");
    EXPECT_NE(std::find(odd.begin(), odd.end(), "pad=ceil(iw/2)*2:ceil(ih/2)*2"), odd.end());
    // WebM does not admit H.264, so this container needs another codec, whatever the case of the
    // extension.
    auto webm = encoder_arguments("WebM", 64, 48, "25/1");
    EXPECT_NE(std::find(webm.begin(), webm.end(), "libvpx-vp9"), webm.end());
    EXPECT_EQ(std::find(webm.begin(), webm.end(), "libx264"), webm.end());
    // The clip is written through a descriptor: the container comes from the extension.
    for (auto [ext, muxer] : {std::pair{"mkv", "matroska"},
                              {"WMV", "asf"},
                              {"m4v", "ipod"},
                              {"webm", "webm"},
                              {"avi", "avi"},
                              {"flv", "flv"},
                              {"mp4", "mp4"}}) {
        auto args = encoder_arguments(ext, 64, 48, "25/1");
        // The list ends with the muxer, -y and the output, which puts the muxer third from the
        // end. Appending an argument would break this index.
        EXPECT_EQ(args[args.size() - 3], muxer) << ext;
    }
}

// The average rate wins if it is usable, then the base rate, then 25/1. Zero over zero, a negative
// rate and plain text are not usable. The fraction is kept unreduced and merely loses its plus
// sign: +6/2 gives 6/2, not 3/1.
TEST(ProbeParsers, FrameRateAverageThenBaseThen25) {
    // A null average leaves its line out. The duration serves the frame count at the end: 60 times
    // 10 is 600, while the average rate would give 299.
    auto out = [](const char* base, const char* average) {
        std::string text = "streams.stream.0.r_frame_rate=\"" + std::string(base) + "\"\n";
        if (average) text += "streams.stream.0.avg_frame_rate=\"" + std::string(average) + "\"\n";
        return text + "format.duration=\"10.0\"\n";
    };
    struct Case {
        std::string out;
        const char* rate;
    } cases[] = {
        {out("60/1", "30000/1001"), "30000/1001"},
        {out("5/1", "5/1"), "5/1"},
        {out("90000/1", "0/0"), "90000/1"},
        {out("25/1", nullptr), "25/1"},
        {out("0/0", "0/0"), "25/1"},
        {"", "25/1"},
        {out("abc", "-3/1"), "25/1"},
        {out("3/1", "+6/2"), "6/2"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_frame_rate(c.out), c.rate) << c.out;
    // The frame count keeps using the base rate.
    EXPECT_EQ(parse_frame_count(out("60/1", "30000/1001")), 600u);
}

// The extension keeps its case and falls back to mp4 when it is missing or not valid text. A name
// that merely starts with a dot is all stem. In the stem, characters such as the colon and
// question mark become underscores, a bad byte is replaced, and a blank stem becomes "unknown".
TEST(ClipName, StemAndExtension) {
    struct Case {
        const char* video;
        const char* stem;
        const char* ext;
    } cases[] = {
        {"in/clip.MKV", "clip", "MKV"},    {"x/noext", "noext", "mp4"},
        {"x/.hidden", ".hidden", "mp4"},   {"x/a:b?.mp4", "a_b_", "mp4"},
        {"x/   .webm", "unknown", "webm"}, {"x/bad\xff.mov", "bad\xef\xbf\xbd", "mov"},
        {"x/v.m\xff", "v", "mp4"},
    };
    for (const auto& c : cases) {
        auto n = clip_name(c.video);
        ASSERT_TRUE(n) << c.video;
        EXPECT_EQ(n->stem, c.stem) << c.video;
        EXPECT_EQ(n->ext, c.ext) << c.video;
    }
    // Two dots name a folder and not a file, so there is no stem to build a clip name from.
    auto none = clip_name("x/..");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "No filename");
}

// A frame takes width x height x 3 bytes, and the channel holds four batches of frames unless
// memory forces it lower. A zero side, an overflowing product or a total above the limit gives no
// budget, so a caller must check the result before it allocates.
TEST(FrameBudget, SizesAreCheckedBeforeAnyBufferIsMade) {
    auto ok = frame_budget(1920, 1080, 1);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->frame_size, 1920u * 1080 * 3);
    EXPECT_EQ(ok->channel_capacity, 4u);
    EXPECT_EQ(frame_budget(64, 48, 5)->channel_capacity, 20u);
    EXPECT_FALSE(frame_budget(0, 1080, 1));
    EXPECT_FALSE(frame_budget(1920, 0, 1));
    // This product is 2 to the power 66, which would wrap to 0 in 64 bits and pass for a tiny
    // frame if it were not checked.
    EXPECT_FALSE(frame_budget(1ull << 33, 1ull << 33, 1));
    EXPECT_FALSE(frame_budget(std::numeric_limits<std::uint64_t>::max(), 3, 1));
    // No overflow here: 30 billion bytes fit in 64 bits but are too much for a single frame.
    EXPECT_FALSE(frame_budget(100000, 100000, 1));
    // A huge batch of big frames cannot be held; the channel shrinks before that.
    EXPECT_FALSE(frame_budget(7680, 4320, 1000));
    auto big = frame_budget(7680, 4320, 10);
    ASSERT_TRUE(big);
    // The limit covers the frames waiting in the channel plus the batch of 10 being worked on.
    // Four batches would be 40 frames; the channel may hold fewer, but at least one so that frames
    // can pass.
    EXPECT_LE((big->channel_capacity + 10) * big->frame_size, kMaxFrameBytesInFlight);
    EXPECT_GE(big->channel_capacity, 1u);
    // The frame is small, but the batch count is so large that multiplying it by four or by the
    // frame size overflows.
    EXPECT_FALSE(frame_budget(64, 48, std::numeric_limits<std::uint64_t>::max()));
}
