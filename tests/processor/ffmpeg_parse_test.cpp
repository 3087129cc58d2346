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
    touch(dir.path() / "ffmpeg", "#!/bin/sh\n/bin/sleep 60\n");
    fs::permissions(dir.path() / "ffmpeg", fs::perms::owner_all);
    const char* saved = std::getenv("PATH");
    const std::string old_path = saved ? saved : "";
    ::setenv("PATH", dir.path().c_str(), 1);
    const std::string version = read_ffmpeg_version(std::chrono::milliseconds(300));
    ::setenv("PATH", old_path.c_str(), 1);
    EXPECT_EQ(version, "not found");
}

TEST(ProbeParsers, Resolution) {
    struct Case {
        const char* out;
        std::uint64_t w, h;
        const char* error; // nullptr: success
    } cases[] = {
        {"1920x1080\n", 1920, 1080, nullptr},
        {"  1920x1080  \n", 1920, 1080, nullptr},
        {"+64x48", 64, 48, nullptr},
        // With side data ffprobe adds a field: empty, or the rotation in degrees.
        {"64x48x\n\n", 64, 48, nullptr},
        {"64x48x90\n\n", 48, 64, nullptr},
        {"64x48x-90\n", 48, 64, nullptr},
        {"64x48x-270.000000\n", 48, 64, nullptr},
        {"64x48x-180\n", 64, 48, nullptr},
        {"64x48x45\n", 64, 48, nullptr},
        {"64x48xabc\n", 0, 0, "Failed to parse resolution: 64x48xabc\n"},
        {"64x48x90x\n", 48, 64, nullptr},
        {"64x48xx-90\n", 48, 64, nullptr},
        {"64x48x\n\n7x8\n", 0, 0, "Failed to parse resolution: 64x48x\n\n7x8\n"},
        {"", 0, 0, "Failed to parse resolution: "},
        {"1920", 0, 0, "Failed to parse resolution: 1920"},
        {"1920 x1080", 0, 0, "invalid digit found in string"},
        {"x1080", 0, 0, "cannot parse integer from empty string"},
        {"-1x5", 0, 0, "invalid digit found in string"},
        {"+x5", 0, 0, "invalid digit found in string"},
        {"18446744073709551616x1", 0, 0, "number too large to fit in target type"},
    };
    for (const auto& c : cases) {
        auto r = parse_resolution(c.out);
        if (c.error) {
            ASSERT_FALSE(r) << c.out;
            EXPECT_EQ(r.error(), c.error);
        } else {
            ASSERT_TRUE(r) << c.out << ": " << r.error();
            EXPECT_EQ(r->width, c.w) << c.out;
            EXPECT_EQ(r->height, c.h) << c.out;
        }
    }
}

TEST(ProbeParsers, FrameCount) {
    const auto max = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char* out;
        std::optional<std::uint64_t> frames;
    } cases[] = {
        {"30000/1001\n10.000000\n", 299},
        {"25/1\n4.000000\n", 100},
        {"25\n4\n", 100},
        {"0/0\n10.0\n", 0},
        {"30/0\n1.5\n", max},
        {"25/1\nN/A\n", std::nullopt},
        {"25/1\n", std::nullopt},
        {"", std::nullopt},
        {"25/1\r\n2.0\r\nextra\n", 50},
        {"-25/1\n2\n", 0},
        {"1e400\n1\n", max},
        {"inf\n1\n", max},
        {"NaN\n1\n", 0},
        {"25 /1\n2\n", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_frame_count(c.out), c.frames) << c.out;
}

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
    fs::create_symlink(dir.path() / "gone", dir.path() / "tool");
    EXPECT_EQ(find_tool_in(dir.path(), "tool"), fs::path("tool"));
}

TEST(CommandLines, DecoderAndEncoder) {
    EXPECT_EQ(decoder_arguments("./a/-x.mp4"),
              (std::vector<std::string>{"-i", "file:./a/-x.mp4", "-f", "rawvideo", "-pix_fmt",
                                        "rgb24", "-"}));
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
    auto odd = encoder_arguments("mp4", 63, 47, "25/1");
    EXPECT_NE(std::find(odd.begin(), odd.end(), "pad=ceil(iw/2)*2:ceil(ih/2)*2"), odd.end());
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
        EXPECT_EQ(args[args.size() - 3], muxer) << ext;
    }
}

TEST(ProbeParsers, FrameRateAverageThenBaseThen25) {
    struct Case {
        const char* out;
        const char* rate;
    } cases[] = {
        {"60/1,30000/1001\n10.0\n", "30000/1001"},
        {"5/1,5/1\n5.0\n", "5/1"},
        {"90000/1,0/0\n1.0\n", "90000/1"},
        {"25/1\n4.0\n", "25/1"},
        {"0/0,0/0\n4.0\n", "25/1"},
        {"", "25/1"},
        {"abc,-3/1\n", "25/1"},
        {"3/1,+6/2\n", "6/2"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_frame_rate(c.out), c.rate) << c.out;
    // The frame count keeps using the base rate.
    EXPECT_EQ(parse_frame_count("60/1,30000/1001\n10.0\n"), 600u);
}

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
    auto none = clip_name("x/..");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "No filename");
}

TEST(FrameBudget, SizesAreCheckedBeforeAnyBufferIsMade) {
    auto ok = frame_budget(1920, 1080, 1);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->frame_size, 1920u * 1080 * 3);
    EXPECT_EQ(ok->channel_capacity, 4u);
    EXPECT_EQ(frame_budget(64, 48, 5)->channel_capacity, 20u);
    EXPECT_FALSE(frame_budget(0, 1080, 1));
    EXPECT_FALSE(frame_budget(1920, 0, 1));
    EXPECT_FALSE(frame_budget(1ull << 33, 1ull << 33, 1));
    EXPECT_FALSE(frame_budget(std::numeric_limits<std::uint64_t>::max(), 3, 1));
    EXPECT_FALSE(frame_budget(100000, 100000, 1));
    // A huge batch of big frames cannot be held; the channel shrinks before that.
    EXPECT_FALSE(frame_budget(7680, 4320, 1000));
    auto big = frame_budget(7680, 4320, 10);
    ASSERT_TRUE(big);
    EXPECT_LE((big->channel_capacity + 10) * big->frame_size, kMaxFrameBytesInFlight);
    EXPECT_GE(big->channel_capacity, 1u);
    EXPECT_FALSE(frame_budget(64, 48, std::numeric_limits<std::uint64_t>::max()));
}
