/*
 * Checks the command-line parser from the outside: which words become which Args, and which end in
 * a ParseExit carrying a status, output text and error text. Most tests hand their words, without
 * a program name, to ok or exits; both go through parse, which builds the argument array, and
 * unwrap the outcome they expect. Accepted words are compared as whole Args values, rejected ones
 * by a fragment of the error. The last test skips this path and calls the number parser directly.
 */
#include "console/src/args.hpp"

#include <gtest/gtest.h>

using namespace vashtralen;

namespace {

std::variant<Args, ParseExit> parse(std::vector<std::string> words) {
    // A full path stands in for argv[0], so the later check for "Usage: vashtralen" also proves
    // that the directory part is not printed.
    std::vector<const char*> argv{"/usr/local/bin/vashtralen"};
    // Iterates by reference because argv borrows each string's buffer; a copy would leave dangling
    // pointers. For the same reason words must stay unchanged until the parser returns.
    for (auto& w : words)
        argv.push_back(w.c_str());
    // The count includes the program name: {"-p", "0"} gives 3. No null pointer follows the last
    // word.
    return try_parse_args(static_cast<int>(argv.size()), argv.data());
}

Args ok(std::vector<std::string> words) {
    auto r = parse(std::move(words));
    // The streamed std::get runs only when the check fails, so it cannot throw on a successful
    // parse.
    EXPECT_TRUE(std::holds_alternative<Args>(r)) << std::get<ParseExit>(r).err;
    // The failed check does not stop the test, so a default Args is returned to let the caller go
    // on.
    return std::holds_alternative<Args>(r) ? std::get<Args>(r) : Args{};
}

ParseExit exits(std::vector<std::string> words) {
    auto r = parse(std::move(words));
    EXPECT_TRUE(std::holds_alternative<ParseExit>(r));
    // Status -1 matches neither the 0 nor the 2 that callers expect, so their own checks fail as
    // well.
    return std::holds_alternative<ParseExit>(r) ? std::get<ParseExit>(r) : ParseExit{-1, "", ""};
}

} // namespace

TEST(Args, DefaultsWithoutArguments) {
    Args a = ok({});
    EXPECT_EQ(a.input_dir, ".");
    EXPECT_FALSE(a.output_dir);
    EXPECT_EQ(a.frame_padding, 4u);
    EXPECT_FALSE(a.gpus);
    EXPECT_FALSE(a.batch_size);
}

