/*
 * Turns the command line into Args, or into the text and exit status to end with. The words are
 * checked for UTF-8, adjusted for the CLI11 parser and parsed into raw strings; then leftover
 * words, help and version, and finally the numbers are dealt with, and the first problem met ends
 * the parse. Only `parse_args` prints or exits, so `try_parse_args` can be called without side
 * effects.
 */
#include "console/src/args.hpp"

#include "build_config.hpp"
#include "console/src/utf8.hpp"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string_view>

namespace vashtralen {

namespace {

// Values stay text here so that `parse_unsigned` reads the numbers and words their errors. An
// empty string doesn't mean that an option is absent; `app.count` tells that.
struct RawArgs {
    std::string input_dir;
    std::string output_dir;
    std::string frame_padding;
    std::vector<std::string> gpus;
    std::string batch_size;
    bool help = false;
    bool version = false;
};

// The options that take a value, in every spelling that is followed by the value.
constexpr std::string_view kValueOptions[] = {"-i", "--input-dir",     "-o", "--output-dir",
                                              "-p", "--frame-padding", "-g", "--gpus",
                                              "-b", "--batch-size"};

// Matches whole words only: "--gpus=1" or "-g1" carries its value along and gives false.
bool takes_value(std::string_view arg) {
    for (std::string_view o : kValueOptions)
        if (arg == o) return true;
    return false;
}

void build_command(CLI::App& app, RawArgs& raw) {
    app.description("Nudity detection tool for images and videos");
    // Help and version are plain flags, answered only once the whole command line matched: an
    // argument outside the table is a usage error even next to --help or --version.
    app.set_help_flag();
    // Unknown words are collected instead of raising an error in the parser, so that
    // `try_parse_args` can list them and add its tip.
    app.allow_extras();
    // A second use of such an option is a parse error, not a silent override.
    auto once = CLI::MultiOptionPolicy::Throw;
    // `default_str` only feeds the help text. The value in effect is the initializer in Args, so
    // the two have to change together.
    app.add_option("-i,--input-dir", raw.input_dir, "Directory path to scan for images and videos")
        ->type_name("INPUT_DIR")
        ->default_str(".")
        ->multi_option_policy(once);
    app.add_option("-o,--output-dir", raw.output_dir,
                   "Output directory to copy detected files (defaults to {input_dir}/_output)")
        ->type_name("OUTPUT_DIR")
        ->multi_option_policy(once);
    app.add_option("-p,--frame-padding", raw.frame_padding,
                   "Frame padding for video processing (frames before/after detection, and skip "
                   "optimization)")
        ->type_name("FRAME_PADDING")
        ->default_str("4")
        ->multi_option_policy(once);
    // Each use takes exactly one word and the uses add up: "-g 0 -g 1,2" gives "0" and "1,2",
    // split at the commas later. A further bare word, as in "-g 0 1", is left over instead of
    // being taken as an index.
    app.add_option("-g,--gpus", raw.gpus,
                   "GPU indices to use (e.g., --gpus 0,1,2). If not specified, uses default device")
        ->type_name("GPUS")
        ->type_size(1)
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("-b,--batch-size", raw.batch_size,
                   "Batch size for parallel processing (defaults to number of devices)")
        ->type_name("BATCH_SIZE")
        ->multi_option_policy(once);
    app.add_flag("-h,--help", raw.help, "Print this help message and exit");
    app.add_flag("-V,--version", raw.version, "Display program version information and exit");
}

// Gives the part after the last slash: "/usr/bin/tool" becomes "tool". A missing or empty name,
// one that ends in a slash, or invalid UTF-8 falls back to the fixed name.
std::string program_name(int argc, const char* const* argv) {
    if (argc < 1 || argv[0] == nullptr) return "vashtralen";
    std::string_view p = argv[0];
    auto slash = p.find_last_of('/');
    std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
    if (last.empty() || !is_valid_utf8(last)) return "vashtralen";
    return std::string(last);
}

// The word as a shell reads it back: quoted when it holds anything but plain path characters.
std::string shell_word(const std::string& word) {
    // An empty word stays plain and comes back without quotes; the caller skips empty words.
    bool plain = true;
    for (char c : word)
        plain =
            plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("/._-+,:@%~").find(c) != std::string_view::npos);
    if (plain) return word;
    std::string quoted = "'";
    // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'.
    for (char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

ParseExit usage_error(const std::string& prog, const std::string& problem) {
    return ParseExit{2, "",
                     "error: " + problem + "\n\nUsage: " + prog +
                         " [OPTIONS]\n\nFor more information, try '--help'.\n"};
}

} // namespace

std::variant<std::uint64_t, std::string> parse_unsigned(std::string_view text) {
    if (text.empty()) return std::string("cannot parse integer from empty string");
    std::string_view digits = text;
    // Just one sign is dropped: "+5" gives 5, while "+" and "++5" are invalid.
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::string("invalid digit found in string");
    std::uint64_t value = 0;
    // Digits are checked one by one; the first fault found decides the cause.
    for (char c : digits) {
        if (c < '0' || c > '9') return std::string("invalid digit found in string");
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, as the product could wrap unnoticed. With 1844674407370955161
        // read so far, a next digit of 5 gives exactly the maximum and passes; for 6 the bound
        // drops to 1844674407370955160 and the number is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
            return std::string("number too large to fit in target type");
        value = value * 10 + d;
    }
    return value;
}

std::variant<Args, ParseExit> try_parse_args(int argc, const char* const* argv) {
    std::string prog = program_name(argc, argv);
    // Done before parsing, because later messages quote the arguments.
    for (int i = 1; i < argc; ++i)
        if (!is_valid_utf8(argv[i]))
            return usage_error(prog, "invalid UTF-8 was detected in one or more arguments");

    CLI::App app;
    RawArgs raw;
    build_command(app, raw);
    app.name(prog);

    std::vector<std::string> words;
    // True while the next word is the value of the option before it. Such a word is passed on
    // untouched, even if it looks like "--output-dir=".
    bool value_next = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // "--input-dir=" gives an empty value; the parser would take it for a missing one.
        if (!value_next && arg.starts_with("--") && arg.ends_with('=') &&
            takes_value(arg.substr(0, arg.size() - 1))) {
            // "--input-dir=" becomes the two words "--input-dir" and "". `value_next` stays false,
            // since the value has already been supplied.
            words.emplace_back(arg.substr(0, arg.size() - 1));
            words.emplace_back();
            continue;
        }
        words.emplace_back(arg);
        // A word just used as a value can't announce another one, even when it is spelled like an
        // option.
        value_next = !value_next && takes_value(arg);
    }
    // The parser takes the arguments last first.
    std::vector<std::string> reversed(words.rbegin(), words.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        return usage_error(prog, e.what());
    }
    if (std::vector<std::string> extra = app.remaining(); !extra.empty()) {
        std::string text = extra.size() == 1 ? "The following argument was not expected:"
                                             : "The following arguments were not expected:";
        for (const std::string& e : extra)
            text += " " + e;
        // A folder named without -i is the most likely slip of a new user.
        if (!app.count("--input-dir")) {
            // Only the first word that could be a folder gets a tip: a leftover "my photos"
            // suggests -i 'my photos'. Empty words and those starting with a dash are passed over.
            for (const std::string& e : extra) {
                if (e.empty() || e.front() == '-') continue;
                text += "\n\n  tip: the folder to scan is given with -i: " + prog + " -i " +
                        shell_word(e);
                break;
            }
        }
        return usage_error(prog, text);
    }
    // Comes after the leftover check but before the numbers are read, so "--help -p abc" still
    // prints the help. Help wins when both flags are given.
    if (raw.help) return ParseExit{0, app.help(), ""};
    if (raw.version) return ParseExit{0, std::string("vashtralen ") + kProgramVersion + "\n", ""};

