/*
 * Finds the ffmpeg and ffprobe programs, runs them, and turns their text output into typed values.
 * A video is opened once as a checked descriptor; probe_video hands it to two ffprobe runs, whose
 * line-based output is read by small parsers for size, rate and length. The probed size then goes
 * into the decoder's command line, which must name the same stream and use the same input
 * restrictions as the probe. The encoder's command line is built from a size, a rate and an
 * extension. The parsers keep no state and report unusable text as an empty result, an error or a
 * fallback, so they can be called in any order.
 */
#include "console/src/processor/ffmpeg.hpp"

#include "console/src/processor/scan.hpp"
#include "console/src/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace vashtralen::processor {

namespace fs = std::filesystem;

namespace {

// Without a readable link this gives nothing, and find_tool_in then goes straight to the bare
// name.
std::optional<fs::path> executable_dir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return std::nullopt;
    return exe.parent_path();
}

// fs::status looks at the target of a link, so a link whose target is gone counts as absent. The
// error_code form keeps a failed lookup from throwing.
bool exists_following_links(const fs::path& p) {
    std::error_code ec;
    fs::file_status st = fs::status(p, ec);
    return !ec && fs::exists(st);
}

// The lines of a text: pieces between line feeds, a carriage return before a line feed dropped,
// no empty last line after a final line feed.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        // The last piece has no line feed after it. Going on would compute npos + 1, which wraps
        // to 0, remove nothing and loop forever.
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

