/*
 * Draws complete application states into memory buffers and checks the text, colours and positions
 * that result. A test fills in an AppState, passes it to render(), and looks up rows and columns
 * with the helpers below. Both clocks are parameters: the wall time sets the phase of the blinking
 * dot and the steady time is the present moment for a running video, so a drawing does not depend
 * on when the test runs. Many checks use fixed row numbers, so a change in the height of one box
 * shifts the expected rows of everything beneath it.
 */
#include "console/src/term/buffer.hpp"
#include "console/src/ui.hpp"

#include <gtest/gtest.h>

using namespace vashtralen;
using namespace vashtralen::term;
using namespace std::chrono_literals;

namespace {

const Color kAccent = Color::rgb(0, 102, 102);
const Color kWhite = Color::indexed(15);
// Serves both as the default present and as the start time of the videos, so no time has passed
// unless a test adds some.
const Clock::time_point kT0{std::chrono::seconds(5000)};
// This time and the next must fall in opposite phases of the blink: the dot is expected white at
// 600 ms and in the accent colour at 300 ms.
const std::chrono::system_clock::time_point kEvenWall{std::chrono::milliseconds(600)};
const std::chrono::system_clock::time_point kOddWall{std::chrono::milliseconds(300)};

Buffer render(const AppState& s, std::uint16_t w, std::uint16_t h,
              std::chrono::system_clock::time_point wall = kEvenWall, Clock::time_point now = kT0) {
    Buffer buf(Rect{0, 0, w, h});
    Frame f(buf);
    ui::draw_at(f, s, wall, now);
    return buf;
}

// Gives the topmost match or -1. The text must lie within one row, and its leading spaces count,
// so a search can also pin the padding before a word.
int find_row(const Buffer& b, const std::string& text) {
    for (std::uint16_t y = 0; y < b.area().height; ++y)
        if (b.row_text(y).find(text) != std::string::npos) return y;
    return -1;
}

// The whole screen as text, for SCOPED_TRACE to print when a check fails.
std::string rows(const Buffer& b) {
    std::string s;
    for (std::uint16_t y = 0; y < b.area().height; ++y)
        s += b.row_text(y) + "\n";
    return s;
}

// Column of a text in a row, in cells.
int column_of(const Buffer& b, int y, const std::string& text) {
    std::string row;
    // A byte offset from find() is not a column, since a border or dot takes three bytes but one
    // cell. So the row is built cell by cell until it ends with the wanted text; x is then the
    // text's last cell.
    for (std::uint16_t x = 0; x < b.area().width; ++x) {
        row += b.at(x, std::uint16_t(y)).symbol();
        if (row.size() >= text.size() &&
            row.compare(row.size() - text.size(), text.size(), text) == 0) {
            // Walk back over the text's cells.
            int cells = 0;
            // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which gives the
            // number of characters: 1 for "●". The result is right only for text whose characters
            // are one cell wide.
            for (unsigned char c : text)
                cells += (c & 0xC0) != 0x80;
            // For example, "[NEW" ending at x = 40 has 4 cells and starts at 40 - 4 + 1 = 37.
            return x - cells + 1;
        }
    }
    return -1;
}

// Covers x0 up to but not including x1. A label replaces the block symbol, so cells beneath it are
// recognised by their accent background instead.
int filled_cells(const Buffer& b, int y, int x0, int x1) {
    int n = 0;
    for (int x = x0; x < x1; ++x) {
        const Cell& c = b.at(std::uint16_t(x), std::uint16_t(y));
        n += c.symbol() == "█" || c.bg == kAccent;
    }
    return n;
}

} // namespace

// Both kinds of slash separate pieces, and the result is joined with a forward slash. Empty pieces
// count: "dir\" ends in an empty name and gives "dir/", while "/x.jpg" has an empty piece in front
// and stays as it is.
TEST(ShortName, LastTwoPieces) {
    EXPECT_EQ(ui::short_name("C:\\media\\holiday\\beach.mp4"), "holiday/beach.mp4");
    EXPECT_EQ(ui::short_name("a/b/c.jpg"), "b/c.jpg");
    EXPECT_EQ(ui::short_name("clip.mp4"), "clip.mp4");
    EXPECT_EQ(ui::short_name("dir\\"), "dir/");
    EXPECT_EQ(ui::short_name("/x.jpg"), "/x.jpg");
    EXPECT_EQ(ui::short_name(""), "");
}

