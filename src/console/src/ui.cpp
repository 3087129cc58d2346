/*
 * Turns the run state into one full screen: a header, the two directories, the files gauge and the
 * list of processed files, from top to bottom. draw reads both clocks and passes them to draw_at,
 * which splits the frame into four rows and fills them with the widgets from term. The helpers
 * before it build single lines or rows out of the state, which is read and not changed. A box is
 * rendered before its contents, because its style and borders are laid over its whole area.
 */
#include "console/src/ui.hpp"

#include "build_config.hpp"
#include "console/src/term/layout.hpp"
#include "console/src/term/widgets.hpp"

#include <array>
#include <cmath>
#include <cstdio>

namespace vashtralen::ui {

using namespace term;

namespace {

constexpr Color kWhite = Color::indexed(15);
constexpr Color kGreen = Color::indexed(2);
constexpr Color kRed = Color::indexed(1);
constexpr Color kAccent = Color::rgb(0, 102, 102);

#ifdef _WIN32
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

Style fg(Color c) {
    return Style{}.foreground(c);
}
Style fg_bold(Color c) {
    return Style{}.foreground(c).with_bold();
}

// Rounds to one decimal, so 99.96 reads 100.0, while the callers cut the bar's ratio down to whole
// percents and get 0.99.
std::string format_percent(double p) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", p);
    return buf;
}

Block box(std::optional<std::string> title = std::nullopt) {
    return Block{std::move(title), fg(kAccent)};
}

// A run error takes the place of the status text. The dot's colour depends on the wall clock
// alone, so it blinks only as often as the screen is redrawn.
Line header_status(const AppState& s, std::chrono::system_clock::time_point wall) {
    auto since = wall.time_since_epoch();
    bool accent = false;
    if (since.count() >= 0) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
        // Each colour lasts 300 ms: at 700 ms the quotient is 2 and the dot is white, at 1000 ms
        // it is 3 and the dot has the accent colour. A time before the epoch leaves it white.
        accent = (ms / 300) % 2 == 1;
    }
    const std::string& text = s.run_error ? *s.run_error : s.status;
    return Line{{Span{"● ", fg(accent ? kAccent : kWhite)}, Span{text, fg(kWhite)}}};
}

Line device_line(const AppState& s) {
    // Without a device name the row stays blank, and the ffmpeg version is left out too.
    if (s.device_name.empty()) return Line{{Span{"", fg(kWhite)}}};
    std::string ffmpeg = s.ffmpeg_version.empty() ? "" : ", ffmpeg " + s.ffmpeg_version;
    std::string text = s.device_count > 1 ? "Devices: " + s.device_name + " x" +
                                                std::to_string(s.device_count) + ffmpeg
                                          : "Device: " + s.device_name + ffmpeg;
    return Line{{Span{std::move(text), fg(kWhite)}}};
}