// The usual decimal form, "inf", "infinity" or "nan" in any case; no surrounding blanks.
std::optional<double> parse_f64(std::string_view text) {
    std::string_view body = text;
    // from_chars takes a leading '-' but no '+', so the plus is removed by hand. A second sign is
    // refused here because "+-5" would otherwise be read as -5.
    if (body.starts_with('+')) {
        body.remove_prefix(1);
        if (body.starts_with('-') || body.starts_with('+')) return std::nullopt;
    }
    // from_chars also accepts "nan(...)", which is outside the accepted forms, so an opening
    // parenthesis rules the text out.
    if (body.empty() || body.find('(') != std::string_view::npos) return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
    // from_chars stops at the first character it cannot use, so "25x" ends early and is refused
    // instead of being read as 25.
    if (end != body.data() + body.size()) return std::nullopt;
    // On this error from_chars leaves value unchanged, so the result is chosen from the text:
    // "1e400" becomes infinity and "-1e-400" becomes -0.0.
    if (ec == std::errc::result_out_of_range) {
        // Overflow gives an infinity, underflow zero, as a correctly rounded parse would.
        bool negative = body.starts_with('-');
        auto e = body.find_first_of("eE");
        bool tiny = e != std::string_view::npos && body.substr(e + 1).starts_with('-');
        value = tiny ? (negative ? -0.0 : 0.0)
                     : (negative ? -std::numeric_limits<double>::infinity()
                                 : std::numeric_limits<double>::infinity());
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    return value;
}

// Converting a double outside the target's range is undefined behaviour, so the range is settled
// before the cast. NaN, negatives and anything below 1 give 0, values from 2^64 upwards give the
// maximum, and the rest lose their fraction: 312.5 becomes 312.
std::uint64_t saturate_to_u64(double v) {
    if (std::isnan(v) || v < 1.0) return 0;
    if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

// Changes only the bytes A to Z, whatever the locale, so the bytes of multi-byte UTF-8 characters
// pass through untouched.
std::string ascii_lower(std::string_view text) {
    std::string lower;
    for (char c : text)
        lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    return lower;
}

// The muxer for a clip extension: the one ffmpeg would pick from a file name, since the clip is
// written through a descriptor that has no name to go by.
const char* muxer_for(std::string_view ext) {
    const std::string lower = ascii_lower(ext);
    static constexpr std::pair<const char*, const char*> kMuxers[] = {
        {"mp4", "mp4"}, {"avi", "avi"}, {"mkv", "matroska"}, {"mov", "mov"},
        {"wmv", "asf"}, {"flv", "flv"}, {"m4v", "ipod"},     {"webm", "webm"}};
    for (const auto& [e, m] : kMuxers)
        if (lower == e) return m;
    // An extension outside the table is written as MP4, so encoder_arguments has a muxer name for
    // whatever text it is given.
    return "mp4";
}

// "N/D" with both positive, as ffprobe prints a rate.
std::optional<std::string> usable_rate(std::string_view text) {
    // The rate is rebuilt from the parsed numbers, so "+30/1" comes out as "30/1". "0/0" is
    // refused, which lets parse_frame_rate move on to its next key.
    auto slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto num = parse_u64(text.substr(0, slash));
    auto den = parse_u64(text.substr(slash + 1));
    if (!num || !den || *num == 0 || *den == 0) return std::nullopt;
    return std::to_string(*num) + "/" + std::to_string(*den);
}

} // namespace

// The test is for existence alone, and the ".exe" name wins when both are present.
fs::path find_tool_in(const std::optional<fs::path>& exe_dir, std::string_view name) {
    if (exe_dir) {
        fs::path with_exe = *exe_dir / (std::string(name) + ".exe");
        if (exists_following_links(with_exe)) return with_exe;
        fs::path bare = *exe_dir / std::string(name);
        if (exists_following_links(bare)) return bare;
    }
    return fs::path(std::string(name));
}

fs::path find_tool(std::string_view name) {
    return find_tool_in(executable_dir(), name);
}

std::string parse_ffmpeg_version(std::string_view output) {
    auto lines = split_lines(output);
    if (lines.empty()) return "not found";
    std::string_view line = lines.front();
    constexpr std::string_view prefix = "ffmpeg version ";
    if (!line.starts_with(prefix)) return "not found";
    std::string_view rest = trim_white_space(line.substr(prefix.size()));
    // The word ends at the next white space.
    std::size_t pos = 0, end = 0;
    // decode_utf8 moves pos past each character, so white space of several bytes is recognised
    // too. end follows behind the last character accepted; a piece that does not decode counts as
    // part of the word.
    while (pos < rest.size()) {
        std::size_t start = pos;
        auto c = decode_utf8(rest, pos);
        if (c && is_white_space(*c)) {
            end = start;
            break;
        }
        end = pos;
    }
    if (end == 0) return "not found";
    return std::string(rest.substr(0, end));
}

std::string read_ffmpeg_version(std::chrono::milliseconds limit) {
    auto run = run_captured(find_tool("ffmpeg"), {"-version"}, limit);
    if (!run) return "not found";
    return parse_ffmpeg_version(lossy_utf8(run->out));
}

std::expected<std::uint64_t, std::string> parse_u64(std::string_view text) {
    if (text.empty()) return std::unexpected("cannot parse integer from empty string");
    std::string_view digits = text;
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::unexpected("invalid digit found in string");
    std::uint64_t value = 0;
    // Overflow is only noted while the scan goes on, so a bad character later in the text decides
    // the error: twenty nines followed by "x" report an invalid digit, not a number too large.
    // Unsigned wrap-around in value is well defined, and the wrapped value is not returned.
    bool overflow = false;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests value * 10 + d against the maximum without computing it. With value
        // 1844674407370955161, d = 5 just fits as the largest 64-bit number, while d = 6 lowers
        // the bound to 1844674407370955160 and sets the flag.
        if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
        value = value * 10 + d;
    }
    if (overflow) return std::unexpected("number too large to fit in target type");
    return value;
}

