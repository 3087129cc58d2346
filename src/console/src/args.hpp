// The parsed command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vashtralen {

struct Args {
    std::string input_dir = ".";
    // Absent: the folder "_output" inside the input directory.
    std::optional<std::string> output_dir;
    std::uint64_t frame_padding = 4;
    // Absent when --gpus was never given; otherwise every index in argument order.
    std::optional<std::vector<std::uint64_t>> gpus;
    // Absent: the number of loaded models. Never 0 (refused as a usage error).
    std::optional<std::uint64_t> batch_size;

    friend bool operator==(const Args&, const Args&) = default;
};

// Help, version output or a usage error: what to print and the exit status.
struct ParseExit {
    int status = 0;
    std::string out; // for standard output
    std::string err; // for standard error
};

// The whole parse without side effects. argv[0] gives the program name in usage lines.
std::variant<Args, ParseExit> try_parse_args(int argc, const char* const* argv);

// Returns the parsed Args, or prints the help, the version or the usage error and ends the
// process (status 0 for help and version, 2 for a usage error).
Args parse_args(int argc, const char* const* argv);

// Reads an unsigned 64-bit number: an optional '+', then ASCII digits only. On failure the
// error is one of the three cause texts of the command line.
std::variant<std::uint64_t, std::string> parse_unsigned(std::string_view text);

} // namespace vashtralen