TEST(Draw, StartState) {
    AppState s = AppState::make();
    Buffer b = render(s, 80, 30);
    SCOPED_TRACE(rows(b));
    int banner = find_row(b, "██  V A S H T R A L E N  ██  v0.8.0");
    ASSERT_EQ(banner, 2);
    EXPECT_EQ(find_row(b, "[NEW VERSION AVAILABLE]"), -1);
    EXPECT_NE(b.row_text(4).find("● Starting..."), std::string::npos);
    // The offset is in bytes, but only one blank margin cell comes before the corner, so byte 1 is
    // also column 1.
    EXPECT_EQ(b.row_text(6).find("┌ Input Directory ─"), 1u);
    EXPECT_NE(b.row_text(6).find("┌ Output Directory ─"), std::string::npos);
    EXPECT_EQ(find_row(b, "100.0% (0 of 0 files)"), 10);
    // Nothing to do counts as complete, not as zero percent. The bar spans 76 cells: 80 less a
    // margin and a border on each side.
    EXPECT_EQ(filled_cells(b, 10, 2, 78), 76); // full bar
    EXPECT_NE(b.row_text(12).find("┌ Processed files (0) ─"), std::string::npos);
    EXPECT_EQ(find_row(b, " No files to process"), 13);
    // Box borders and the whole inside carry the accent colour.
    EXPECT_EQ(b.at(1, 1).fg, kAccent);
    EXPECT_EQ(b.at(40, 20).fg, kAccent);
    // The banner's styles.
    EXPECT_EQ(b.at(2, 2).fg, kAccent);
    EXPECT_TRUE(b.at(2, 2).bold);
    // The banner starts at column 2 with two blocks and two spaces, so column 6 holds the V.
    EXPECT_EQ(b.at(6, 2).fg, kWhite);
    // The dot blinks with the wall clock.
    int dot = column_of(b, 4, "●");
    EXPECT_EQ(b.at(std::uint16_t(dot), 4).fg, kWhite);
    Buffer odd = render(s, 80, 30, kOddWall);
    EXPECT_EQ(odd.at(std::uint16_t(dot), 4).fg, kAccent);
    // A time before the epoch must keep the same rhythm. In steps of 300 ms, -301 rounds down to
    // step -2, even like 600; cutting toward zero would give -1 and the other colour.
    Buffer before_1970 = render(s, 80, 30, std::chrono::system_clock::time_point(-301ms));
    EXPECT_EQ(before_1970.at(std::uint16_t(dot), 4).fg, kWhite);
}

TEST(Draw, UpdateNoticeAndRunFailure) {
    AppState s;
    s.update_available = true;
    s.status_visible = false;
    // The failure text must appear in the status line although status_visible is false.
    s.run_error = "The run could not finish: No such file or directory";
    Buffer b = render(s, 120, 30);
    int row = find_row(b, "  [NEW VERSION AVAILABLE]");
    ASSERT_EQ(row, 2);
    EXPECT_EQ(b.at(std::uint16_t(column_of(b, 2, "[NEW")), 2).fg, Color::indexed(2));
    EXPECT_EQ(find_row(b, "● The run could not finish: No such file or directory"), 4);
}

TEST(Draw, GaugeOfOneInThree) {
    AppState s;
    s.total_files = 3;
    s.processed_files = 1;
    s.status_visible = false;
    Buffer b = render(s, 80, 30);
    EXPECT_EQ(find_row(b, "33.3% (1 of 3 files)"), 10);
    // 76 cells at ratio 0.33: 25 filled.
    EXPECT_EQ(filled_cells(b, 10, 2, 78), 25);
    // Row 9 is the gauge's border. It has the accent as foreground only, so it must not count as
    // filled.
    EXPECT_EQ(filled_cells(b, 9, 0, 80), 0);
    s.done = true; // a finished run shows a full bar
    EXPECT_EQ(find_row(render(s, 80, 30), "100.0% (1 of 3 files)"), 10);
}

