#include "console/src/processor/ffmpeg.hpp"

#include "console/src/processor/scan.hpp"
#include "console/src/utf8.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <unistd.h>

namespace vashtralen::processor {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> executable_dir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return std::nullopt;
    return exe.parent_path();
}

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
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

// The usual decimal form, "inf", "infinity" or "nan" in any case; no surrounding blanks.
std::optional<double> parse_f64(std::string_view text) {
    std::string_view body = text;
    if (body.starts_with('+')) {
        body.remove_prefix(1);
        if (body.starts_with('-') || body.starts_with('+')) return std::nullopt;
    }
    if (body.empty() || body.find('(') != std::string_view::npos) return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
    if (end != body.data() + body.size()) return std::nullopt;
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

std::uint64_t saturate_to_u64(double v) {
    if (std::isnan(v) || v < 1.0) return 0;
    if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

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
    return "mp4";
}

// "r_frame_rate,avg_frame_rate": the two rates of the probe's first line.
std::pair<std::string_view, std::string_view> split_rates(std::string_view line) {
    auto comma = line.find(',');
    if (comma == std::string_view::npos) return {line, {}};
    return {line.substr(0, comma), line.substr(comma + 1)};
}

// "N/D" with both positive, as ffprobe prints a rate.
std::optional<std::string> usable_rate(std::string_view text) {
    auto slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto num = parse_u64(text.substr(0, slash));
    auto den = parse_u64(text.substr(slash + 1));
    if (!num || !den || *num == 0 || *den == 0) return std::nullopt;
    return std::to_string(*num) + "/" + std::to_string(*den);
}

} // namespace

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
    bool overflow = false;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
        value = value * 10 + d;
    }
    if (overflow) return std::unexpected("number too large to fit in target type");
    return value;
}

std::expected<Resolution, std::string> parse_resolution(std::string_view output) {
    std::string_view text = trim_white_space(output);
    std::vector<std::string_view> pieces;
    while (true) {
        auto x = text.find('x');
        pieces.push_back(text.substr(0, x));
        if (x == std::string_view::npos) break;
        text.remove_prefix(x + 1);
    }
    // Width and height, then one field per side-data entry of the stream: empty, or the
    // rotation in degrees for the display matrix.
    if (pieces.size() < 2)
        return std::unexpected("Failed to parse resolution: " + std::string(output));
    std::optional<double> rotation;
    for (std::size_t i = 2; i < pieces.size(); ++i) {
        if (pieces[i].empty()) continue;
        auto degrees = parse_f64(pieces[i]);
        if (!degrees || !std::isfinite(*degrees))
            return std::unexpected("Failed to parse resolution: " + std::string(output));
        if (!rotation) rotation = degrees;
    }
    auto width = parse_u64(pieces[0]);
    if (!width) return std::unexpected(width.error());
    auto height = parse_u64(pieces[1]);
    if (!height) return std::unexpected(height.error());
    Resolution r{*width, *height};
    if (rotation) {
        double turns = std::fmod(std::fabs(std::round(*rotation)), 180.0);
        if (turns == 90.0) std::swap(r.width, r.height);
    }
    return r;
}

std::optional<std::uint64_t> parse_frame_count(std::string_view output) {
    auto lines = split_lines(trim_white_space(output));
    if (lines.size() < 2) return std::nullopt;
    std::string_view rate_text = split_rates(lines[0]).first;
    std::optional<double> rate;
    if (auto slash = rate_text.find('/'); slash != std::string_view::npos) {
        auto num = parse_f64(rate_text.substr(0, slash));
        auto den = parse_f64(rate_text.substr(slash + 1));
        if (!num || !den) return std::nullopt;
        rate = *num / *den;
    } else {
        rate = parse_f64(rate_text);
    }
    if (!rate) return std::nullopt;
    auto duration = parse_f64(lines[1]);
    if (!duration) return std::nullopt;
    return saturate_to_u64(*rate * *duration);
}

std::string parse_frame_rate(std::string_view output) {
    auto lines = split_lines(trim_white_space(output));
    if (lines.empty()) return "25/1";
    auto [base, average] = split_rates(lines[0]);
    if (auto r = usable_rate(average)) return *r;
    if (auto r = usable_rate(base)) return *r;
    return "25/1";
}

std::string file_argument(const fs::path& path) {
    return "file:" + path.native();
}

namespace {

std::string probe_error(const std::error_code& e) {
    if (e == std::errc::timed_out)
        return "ffprobe gave no answer within " + std::to_string(kProbeLimit.count() / 1000) + " s";
    return e.message();
}

} // namespace

std::expected<VideoInfo, std::string> probe_video(const fs::path& video) {
    auto first = run_captured(find_tool("ffprobe"),
                              {"-v", "error", "-select_streams", "v:0", "-show_entries",
                               "stream=width,height:stream_side_data=rotation", "-of",
                               "csv=s=x:p=0", file_argument(video)},
                              kProbeLimit);
    if (!first) return std::unexpected(probe_error(first.error()));
    auto size = parse_resolution(lossy_utf8(first->out));
    if (!size) return std::unexpected(size.error());

    VideoInfo info;
    info.width = size->width;
    info.height = size->height;
    auto second = run_captured(find_tool("ffprobe"),
                               {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                "stream=r_frame_rate,avg_frame_rate", "-show_entries",
                                "format=duration", "-of", "csv=p=0", file_argument(video)},
                               kProbeLimit);
    if (second) {
        const std::string text = lossy_utf8(second->out);
        info.total_frames = parse_frame_count(text);
        info.frame_rate = parse_frame_rate(text);
    }
    return info;
}

std::vector<std::string> decoder_arguments(const fs::path& video) {
    return {"-i", file_argument(video), "-f", "rawvideo", "-pix_fmt", "rgb24", "-"};
}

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
    const std::string muxer = muxer_for(ext);
    if (muxer == "webm") {
        // WebM holds only VP8, VP9 and AV1: VP9 at a comparable constant quality.
        args.insert(args.end(), {"-c:v", "libvpx-vp9", "-crf", "18", "-b:v", "0", "-deadline",
                                 "good", "-cpu-used", "4", "-row-mt", "1"});
    } else {
        args.insert(args.end(), {"-c:v", "libx264", "-crf", "18", "-preset", "slow"});
    }
    args.insert(args.end(), {"-pix_fmt", "yuv420p", "-f", muxer, "-y", "file:/proc/self/fd/3"});
    return args;
}

std::expected<Child, std::error_code> spawn_decoder(const fs::path& video) {
    return spawn(find_tool("ffmpeg"), decoder_arguments(video),
                 {Stdio::Null, Stdio::Pipe, Stdio::Null});
}

std::expected<Child, std::error_code> spawn_encoder(int clip_fd, const std::string& ext,
                                                    std::uint64_t width, std::uint64_t height,
                                                    const std::string& frame_rate) {
    SpawnOptions options{Stdio::Pipe, Stdio::Inherit, Stdio::Null};
    options.fd3 = clip_fd;
    return spawn(find_tool("ffmpeg"), encoder_arguments(ext, width, height, frame_rate), options);
}

} // namespace vashtralen::processor
