// The external video tools: finding them, asking ffmpeg its version, probing a video, and the
// decoder and encoder command lines.
#pragma once

#include "base/process.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vashtralen::processor {

struct VideoInfo {
    // Frame rate times duration, cut to a whole number; absent when unknown.
    std::optional<std::uint64_t> total_frames;
    // The frame size as the decoder delivers it: rotation metadata already applied.
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    // The rate the clip is encoded at, "N/D": the stream's average rate, else its base rate,
    // else 25.
    std::string frame_rate = "25/1";
    // The frames a whole decode delivers, from the stream's own length, and by how many fewer
    // still count as whole; absent when the probe gives no length.
    std::optional<std::uint64_t> expected_frames;
    std::uint64_t expected_slack = 0;
};

// "name.exe", then "name" in `exe_dir`, else the bare name for the PATH search.
std::filesystem::path find_tool_in(const std::optional<std::filesystem::path>& exe_dir,
                                   std::string_view name);
// The same with the folder of the running executable.
std::filesystem::path find_tool(std::string_view name);

// How long a query of a tool may take: one that hangs counts as a tool that is not there.
inline constexpr std::chrono::milliseconds kToolQueryLimit{5000};
// How long one probe of a video may take.
inline constexpr std::chrono::milliseconds kProbeLimit{30000};

// The version word of "ffmpeg -version", or "not found" (also when it takes longer than `limit`).
std::string read_ffmpeg_version(std::chrono::milliseconds limit = kToolQueryLimit);
std::string parse_ffmpeg_version(std::string_view output);

// An unsigned 64-bit decimal: an optional '+' and digits only; the error is the cause text.
std::expected<std::uint64_t, std::string> parse_u64(std::string_view text);

struct Resolution {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};
// The probes print ffprobe's "flat" form, one "section.path.key=value" line per field, so that the
// stream's own lines are told apart from the copies listed under a program.
//
// The first probe's output: the width, the height and the rotation in degrees of the stream's
// first display matrix; a quarter turn swaps width and height, as the decoder rotates its frames.
std::expected<Resolution, std::string> parse_resolution(std::string_view output);
// The second probe's output. The frame count is the base rate (a fraction or a number) times the
// container's duration.
std::optional<std::uint64_t> parse_frame_count(std::string_view output);
// The clip's rate from the same output, as "N/D".
std::string parse_frame_rate(std::string_view output);
struct ExpectedFrames {
    std::uint64_t frames = 0;
    std::uint64_t slack = 0;
};
// The frames a whole decode gives, from the same output: the lower of the two rates times the
// stream's duration (its own, else its Matroska DURATION tag, else the container's, which may
// include a longer sound track and so gets a second more of slack).
std::optional<ExpectedFrames> parse_expected_frames(std::string_view output);

// The video the scan found, opened for the tools: no link followed, nothing but a regular file.
// The tools read it through their descriptor 3, so its name is never parsed by them.
std::expected<Fd, std::string> open_video(const std::filesystem::path& video);

// Both ffprobe runs on the opened video; the error is the text shown for the video.
std::expected<VideoInfo, std::string> probe_video(const Fd& video);

// The input options that let the tools read only a local file, as one of the containers a user's
// videos come in, never a script or playlist that names other files.
std::vector<std::string> input_restrictions();

// The decoder takes the stream the probe described, at the probed size whatever its frames say.
std::vector<std::string> decoder_arguments(const std::optional<Resolution>& size);
// The encoder writes the clip to its descriptor 3, in the container that `ext` names.
std::vector<std::string> encoder_arguments(const std::string& ext, std::uint64_t width,
                                           std::uint64_t height, const std::string& frame_rate);

// The decoder with raw RGB frames on its standard output, input at the null device; it leads a
// process group of its own.
std::expected<Child, std::error_code> spawn_decoder(const Fd& video, const Resolution& size);
// The same for a video by its path, at the stream's own size.
std::expected<Child, std::error_code> spawn_decoder(const std::filesystem::path& video);
// The encoder reading raw RGB frames of width x height from its standard input and writing the
// already created clip file `clip_fd`; it leads a process group of its own.
std::expected<Child, std::error_code> spawn_encoder(int clip_fd, const std::string& ext,
                                                    std::uint64_t width, std::uint64_t height,
                                                    const std::string& frame_rate);

} // namespace vashtralen::processor