namespace {

// Index 0 suffices because probe_video selects a single stream with "v:0".
constexpr std::string_view kStream = "streams.stream.0.";

// The value of `key` in flat output: its first line "key=value", without the quotes of a text.
std::optional<std::string_view> flat_value(std::string_view output, std::string_view key) {
    // The key must start the line and be followed directly by '=', so neither a longer key nor the
    // same field under another section matches. The returned view points into output, which must
    // outlive it.
    for (std::string_view line : split_lines(output)) {
        if (line.size() <= key.size() || !line.starts_with(key) || line[key.size()] != '=')
            continue;
        std::string_view value = line.substr(key.size() + 1);
        // The length check keeps a value that is a lone quote from being treated as an opening and
        // closing pair.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        return value;
    }
    return std::nullopt;
}

std::optional<std::string_view> stream_value(std::string_view output, std::string_view key) {
    return flat_value(output, std::string(kStream) + std::string(key));
}

// A rate as ffprobe prints it: a fraction or a number, computed in floating point.
std::optional<double> parse_rate(std::string_view text) {
    auto slash = text.find('/');
    if (slash == std::string_view::npos) return parse_f64(text);
    auto num = parse_f64(text.substr(0, slash));
    auto den = parse_f64(text.substr(slash + 1));
    if (!num || !den) return std::nullopt;
    return *num / *den;
}

// One filter for absent, NaN, infinite, zero and negative values, so that parse_expected_frames
// can treat them alike and try its next source.
std::optional<double> positive_finite(std::optional<double> v) {
    if (v && std::isfinite(*v) && *v > 0) return v;
    return std::nullopt;
}

// "HH:MM:SS.fraction", as Matroska's DURATION tag holds a track's length.
std::optional<double> parse_clock_time(std::string_view text) {
    auto c1 = text.find(':');
    if (c1 == std::string_view::npos) return std::nullopt;
    auto c2 = text.find(':', c1 + 1);
    if (c2 == std::string_view::npos) return std::nullopt;
    auto h = parse_u64(text.substr(0, c1));
    auto m = parse_u64(text.substr(c1 + 1, c2 - c1 - 1));
    auto sec = parse_f64(text.substr(c2 + 1));
    // The negated comparison also refuses NaN, which a plain "less than 0" test would let through.
    // "00:01:30.5" passes and gives 90.5 seconds.
    if (!h || !m || !sec || *m >= 60 || !(*sec >= 0) || *sec >= 60) return std::nullopt;
    return static_cast<double>(*h) * 3600 + static_cast<double>(*m) * 60 + *sec;
}

} // namespace

std::expected<Resolution, std::string> parse_resolution(std::string_view output) {
    const auto fail = [&] {
        return std::unexpected("Failed to parse resolution: " + std::string(output));
    };
    auto width_text = stream_value(output, "width");
    auto height_text = stream_value(output, "height");
    if (!width_text || !height_text) return fail();
    // One line per side-data entry of the stream; the display matrix carries the rotation.
    std::optional<double> rotation;
    const std::string side_data = std::string(kStream) + "side_data_list.side_data.";
    for (std::string_view line : split_lines(output)) {
        if (!line.starts_with(side_data)) continue;
        auto eq = line.find('=');
        // The index of the side-data entry varies, so only the start and the end of the key are
        // compared.
        if (eq == std::string_view::npos || !line.substr(0, eq).ends_with(".rotation")) continue;
        auto degrees = parse_f64(line.substr(eq + 1));
        // A rotation that cannot be read fails the whole parse, even after a good one, since
        // guessing could leave width and height the wrong way round for the raw frames.
        if (!degrees || !std::isfinite(*degrees)) return fail();
        if (!rotation) rotation = degrees;
    }
    auto width = parse_u64(*width_text);
    if (!width) return std::unexpected(width.error());
    auto height = parse_u64(*height_text);
    if (!height) return std::unexpected(height.error());
    Resolution r{*width, *height};
    if (rotation) {
        // Rounding, dropping the sign and taking the remainder by 180 folds each quarter turn onto
        // 90: -90 and 270 both give 90 and swap the sides, while 0 and 180 give 0 and do not.
        double turns = std::fmod(std::fabs(std::round(*rotation)), 180.0);
        if (turns == 90.0) std::swap(r.width, r.height);
    }
    return r;
}

std::optional<std::uint64_t> parse_frame_count(std::string_view output) {
    auto rate_text = stream_value(output, "r_frame_rate");
    auto duration_text = flat_value(output, "format.duration");
    if (!rate_text || !duration_text) return std::nullopt;
    auto rate = parse_rate(*rate_text);
    auto duration = parse_f64(*duration_text);
    if (!rate || !duration) return std::nullopt;
    // The product is cut, not rounded: "25/1" over 12.5 seconds is 312.5 and gives 312.
    return saturate_to_u64(*rate * *duration);
}

std::string parse_frame_rate(std::string_view output) {
    // The average rate comes first here, and a key that is missing or holds "0/0" falls through to
    // the next.
    for (std::string_view key : {"avg_frame_rate", "r_frame_rate"}) {
        auto text = stream_value(output, key);
        if (!text) continue;
        if (auto r = usable_rate(*text)) return *r;
    }
    return "25/1";
}