// The row is a badge of 10 columns, a gap of 2, then a gauge over the rest. The name and progress
// are the gauge's label, so the bar grows behind the text.
void draw_video_row(Buffer& buf, Rect slot, const VideoProgress& v, Clock::time_point now) {
    const std::uint16_t w = slot.width;
    const std::uint16_t badge_w = std::min<std::uint16_t>(w, 10);
    buf.set_string(slot.x, slot.y, " CHECKING ", badge_w,
                   Style{}.foreground(kWhite).background(kAccent).with_bold());
    double percent = 0.0;
    // An unknown total and a total of 0 both leave the percentage at 0, which also avoids dividing
    // by zero.
    if (v.total_frames && *v.total_frames != 0)
        percent = static_cast<double>(v.frames_done) / static_cast<double>(*v.total_frames) * 100.0;
    std::string progress;
    if (v.total_frames) {
        std::string eta;
        if (auto t = v.eta_text_at(now)) eta = " ETA " + *t;
        progress = format_percent(percent) + "% (" + std::to_string(v.frames_done) + " of " +
                   std::to_string(*v.total_frames) + " frames)" + eta;
    } else {
        // Without a total there is nothing to measure against, so the text shows a question mark
        // and no remaining time.
        progress = format_percent(0.0) + "% (" + std::to_string(v.frames_done) + " of ? frames)";
    }
    std::string label = short_name(v.name) + "  " + progress;
    // 12 is the badge plus the gap. The test comes before the subtraction because the result is
    // unsigned and would wrap in a narrow slot.
    const std::size_t gauge_w = w > 12 ? std::size_t(w) - 12 : 0;
    // The label is padded to the gauge's width so that it starts at the gauge's left edge.
    const std::size_t label_cols = text_width(label);
    // Compared in columns, as each added space takes one. A label that is already too wide stays
    // as it is, and Gauge cuts it.
    if (label_cols < gauge_w) label.append(gauge_w - label_cols, ' ');
    if (gauge_w == 0) return;
    // The bar moves in whole percents: 66.7 gives 0.66. The clamp applies to the bar alone, so 105
    // frames of 100 read as 105.0% beside a full bar.
    double ratio = std::floor(std::clamp(percent, 0.0, 100.0)) / 100.0;
    Gauge g{ratio, Span{std::move(label), fg_bold(kWhite)}, fg(kAccent)};
    g.render(buf, Rect{static_cast<std::uint16_t>(slot.x + 12), slot.y,
                       static_cast<std::uint16_t>(gauge_w), slot.height});
}

// The error test comes first, so an entry that is both an error and flagged shows as an error.
// Every badge is 10 columns wide and every name starts after two spaces, which lines the names up
// with the gauge in draw_video_row. Keep these widths equal when changing a badge.
Line entry_line(const ProcessedEntry& e) {
    static const Style kErrorBadge = Style{}.foreground(kWhite).background(kRed).with_bold();
    static const Style kFlaggedBadge = Style{}.foreground(kWhite).background(kAccent).with_bold();
    static const Style kSafeBadge = Style{}.foreground(kAccent).background(kWhite).with_bold();
    Line line;
    line.spans.reserve(2);
    if (e.is_error()) {
        line.spans.push_back(Span{"  ERROR   ", kErrorBadge});
        line.spans.push_back(Span{"  " + short_name(e.name), fg(kRed)});
    } else if (e.flagged()) {
        // A flagged file whose copy failed keeps its verdict; its name in red says the rest.
        line.spans.push_back(Span{"  NUDITY  ", kFlaggedBadge});
        line.spans.push_back(Span{"  " + short_name(e.name), fg(e.flagged_error ? kRed : kWhite)});
    } else {
        line.spans.push_back(Span{"   SAFE   ", kSafeBadge});
        line.spans.push_back(Span{"  " + short_name(e.name), fg(kWhite)});
    }
    return line;
}

} // namespace

// Finds the last separator, then the one before it in what remains. "/a/b/c.mp4" gives "b/c.mp4"
// where the separator is '/'; "/c.mp4" has an empty part before its name and comes back as
// "/c.mp4".
std::string short_name(std::string_view path) {
    auto last = path.find_last_of("/\\");
    if (last == std::string_view::npos) return std::string(path);
    std::string_view tail = path.substr(last + 1);
    std::string_view head = path.substr(0, last);
    auto prev = head.find_last_of("/\\");
    std::string_view second = prev == std::string_view::npos ? head : head.substr(prev + 1);
    std::string out;
    out.reserve(second.size() + 1 + tail.size());
    out.append(second);
    out += kSeparator;
    out.append(tail);
    return out;
}

void draw(Frame& frame, const AppState& state) {
    draw_at(frame, state, std::chrono::system_clock::now(), Clock::now());
}