    Args args;
    // Returns nothing on success, so a filled result at the call sites means failure. `out` is
    // written only when the text was valid.
    auto number = [&](const std::string& text, const char* option,
                      std::uint64_t& out) -> std::optional<ParseExit> {
        auto v = parse_unsigned(text);
        if (auto* cause = std::get_if<std::string>(&v))
            return usage_error(prog,
                               "invalid value '" + text + "' for '" + option + "': " + *cause);
        out = std::get<std::uint64_t>(v);
        return std::nullopt;
    };

    // The count decides, not the text: an output directory given as "" is stored as an empty path,
    // while one never given stays absent.
    if (app.count("--input-dir")) args.input_dir = raw.input_dir;
    if (app.count("--output-dir")) args.output_dir = raw.output_dir;
    if (app.count("--frame-padding"))
        if (auto e =
                number(raw.frame_padding, "--frame-padding <FRAME_PADDING>", args.frame_padding))
            return *e;
    if (app.count("--gpus")) {
        std::vector<std::uint64_t> gpus;
        for (const std::string& value : raw.gpus) {
            std::size_t start = 0;
            // Runs once per piece, the last one having no comma after it: "0,2" gives 0 and 2. An
            // empty piece, as in "0,,2" or "0,", is refused by `parse_unsigned`. Order and
            // duplicates are kept.
            while (true) {
                std::size_t comma = value.find(',', start);
                std::string piece = value.substr(
                    start, comma == std::string::npos ? std::string::npos : comma - start);
                std::uint64_t index = 0;
                if (auto e = number(piece, "--gpus <GPUS>", index)) return *e;
                gpus.push_back(index);
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
        }
        args.gpus = std::move(gpus);
    }
    if (app.count("--batch-size")) {
        // Read into a local so that zero is refused before it reaches `args`; "000" and "+0" count
        // as zero too.
        std::uint64_t b = 0;
        if (auto e = number(raw.batch_size, "--batch-size <BATCH_SIZE>", b)) return *e;
        // A batch holds at least one file.
        if (b == 0)
            return usage_error(prog, "invalid value '" + raw.batch_size +
                                         "' for '--batch-size <BATCH_SIZE>': batch size must be "
                                         "at least 1");
        args.batch_size = b;
    }
    return args;
}

Args parse_args(int argc, const char* const* argv) {
    auto result = try_parse_args(argc, argv);
    if (auto* args = std::get_if<Args>(&result)) return std::move(*args);
    const ParseExit& exit = std::get<ParseExit>(result);
    // One of the two texts is empty in each case, and writing zero bytes does nothing.
    std::fwrite(exit.out.data(), 1, exit.out.size(), stdout);
    std::fwrite(exit.err.data(), 1, exit.err.size(), stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(exit.status);
}

} // namespace vashtralen