std::optional<ExpectedFrames> parse_expected_frames(std::string_view output) {
    std::optional<double> rate;
    for (std::string_view key : {"r_frame_rate", "avg_frame_rate"}) {
        auto text = stream_value(output, key);
        auto r = positive_finite(text ? parse_rate(*text) : std::nullopt);
        // The decoder delivers frames at one of the two; the lower never overstates.
        if (r && (!rate || *r < *rate)) rate = r;
    }
    if (!rate) return std::nullopt;
    bool whole_container = false;
    std::optional<double> duration;
    // The three length sources are tried from the most specific to the least, each only if the one
    // before gave no positive finite number.
    if (auto t = stream_value(output, "duration")) duration = positive_finite(parse_f64(*t));
    if (!duration)
        if (auto t = stream_value(output, "tags.DURATION"))
            duration = positive_finite(parse_clock_time(*t));
    if (!duration) {
        if (auto t = flat_value(output, "format.duration"))
            duration = positive_finite(parse_f64(*t));
        whole_container = true;
    }
    if (!duration) return std::nullopt;
    ExpectedFrames e;
    e.frames = saturate_to_u64(*rate * *duration);
    // A fiftieth of the frames may be missing, but at least 2, which matters for clips under 100
    // frames. With rates 50 and 25 and 10 seconds, frames is 250 and slack 5; if the length came
    // from the container, one second at 25 is added, giving 30.
    e.slack = std::max<std::uint64_t>(2, e.frames / 50);
    if (whole_container) e.slack = e.slack + saturate_to_u64(std::ceil(*rate));
    return e;
}

namespace {

// What a user's videos come in: MP4/MOV, Matroska/WebM, AVI, ASF/WMV, FLV, MPEG transport and
// program streams, and the raw video streams cameras and converters write.
constexpr std::string_view kDemuxers =
    "mov,matroska,avi,asf,flv,mpegts,mpeg,h264,hevc,m4v,mpegvideo";
// The video as the tools see it: their descriptor 3, opened again by the kernel as this file.
constexpr std::string_view kVideoInput = "file:/proc/self/fd/3";

std::string probe_error(const std::error_code& e) {
    if (e == std::errc::timed_out)
        return "ffprobe gave no answer within " + std::to_string(kProbeLimit.count() / 1000) + " s";
    return e.message();
}

std::string_view file_kind(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISDIR(mode)) return "a folder";
    return "not a regular file";
}

} // namespace