void draw_at(Frame& frame, const AppState& s, std::chrono::system_clock::time_point wall,
             Clock::time_point now) {
    Buffer& buf = frame.buffer();
    // The fixed heights count two border rows: 5 leaves three lines for the header, 3 leaves one
    // line each for the directories and the gauge. The list asks for at least 10.
    static constexpr std::array<Constraint, 4> kRows{Constraint::length(5), Constraint::length(3),
                                                     Constraint::length(3), Constraint::min(10)};
    auto chunks = split(frame.area(), Direction::Vertical, 1, kRows);

    // Header.
    {
        Block b = box();
        b.render(buf, chunks[0]);
        Line banner{{Span{"██  ", fg_bold(kAccent)}, Span{"V A S H T R A L E N", fg_bold(kWhite)},
                     Span{"  ██", fg_bold(kAccent)},
                     Span{std::string("  v") + kProgramVersion, fg_bold(kWhite)}}};
        if (s.update_available)
            banner.spans.push_back(Span{"  [NEW VERSION AVAILABLE]", fg_bold(kGreen)});
        // Three lines for the header's three inner rows. The last is shared: a visible status or a
        // run error pushes out the device line.
        std::vector<Line> lines{std::move(banner), Line{},
                                s.status_visible || s.run_error ? header_status(s, wall)
                                                                : device_line(s)};
        render_paragraph(buf, Block::inner(chunks[0]), lines);
    }

    // Directories.
    {
        static constexpr std::array<Constraint, 2> kCols{Constraint::percentage(50),
                                                         Constraint::percentage(50)};
        auto halves = split(chunks[1], Direction::Horizontal, 0, kCols);
        Block in = box(" Input Directory ");
        in.render(buf, halves[0]);
        render_paragraph(buf, Block::inner(halves[0]), {Line{{Span{s.input_path, fg(kWhite)}}}});
        Block out = box(" Output Directory ");
        out.render(buf, halves[1]);
        render_paragraph(buf, Block::inner(halves[1]), {Line{{Span{s.output_path, fg(kWhite)}}}});
    }

    // Files gauge.
    {
        // No files at all counts as complete and keeps the division away from zero. Once done is
        // set the gauge shows 100% whatever the counts say.
        double percent = s.total_files == 0 || s.done
                             ? 100.0
                             : static_cast<double>(s.processed_files) /
                                   static_cast<double>(s.total_files) * 100.0;
        // With 1 of 3 files processed the percentage is 33.3 in the label and 0.33 as the bar's
        // ratio.
        double ratio = std::min(std::trunc(percent), 100.0) / 100.0;
        std::string label = format_percent(percent) + "% (" + std::to_string(s.processed_files) +
                            " of " + std::to_string(s.total_files) + " files)";
        Block b = box();
        b.render(buf, chunks[2]);
        Gauge g{ratio, Span{std::move(label), fg_bold(kWhite)}, fg_bold(kAccent)};
        g.render(buf, Block::inner(chunks[2]));
    }

    // Processed files.
    {
        Block b = box(" Processed files (" + std::to_string(s.processed.size()) + ") ");
        b.render(buf, chunks[3]);
        Rect inner = Block::inner(chunks[3]);
        // A tree of only unreadable folders has no files, but their entries.
        if (s.total_files == 0 && s.processed.empty()) {
            render_paragraph(buf, inner, {Line{{Span{" No files to process", fg(kWhite)}}}});
            return;
        }
        // An area without rows has no place for the video, and taking one from its height below
        // would wrap around.
        if (inner.empty()) return;
        Rect rest = inner;
        if (s.current_video) {
            // The running video takes the top row, and the finished entries start one row lower.
            draw_video_row(buf, Rect{inner.x, inner.y, inner.width, 1}, *s.current_video, now);
            ++rest.y;
            --rest.height;
        }
        // Only the entries that fit are formatted, newest first.
        std::vector<Line> items;
        // This may be 0 when the video has used the single row; the list is then empty and nothing
        // more is drawn.
        std::size_t n = std::min<std::size_t>(rest.height, s.processed.size());
        items.reserve(n);
        // Counts back from the end: with 5 entries, i = 0 reads index 4. n is at most the number
        // of entries, so the index stays in range.
        for (std::size_t i = 0; i < n; ++i)
            items.push_back(entry_line(s.processed[s.processed.size() - 1 - i]));
        render_list(buf, rest, items);
    }
}

} // namespace vashtralen::ui