TEST(Draw, ATreeOfOnlyUnreadableFoldersShowsTheirEntries) {
    AppState s;
    s.done = true;
    s.status_visible = false;
    // The folder adds an entry but no file to the total. The list therefore has to decide by its
    // entries, not by the total, whether to say that there is nothing to process.
    s.processed.push_back(
        ProcessedEntry::error("/t/in/closed", "Failed to read folder: Permission denied"));
    Buffer b = render(s, 80, 30);
    EXPECT_EQ(find_row(b, "100.0% (0 of 0 files)"), 10);
    EXPECT_EQ(find_row(b, " No files to process"), -1);
    EXPECT_EQ(find_row(b, "  ERROR     in/closed"), 13);
}

TEST(Draw, DeviceLineForms) {
    struct Case {
        std::string device;
        std::uint64_t count;
        std::string ffmpeg;
        std::string expected;
    };
    // The plural and the "x2" appear only for more than one device, so a count of 0 reads like 1.
    // An empty ffmpeg version drops its part along with the comma.
    std::vector<Case> cases{{"CPU", 1, "6.1", "Device: CPU, ffmpeg 6.1"},
                            {"VKAN", 2, "5.1.4", "Devices: VKAN x2, ffmpeg 5.1.4"},
                            {"CPU", 1, "", "Device: CPU"},
                            {"CPU", 0, "not found", "Device: CPU, ffmpeg not found"}};
    for (const Case& c : cases) {
        AppState s;
        s.status_visible = false;
        s.device_name = c.device;
        s.device_count = c.count;
        s.ffmpeg_version = c.ffmpeg;
        Buffer b = render(s, 80, 30);
        // The row is compared whole: margin, border, 76 cells, border, margin. Stray text after
        // the expected line would fail as well.
        EXPECT_EQ(b.row_text(4),
                  " │" + c.expected + std::string(76 - c.expected.size(), ' ') + "│ ");
    }
    AppState empty;
    empty.status_visible = false;
    EXPECT_EQ(render(empty, 80, 30).row_text(4), " │" + std::string(76, ' ') + "│ ");
}

TEST(Draw, ListShowsVideoRowAndNewestEntries) {
    AppState s;
    s.total_files = 50;
    s.processed_files = 40;
    for (int i = 0; i < 40; ++i) {
        std::string name = "/media/dir" + std::to_string(i) + "/file" + std::to_string(i) + ".jpg";
        // 34 % 3 is 1, so without the first test this entry would be an ordinary flagged one. The
        // others cycle through error, flagged and not flagged.
        s.processed.push_back(
            i == 34      ? ProcessedEntry::flagged_with_error(name, "Copy failed: disk full")
            : i % 3 == 0 ? ProcessedEntry::error(name, "Processing panicked")
            : i % 3 == 1 ? ProcessedEntry::verdict(name, true)
                         : ProcessedEntry::verdict(name, false));
    }
    s.current_video = VideoProgress{"/v/clips/movie.mp4", 1000, 500, 0, kT0, 10.0};
    // 1 + 5 + 3 + 3 + 14 + 1 rows: the list's inside has 12 rows.
    Buffer b = render(s, 100, 27, kEvenWall, kT0 + 20s);
    SCOPED_TRACE(rows(b));
    EXPECT_NE(b.row_text(12).find("Processed files (40)"), std::string::npos);
    EXPECT_EQ(find_row(b, " CHECKING "), 13);
    // The 500 frames left at 10.0 per second take 50 s. The average since kT0 would be 500 / 20 =
    // 25 per second and give 20 s, so this shows that the stored rate is the one used.
    EXPECT_EQ(find_row(b, "clips/movie.mp4  50.0% (500 of 1000 frames) ETA 00:00:50"), 13);
    // The badge takes ten cells and the gap two, so names begin 12 cells after the inner edge at
    // column 2.
    EXPECT_EQ(column_of(b, 13, "clips/movie.mp4"), 2 + 12);
    EXPECT_EQ(find_row(b, "dir39/file39.jpg"), 14);
    // The video row uses one of the 12 rows, which leaves 11 for entries, newest first: 39 down to
    // 29.
    EXPECT_EQ(find_row(b, "dir29/file29.jpg"), 24);
    EXPECT_EQ(find_row(b, "dir28/file28.jpg"), -1);
    // Badges: 39 is an error (3 * 13), 37 flagged, 38 safe.
    EXPECT_NE(b.row_text(14).find("  ERROR     dir39/file39.jpg"), std::string::npos);
    EXPECT_EQ(b.at(2, 14).bg, Color::indexed(1));
    EXPECT_EQ(b.at(14, 14).fg, Color::indexed(1)); // error names in red
    EXPECT_NE(b.row_text(15).find("   SAFE     dir38/file38.jpg"), std::string::npos);
    EXPECT_EQ(b.at(2, 15).fg, kAccent);
    EXPECT_EQ(b.at(2, 15).bg, kWhite);
    EXPECT_NE(b.row_text(16).find("  NUDITY    dir37/file37.jpg"), std::string::npos);
    EXPECT_EQ(b.at(2, 16).bg, kAccent);
    EXPECT_EQ(b.at(14, 16).fg, kWhite);
    // Flagged, but its copy failed: the verdict's badge and the name in red.
    EXPECT_NE(b.row_text(19).find("  NUDITY    dir34/file34.jpg"), std::string::npos);
    EXPECT_EQ(b.at(2, 19).bg, kAccent);
    EXPECT_EQ(b.at(14, 19).fg, Color::indexed(1));
    // Columns 12 and 13 of the video row stay blank; half its bar is filled.
    EXPECT_EQ(b.at(12, 13).symbol(), " ");
    EXPECT_EQ(b.at(13, 13).symbol(), " ");
    // The bar runs from column 14 to 97, 84 cells, and half of them is 42.
    EXPECT_EQ(filled_cells(b, 13, 14, 98), 42);
}