TEST(Args, AcceptedForms) {
    struct Case {
        std::vector<std::string> words;
        Args expected;
    };
    // Starts from the defaults and changes only the named fields, so comparing the whole Args also
    // catches an option that alters an unrelated field.
    auto with = [](auto f) {
        Args a;
        f(a);
        return a;
    };
    std::vector<Case> cases{
        {{"--gpus", "0,1", "--gpus", "2"}, with([](Args& a) {
             // A repeated --gpus appends to the list: "0,1" and then "2" gives 0, 1, 2.
             a.gpus = {{0, 1, 2}};
         })},
        {{"-g", "1,1"}, with([](Args& a) {
             // Duplicate indices are kept at this stage.
             a.gpus = {{1, 1}};
         })},
        {{"-p", "+7"}, with([](Args& a) { a.frame_padding = 7; })},
        {{"-p", "0"}, with([](Args& a) { a.frame_padding = 0; })},
        {{"-p", "007"}, with([](Args& a) { a.frame_padding = 7; })},
        {{"-b", "18446744073709551615"},
         with([](Args& a) { a.batch_size = 18446744073709551615ull; })},
        {{"--input-dir=  spaced  ", "-o", ""}, with([](Args& a) {
             a.input_dir = "  spaced  ";
             a.output_dir = "";
         })},
        {{"--input-dir="}, with([](Args& a) { a.input_dir = ""; })},
        {{"--output-dir=", "-i", ""}, with([](Args& a) {
             a.input_dir = "";
             a.output_dir = "";
         })},
        {{"--input-dir==x"}, with([](Args& a) { a.input_dir = "=x"; })},
        // In the place of a value, "--input-dir=" is that value.
        {{"-o", "--input-dir="}, with([](Args& a) { a.output_dir = "--input-dir="; })},
        {{"-i", "/media", "-o", "/out", "-p", "3", "-b", "2", "-g", "5"}, with([](Args& a) {
             a.input_dir = "/media";
             a.output_dir = "/out";
             a.frame_padding = 3;
             a.batch_size = 2;
             a.gpus = {{5}};
         })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        EXPECT_EQ(ok(c.words), c.expected);
    }
}

TEST(Args, UsageErrorsEndWithStatusTwo) {
    struct Case {
        std::vector<std::string> words;
        std::string in_message;
    };
    // The batch size here is 2^64, one above the largest value accepted in the previous test. Rows
    // pairing a version or help flag with a bad argument show that the error wins in either order.
    // The last row holds byte 0xff, which never occurs in valid UTF-8.
    std::vector<Case> cases{
        {{"-g", "0,,1"}, "cannot parse integer from empty string"},
        {{"-g", ""}, "cannot parse integer from empty string"},
        {{"-g", "0,-1"}, "invalid digit found in string"},
        {{"-p", "-1"}, "invalid value '-1' for '--frame-padding <FRAME_PADDING>': invalid digit"},
        {{"-p", "+"}, "invalid digit found in string"},
        {{"-p", " 1"}, "invalid digit found in string"},
        {{"-p", "1.5"}, "invalid digit found in string"},
        {{"-b", "18446744073709551616"}, "number too large to fit in target type"},
        {{"-b", "0"}, "--batch-size <BATCH_SIZE>"},
        {{"-i", "a", "-i", "b"}, ""},
        {{"--input-dirr", "a"}, "The following arguments were not expected: --input-dirr a\n"},
        {{"stray"}, "The following argument was not expected: stray\n"},
        {{"/root/Pictures"},
         "not expected: /root/Pictures\n\n  tip: the folder to scan is given with -i: "
         "vashtralen -i /root/Pictures\n"},
        {{"-o", "out", "pics"}, "tip: the folder to scan is given with -i: vashtralen -i pics"},
        {{"-i", "x", "a", "b", "c"}, "not expected: a b c\n"},
        {{"--bogus", "--version"}, "not expected: --bogus\n"},
        {{"--version", "--bogus"}, "not expected: --bogus\n"},
        {{"-h", "stray"}, "not expected: stray\n"},
        {{"--version", "-i"}, "--input-dir"},
        {{"-V", "-i", "a", "-i", "b"}, "--input-dir"},
        {{"--gpus="}, "cannot parse integer from empty string"},
        {{"--frame-padding="},
         "invalid value '' for '--frame-padding <FRAME_PADDING>': cannot parse"},
        {{"--batch-size="}, "cannot parse integer from empty string"},
        {{"-p"}, ""},
        {{"-g", "0", "1"}, ""},
        {{"-i", "bad\xff"}, "UTF-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        ParseExit e = exits(c.words);
        EXPECT_EQ(e.status, 2);
        EXPECT_TRUE(e.out.empty());
        // The fragment may sit anywhere in the error, so an empty in_message would match every
        // text and leave only the checks shared by all rows.
        EXPECT_NE(e.err.find(c.in_message), std::string::npos) << e.err;
        // The message shows the usage line with the program's own name and points to --help.
        EXPECT_NE(e.err.find("Usage: vashtralen [OPTIONS]"), std::string::npos) << e.err;
        EXPECT_NE(e.err.find("--help"), std::string::npos) << e.err;
    }
    // The tip is for a folder named without -i only, and quotes what the shell would split.
    EXPECT_EQ(exits({"-i", "x", "a"}).err.find("tip:"), std::string::npos);
    EXPECT_EQ(exits({"--bogus"}).err.find("tip:"), std::string::npos);
    // A space forces single quotes, whereas /root/Pictures above is printed bare.
    EXPECT_NE(exits({"My Pictures"}).err.find("vashtralen -i 'My Pictures'\n"), std::string::npos);
}

TEST(Args, VersionAndHelp) {
    for (std::string flag : {"-V", "--version"}) {
        ParseExit e = exits({flag});
        EXPECT_EQ(e.status, 0);
        EXPECT_EQ(e.out, "vashtralen 0.8.0\n");
        EXPECT_TRUE(e.err.empty());
    }
    ParseExit h = exits({"--help"});
    EXPECT_EQ(h.status, 0);
    const std::string& t = h.out;
    // Returns the offset of the first occurrence. Missing text is reported here and yields npos,
    // the largest offset, and the test continues.
    auto at = [&](const std::string& s) {
        auto p = t.find(s);
        EXPECT_NE(p, std::string::npos) << s << "\n" << t;
        return p;
    };
    // Description, usage line, then the options in table order.
    EXPECT_LT(at("Nudity detection tool for images and videos"), at("Usage: vashtralen [OPTIONS]"));
    std::vector<std::string> order{"--input-dir",  "--output-dir", "--frame-padding", "--gpus",
                                   "--batch-size", "-h,--help",    "-V,--version"};
    // Compares neighbours, so seven names give six pairs and together fix the whole order.
    for (std::size_t i = 1; i < order.size(); ++i)
        EXPECT_LT(at(order[i - 1]), at(order[i]));
    // From here the offsets are dropped; the calls matter only for the presence check inside the
    // lambda.
    at("INPUT_DIR");
    at("Directory path to scan for images and videos");
    at("Output directory to copy detected files (defaults to {input_dir}/_output)");
    at("Frame padding for video processing (frames before/after detection, and skip "
       "optimization)");
    at("GPU indices to use (e.g., --gpus 0,1,2). If not specified, uses default device");
    at("Batch size for parallel processing (defaults to number of devices)");
    at("-V,--version");
    EXPECT_EQ(exits({"-h"}).status, 0);
}

TEST(Args, UnsignedCauses) {
    // The result holds either a number or a message; std::get throws on the wrong one, which fails
    // the test.
    EXPECT_EQ(std::get<std::uint64_t>(parse_unsigned("+0")), 0u);
    EXPECT_EQ(std::get<std::string>(parse_unsigned("")), "cannot parse integer from empty string");
    EXPECT_EQ(std::get<std::string>(parse_unsigned("-")), "invalid digit found in string");
    // One leading plus is accepted, so the second one is what counts as an invalid digit.
    EXPECT_EQ(std::get<std::string>(parse_unsigned("++1")), "invalid digit found in string");
    EXPECT_EQ(std::get<std::string>(parse_unsigned("99999999999999999999")),
              "number too large to fit in target type");
}
