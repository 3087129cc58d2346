/*
 * Checks how the processor turns raw text into one path component, sorts paths into image, video
 * or other by extension, and splits a path into stem, extension and final name. Most cases are
 * table rows of input and expected result, and a failed check prints its input so the row can be
 * found. The two builders make inputs long enough to reach the length limit. Paths are plain
 * strings here, and the tests create no files.
 */
#include "console/src/processor/sanitize.hpp"
#include "console/src/processor/scan.hpp"

#include <gtest/gtest.h>
#include <string>

using namespace vashtralen::processor;

namespace {

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

// Cycles through a to z, so a 60-letter string cut to 50 must end in x; a cut one place off gives
// a different string.
std::string letters(int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out.push_back(static_cast<char>('a' + i % 26));
    return out;
}

} // namespace

TEST(SanitizeComponent, Table) {
    std::string tabbed;
    for (int i = 0; i < 50; ++i) {
        tabbed.push_back(static_cast<char>('a' + i % 26));
        tabbed += "\t";
    }
    // The rows also fix the order of steps. Ten spaces before 60 letters leave only 40 letters, so
    // the cut to 50 counts the spaces and trimming comes after it. Fifty tabs between fifty
    // letters cost nothing, so control characters go before the cut.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", "unknown"},
        {"     ", "unknown"},
        {"\x01\x1f\x7f", "unknown"},
        {"\xc2\x85\xc2\x9f", "unknown"}, // C1 controls
        {"a:b", "a_b"},
        {"???", "___"},
        {"\"*/:<>?\\|", "_________"},
        {letters(60), letters(50)},
        {repeat(" ", 10) + letters(60), letters(40)},
        {tabbed, letters(50)},
        {"\xc2\xa0mid\xc2\xa0"
         "dle\xc2\xa0",
         "mid\xc2\xa0"
         "dle"},
        {"\xe3\x80\x80x\xe2\x80\x8a", "x"}, // U+3000 and U+200A trimmed
        {"CON", "CON"},
        {"..a..", "..a.."},
        {"line\nbreak", "linebreak"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sanitize_component(c.in), c.out) << c.in;
}

TEST(SanitizeComponent, CountsScalarValuesNotBytes) {
    const std::string emoji = "\xf0\x9f\x98\x80"; // U+1F600
    std::string in = repeat(emoji, 60);
    std::string out = sanitize_component(in);
    EXPECT_EQ(out, repeat(emoji, 50));
    // Each emoji takes 4 bytes, so 50 scalar values make 200 bytes; a limit counted in bytes would
    // keep only 12 of them.
    EXPECT_EQ(out.size(), 200u);
    // Cyrillic letters pass unchanged.
    EXPECT_EQ(sanitize_component("\xd0\xbf\xd1\x80\xd0\xb8"), "\xd0\xbf\xd1\x80\xd0\xb8");
}

TEST(MediaKind, Table) {
    struct Case {
        const char* path;
        MediaKind kind;
    } cases[] = {
        {"a.jpg", MediaKind::Image},    {"dir/a.JPG", MediaKind::Image},
        {"a.JpEg", MediaKind::Image},   {"a.png", MediaKind::Image},
        {"a.gif", MediaKind::Image},    {"a.bmp", MediaKind::Image},
        {"a.webp", MediaKind::Image},   {"a.TIFF", MediaKind::Image},
        {"a.tif", MediaKind::Other},    {"a.txt", MediaKind::Other},
        {"a.MoV", MediaKind::Video},    {"a.mp4", MediaKind::Video},
        {"a.avi", MediaKind::Video},    {"a.mkv", MediaKind::Video},
        {"a.wmv", MediaKind::Video},    {"a.flv", MediaKind::Video},
        {"a.m4v", MediaKind::Video},    {"a.WEBM", MediaKind::Video},
        {"a.mpg", MediaKind::Other},    {"a.tar.gz", MediaKind::Other},
        {"a.gz.jpg", MediaKind::Image}, {"a.", MediaKind::Other},
        {"jpg", MediaKind::Other},      {".jpg", MediaKind::Other},
        {"..", MediaKind::Other},       {".", MediaKind::Other},
        {"", MediaKind::Other},         {"a.m\xe2\x84\xaav", MediaKind::Video}, // Kelvin sign
        {"a.jp\xff", MediaKind::Other}, {"a.\xc4\xb0pg", MediaKind::Other},
        {"dir.jpg/", MediaKind::Image}, {"_output.png", MediaKind::Image},
    };
    for (const auto& c : cases)
        EXPECT_EQ(media_kind(c.path), c.kind) << c.path;
}

TEST(PathParts, StemExtensionAndFinalName) {
    EXPECT_EQ(file_stem("walk.MOV"), "walk");
    EXPECT_EQ(file_stem("a.b.c"), "a.b");
    // A leading dot belongs to the stem and starts no extension.
    EXPECT_EQ(file_stem(".hidden"), ".hidden");
    EXPECT_EQ(file_stem("noext"), "noext");
    EXPECT_EQ(file_extension("noext"), std::nullopt);
    // A trailing dot gives an empty extension, which differs from having none.
    EXPECT_EQ(file_extension("a."), "");
    EXPECT_EQ(final_name("./beach.jpg"), "beach.jpg");
    EXPECT_EQ(final_name("."), std::nullopt);
    EXPECT_EQ(final_name("a/.."), std::nullopt);
    EXPECT_EQ(final_name("/"), std::nullopt);
    // A trailing slash or /. is ignored, while a final .. has no name to give.
    EXPECT_EQ(final_name("a/b/"), "b");
    EXPECT_EQ(final_name("a/b/."), "b");
}