TEST(Draw, VideoWithoutTotalAndBeyondTotal) {
    AppState s;
    s.total_files = 1;
    // Without a total no share can be worked out: the row shows 0.0%, a question mark, an empty
    // bar and no ETA.
    s.current_video = VideoProgress{"a/b/c.mkv", std::nullopt, 250, 0, kT0, std::nullopt};
    Buffer b = render(s, 80, 30);
    EXPECT_EQ(find_row(b, "b/c.mkv  0.0% (250 of ? frames)"), 13);
    EXPECT_EQ(filled_cells(b, 13, 14, 78), 0);
    // A total can turn out too low. The percentage may then pass 100, but the bar stops at its
    // full 64 cells, columns 14 to 77.
    s.current_video = VideoProgress{"c.mkv", 100, 130, 0, kT0, std::nullopt};
    Buffer over = render(s, 80, 30);
    EXPECT_EQ(find_row(over, "c.mkv  130.0% (130 of 100 frames) ETA [calculating]"), 13);
    EXPECT_EQ(filled_cells(over, 13, 14, 78), 64);
}

TEST(Draw, NarrowTerminalsCutWithoutFault) {
    AppState s;
    s.total_files = 2;
    s.input_path = "/a/very/long/input/path/that/does/not/fit/anywhere";
    s.processed.push_back(ProcessedEntry::verdict("/x/y/z.png", true));
    s.current_video = VideoProgress{"v.mp4", 10, 5, 0, kT0, std::nullopt};
    // Widths 11 to 14 lie around the point where the badge and its gap use up the row, and 0
    // leaves no cells at all. For the small sizes the check is simply that drawing returns; text
    // is looked for only from 20 by 23 upward.
    for (std::uint16_t w : {0, 1, 2, 5, 11, 12, 13, 14, 20, 30})
        for (std::uint16_t h : {0, 1, 3, 12, 23, 40}) {
            Buffer b = render(s, w, h);
            if (w >= 20 && h >= 23) {
                int row = find_row(b, "/a/very");
                ASSERT_GE(row, 0);
                // Cut at the input box's right edge.
                std::string r = b.row_text(std::uint16_t(row));
                EXPECT_EQ(r.find("anywhere"), std::string::npos);
            }
        }
    Buffer b = render(s, 22, 30);
    // At this width the name and bar have little room, yet the badge must still be shown in full.
    EXPECT_NE(find_row(b, " CHECKING "), -1);
}