std::expected<Fd, std::string> open_video(const fs::path& video) {
    // A FIFO or device opens without waiting, and is refused below.
    Fd fd(::open(video.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        if (errno == ELOOP) return std::unexpected(std::string("the file is a link, not followed"));
        return std::unexpected(std::error_code(errno, std::generic_category()).message());
    }
    struct stat st {};
    // The type is checked on the open descriptor, not on the path, so the file checked is the very
    // one the tools later read, even if the name is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0)
        return std::unexpected(std::error_code(errno, std::generic_category()).message());
    if (!S_ISREG(st.st_mode))
        return std::unexpected("the file is " + std::string(file_kind(st.st_mode)) +
                               ", not a regular file");
    return fd;
}

// These are input options: they must stand before the input they apply to. Both the probe and the
// decoder start from them, so a file is held to the same limits in both.
std::vector<std::string> input_restrictions() {
    return {"-protocol_whitelist", "file", "-format_whitelist", std::string(kDemuxers)};
}

// The first run is required, as raw frames cannot be cut apart without a size. The second is
// optional: if it fails, the counts stay absent and the rate keeps its default of "25/1".
std::expected<VideoInfo, std::string> probe_video(const Fd& video) {
    auto probe = [&](std::string entries) {
        std::vector<std::string> args = {"-v", "error"};
        auto restrictions = input_restrictions();
        args.insert(args.end(), restrictions.begin(), restrictions.end());
        args.insert(args.end(), {"-select_streams", "v:0", "-show_entries", std::move(entries),
                                 "-of", "flat", std::string(kVideoInput)});
        return run_captured(find_tool("ffprobe"), args, kProbeLimit, video.get());
    };
    auto first = probe("stream=width,height:stream_side_data=rotation");
    if (!first) return std::unexpected(probe_error(first.error()));
    auto size = parse_resolution(lossy_utf8(first->out));
    if (!size) return std::unexpected(size.error());

    VideoInfo info;
    info.width = size->width;
    info.height = size->height;
    auto second =
        probe("stream=r_frame_rate,avg_frame_rate,duration:stream_tags=DURATION:format=duration");
    if (second) {
        const std::string text = lossy_utf8(second->out);
        info.total_frames = parse_frame_count(text);
        info.frame_rate = parse_frame_rate(text);
        if (auto e = parse_expected_frames(text)) {
            info.expected_frames = e->frames;
            info.expected_slack = e->slack;
        }
    }
    return info;
}

std::vector<std::string> decoder_arguments(const std::optional<Resolution>& size) {
    std::vector<std::string> args = input_restrictions();
    // The explicit map names the first video stream, the one the probe selected. Left to itself,
    // ffmpeg picks a stream by its own ranking, which may be another one in a file with several.
    args.insert(args.end(), {"-i", std::string(kVideoInput), "-map", "0:v:0"});
    // A stream whose frames change size part-way would otherwise be cut into slices.
    if (size)
        args.insert(args.end(), {"-vf", "scale=" + std::to_string(size->width) + ":" +
                                            std::to_string(size->height)});
    // Raw video carries no headers, so a reader finds frame borders by size alone: width * height
    // * 3 bytes, for example 6220800 for 1920x1080.
    args.insert(args.end(), {"-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    return args;
}

// The raw input does not describe itself, so its format, pixel layout, size and rate must all come
// before "-i". The size must be that of the frames really written to the pipe, or they are cut at
// the wrong places.
std::vector<std::string> encoder_arguments(const std::string& ext, std::uint64_t width,
                                           std::uint64_t height, const std::string& frame_rate) {
    // The input rate is the source's, so that the clip lasts as long as its frames did.
    std::vector<std::string> args = {
        "-f",         "rawvideo", "-pix_fmt",
        "rgb24",      "-s",       std::to_string(width) + "x" + std::to_string(height),
        "-framerate", frame_rate, "-i",
        "-"};
    // 4:2:0 needs even sizes: pad an odd frame by one black row or column.
    if (width % 2 != 0 || height % 2 != 0)
        args.insert(args.end(), {"-vf", "pad=ceil(iw/2)*2:ceil(ih/2)*2"});
    // The muxer, not the extension, decides the codec, so every container but WebM, the MP4
    // fallback included, gets H.264.
    const std::string muxer = muxer_for(ext);
    if (muxer == "webm") {
        // WebM holds only VP8, VP9 and AV1: VP9 at a comparable constant quality.
        args.insert(args.end(), {"-c:v", "libvpx-vp9", "-crf", "18", "-b:v", "0", "-deadline",
                                 "good", "-cpu-used", "4", "-row-mt", "1"});
    } else {
        args.insert(args.end(), {"-c:v", "libx264", "-crf", "18", "-preset", "slow"});
    }
    // The output path has no extension, so "-f" has to name the container. "-y" is needed because
    // the clip file already exists, and ffmpeg would otherwise ask before overwriting it.
    args.insert(args.end(), {"-pix_fmt", "yuv420p", "-f", muxer, "-y", "file:/proc/self/fd/3"});
    return args;
}

std::expected<Child, std::error_code> spawn_decoder(const Fd& video, const Resolution& size) {
    SpawnOptions options{Stdio::Null, Stdio::Pipe, Stdio::Null};
    options.fd3 = video.get();
    options.own_group = true;
    return spawn(find_tool("ffmpeg"), decoder_arguments(size), options);
}

std::expected<Child, std::error_code> spawn_decoder(const fs::path& video) {
    auto fd = open_video(video);
    // Every failure to open, whatever its cause, is reported as invalid_argument; a caller that
    // needs the cause text has to call open_video itself.
    if (!fd) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    SpawnOptions options{Stdio::Null, Stdio::Pipe, Stdio::Null};
    options.fd3 = fd->get();
    options.own_group = true;
    return spawn(find_tool("ffmpeg"), decoder_arguments(std::nullopt), options);
}

std::expected<Child, std::error_code> spawn_encoder(int clip_fd, const std::string& ext,
                                                    std::uint64_t width, std::uint64_t height,
                                                    const std::string& frame_rate) {
    // The frames arrive through the standard input pipe and the clip leaves through descriptor 3,
    // so standard output carries no video. ffmpeg completes the clip when its input ends, so the
    // writing side must be closed after the last frame.
    SpawnOptions options{Stdio::Pipe, Stdio::Inherit, Stdio::Null};
    options.fd3 = clip_fd;
    options.own_group = true;
    return spawn(find_tool("ffmpeg"), encoder_arguments(ext, width, height, frame_rate), options);
}

} // namespace vashtralen::processor
