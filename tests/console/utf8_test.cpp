/*
 * Feeds fixed byte strings through the UTF-8 conversion, validity check and trimming functions and
 * compares the exact bytes that come back. Unusual characters are spelled as hex escapes, so the
 * expected results do not depend on this file's own encoding.
 */
#include "console/src/utf8.hpp"

#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

using namespace vashtralen;

TEST(LossyUtf8, InvalidSequencesBecomeReplacementCharacters) {
    EXPECT_EQ(lossy_utf8("ok"), "ok");
    // The literal is split because a hex escape takes in every hex digit that follows, and b is
    // one.
    EXPECT_EQ(lossy_utf8("a\xff"
                         "b"),
              "a\xef\xbf\xbd"
              "b");
    // After ED a second byte may only be 80 to 9F, so ED, A0 and 80 each count as their own error.
    EXPECT_EQ(lossy_utf8("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"); // surrogate
    EXPECT_EQ(lossy_utf8("\xe2\x82"), "\xef\xbf\xbd");                             // cut short
    EXPECT_EQ(lossy_utf8("\xe2\x82x"), "\xef\xbf\xbdx");
    EXPECT_FALSE(is_valid_utf8("\xc0\x80"));
    EXPECT_TRUE(is_valid_utf8("\xf4\x8f\xbf\xbf"));
    EXPECT_TRUE(is_valid_utf8("\xef\xbf\xbd")); // a real U+FFFD is no error
}

// The one converter for file names as well: each maximal invalid subpart becomes one U+FFFD.
TEST(LossyUtf8, FileNamesTable) {
    const std::string r = "\xEF\xBF\xBD";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain/ascii.png", "plain/ascii.png"},
        {"gr\xC3\xBC\xC3\x9F.png", "gr\xC3\xBC\xC3\x9F.png"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         "a" + r + "b"},
        {"\xC0\xAF", r + r},         // overlong
        {"\xED\xA0\x80", r + r + r}, // surrogate
        {"\xE2\x82", r},             // cut short
        {"\xF0\x9F\x98", r},
        {"\xF4\x90\x80\x80", r + r + r + r}, // beyond U+10FFFF
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(lossy_utf8(in), out) << in;
}

TEST(TrimWhiteSpace, UnicodeProperty) {
    EXPECT_EQ(trim_white_space(" \t\r\n\v\f x y \xc2\x85"), "x y");
    // U+2028 and U+2029 enclose the text.
    EXPECT_EQ(trim_white_space("\xe2\x80\xa8"
                               "1920x1080\xe2\x80\xa9"),
              "1920x1080");
    EXPECT_EQ(trim_white_space("\xe2\x80\x8b"
                               "x"),
              "\xe2\x80\x8b"
              "x"); // U+200B is no space
    EXPECT_EQ(trim_white_space("   "), "");
}
