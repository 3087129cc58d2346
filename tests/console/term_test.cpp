/*
 * Tests the terminal layer in memory, from input bytes to drawn cells. Parser tests feed raw bytes
 * to an InputParser and pop the events it has completed; bytes of an unfinished sequence stay
 * inside it until more arrive or flush_pending() is called. Drawing tests write into a Buffer and
 * read back its rows, its cells or the escape bytes that turn one buffer into another. Buffer
 * coordinates start at 0 and are given column first, whereas cursor positions in the escape bytes
 * start at 1 with the row first.
 */
#include "console/src/term/buffer.hpp"
#include "console/src/term/event.hpp"
#include "console/src/term/layout.hpp"
#include "console/src/term/widgets.hpp"

#include <gtest/gtest.h>

using namespace vashtralen::term;

namespace {

// Every call uses a new parser, so no half-read sequence carries over. The flush stands for the
// short wait having passed, which turns a trailing lone escape into a key.
std::vector<Event> events_of(std::string_view bytes, bool flush = true) {
    InputParser p;
    p.feed(bytes);
    if (flush) p.flush_pending();
    std::vector<Event> out;
    while (p.has_event())
        out.push_back(p.pop());
    return out;
}

// Looks only at the code and the character; modifiers are left out, so Ctrl or Alt must be checked
// separately. Any other kind of event gives false.
bool is_char(const Event& e, char32_t c) {
    auto* k = std::get_if<KeyEvent>(&e);
    return k && k->code == KeyCode::Char && k->ch == c;
}

bool is_key(const Event& e, KeyCode code) {
    auto* k = std::get_if<KeyEvent>(&e);
    return k && k->code == code;
}

} // namespace

TEST(InputParser, LoneEscapeWaitsForTheRest) {
    InputParser p;
    p.feed("\x1b");
    EXPECT_FALSE(p.has_event()); // could still be the start of a sequence
    p.feed("[A");
    ASSERT_TRUE(p.has_event());
    EXPECT_TRUE(is_key(p.pop(), KeyCode::Up));

    p.feed("\x1b");
    p.flush_pending(); // the short wait passed without more bytes
    ASSERT_TRUE(p.has_event());
    EXPECT_TRUE(is_key(p.pop(), KeyCode::Esc));
}

TEST(InputParser, SequencesAreTakenWhole) {
    // Mouse reports whose bytes include a 'q' (0x71) must not read as the key q.
    auto sgr = events_of("\x1b[<0;113;113M\x1b[<0;113;113m");
    ASSERT_EQ(sgr.size(), 2u);
    auto* m = std::get_if<MouseEvent>(&sgr[0]);
    ASSERT_TRUE(m);
    // Mouse reports count columns from 1 and events from 0, so 113 becomes 112. The final letter
    // tells press (M) from release (m).
    EXPECT_EQ(m->column, 112);
    EXPECT_TRUE(std::get<MouseEvent>(sgr[1]).release);
    // The old form has three raw bytes after the M, here a space and two q. Exactly one event must
    // come out: a byte left over would read as the key q.
    auto legacy = events_of("\x1b[M qq");
    ASSERT_EQ(legacy.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<MouseEvent>(legacy[0]));
    // A report split across reads.
    InputParser p;
    // The cut falls inside a number, so the parser has to keep the digit 1 until the 0 arrives and
    // then read 10.
    p.feed("\x1b[<35;1");
    EXPECT_FALSE(p.has_event());
    p.feed("0;4M");
    ASSERT_TRUE(p.has_event());
    EXPECT_TRUE(std::holds_alternative<MouseEvent>(p.pop()));
    EXPECT_FALSE(p.has_event());
    // An ordinary key after the split report shows that the parser has left the sequence and kept
    // none of its bytes.
    p.feed("q");
    ASSERT_TRUE(p.has_event());
    EXPECT_TRUE(is_char(p.pop(), U'q'));
    // Unknown reports vanish without leaving bytes behind.
    EXPECT_TRUE(events_of("\x1b[?1;2c\x1b[12;40R").empty());
    auto focus = events_of("\x1b[I\x1b[O");
    ASSERT_EQ(focus.size(), 2u);
    EXPECT_TRUE(std::get<FocusEvent>(focus[0]).gained);
}

TEST(InputParser, KeysAndModifiers) {
    // Ten events. An escape directly before q is read as Alt+q, a control byte maps to its letter
    // (0x11 + 0x60 = 0x71, q), and the last two bytes are one UTF-8 character, é.
    auto e = events_of("q\x1bq\x11Q\x03\r\x7f\x1b[3~\x1bOP\xc3\xa9");
    ASSERT_EQ(e.size(), 10u);
    EXPECT_TRUE(is_char(e[0], U'q'));
    EXPECT_TRUE(is_char(e[1], U'q'));
    EXPECT_TRUE(std::get<KeyEvent>(e[1]).modifiers.alt);
    EXPECT_TRUE(is_char(e[2], U'q')); // Ctrl+Q
    EXPECT_TRUE(std::get<KeyEvent>(e[2]).modifiers.ctrl);
    EXPECT_TRUE(is_char(e[3], U'Q'));
    EXPECT_TRUE(is_char(e[4], U'c')); // Ctrl+C is an ordinary key
    EXPECT_TRUE(is_key(e[5], KeyCode::Enter));
    EXPECT_TRUE(is_key(e[6], KeyCode::Backspace));
    EXPECT_TRUE(is_key(e[7], KeyCode::Delete));
    EXPECT_TRUE(is_key(e[8], KeyCode::F));
    EXPECT_TRUE(is_char(e[9], U'é'));
    // A second escape cannot continue the first, so the first becomes the Esc key and the second
    // starts the arrow sequence.
    auto esc_esc = events_of("\x1b\x1b[B");
    ASSERT_EQ(esc_esc.size(), 2u);
    EXPECT_TRUE(is_key(esc_esc[0], KeyCode::Esc));
    EXPECT_TRUE(is_key(esc_esc[1], KeyCode::Down));
}

TEST(InputParser, InvalidBytesVanishButATypedReplacementCharacterIsKept) {
    // E2 82 opens a three-byte character that x cannot continue, so those two bytes are dropped
    // while x is kept. EF BF BD is the valid encoding of U+FFFD and must not be mistaken for a
    // decoding failure.
    auto e = events_of("\xe2\x82x\xef\xbf\xbd");
    ASSERT_EQ(e.size(), 2u);
    EXPECT_TRUE(is_char(e[0], U'x'));
    EXPECT_TRUE(is_char(e[1], U'\uFFFD'));
}

TEST(Buffer, DiffWritesOnlyChangedCells) {
    Rect area{0, 0, 10, 3};
    Buffer a(area), b(area);
    EXPECT_EQ(diff_bytes(a, b), "");
    b.set_string(2, 1, "hi", 10, Style{}.foreground(Color::rgb(0, 102, 102)).with_bold());
    std::string d = diff_bytes(a, b);
    // Column 2, row 1 of the buffer is row 2, column 3 for the terminal.
    EXPECT_NE(d.find("\x1b[2;3H"), std::string::npos) << d;
    EXPECT_NE(d.find("38;2;0;102;102"), std::string::npos) << d;
    EXPECT_NE(d.find("hi"), std::string::npos);
    // One cursor move for the two neighbouring cells.
    EXPECT_EQ(d.find("H", d.find("\x1b[2;3H") + 6), std::string::npos) << d;
    Buffer c = b;
    c.at(9, 2).set_symbol("x");
    std::string d2 = diff_bytes(b, c);
    // The style is written in full before the symbol (normal weight, default foreground, default
    // background) and reset after it, so the cell does not depend on what was drawn earlier.
    EXPECT_EQ(d2, "\x1b[3;10H\x1b[22m\x1b[39m\x1b[49mx\x1b[0m");
    EXPECT_EQ(d2.find("hi"), std::string::npos);
}

TEST(Buffer, TextIsCutAndControlsAreNeutralised) {
    Buffer b(Rect{0, 0, 6, 1});
    // From column 1 of 6 there is room for five characters, although the limit passed is 100. The
    // result, 6, is the column after the last one written and not a count.
    EXPECT_EQ(b.set_string(1, 0, "abcdefgh", 100, Style{}), 6);
    EXPECT_EQ(b.row_text(0), " abcde");
    b.reset();
    // Only the escape byte is replaced. What follows stays as plain text, so the sequence can no
    // longer clear the screen.
    b.set_string(0, 0, "a\x1b[2Jb", 6, Style{});
    EXPECT_EQ(b.row_text(0), "a\xEF\xBF\xBD[2Jb");
    b.reset();
    b.set_string(0, 0, "日本語", 6, Style{}); // wide characters take two cells
    EXPECT_EQ(b.row_text(0), "日本語");
    b.reset();
    b.set_string(0, 0, "x日本語", 6, Style{}); // the last one does not fit
    // One cell for x and four for two wide characters leave a single cell, which stays blank
    // because a wide character is not halved.
    EXPECT_EQ(b.row_text(0), "x日本 ");
    b.reset();
    b.set_string(0, 0, "\xff", 6, Style{});
    EXPECT_EQ(b.at(0, 0).symbol(), "\xEF\xBF\xBD");
    // Bidirectional controls each take one cell as U+FFFD; their neighbours stay.
    for (const char* bidi : {"\u202A", "\u202B", "\u202C", "\u202D", "\u202E", "\u2066", "\u2067",
                             "\u2068", "\u2069", "\u200E", "\u200F", "\u061C"}) {
        b.reset();
        b.set_string(0, 0, std::string("a") + bidi + "gpj.exe", 6, Style{});
        EXPECT_EQ(b.row_text(0), "a\xEF\xBF\xBDgpj.") << bidi;
    }
}

TEST(Layout, ConstraintsAndNarrowAreas) {
    std::vector<Constraint> rows{Constraint::length(5), Constraint::length(3),
                                 Constraint::length(3), Constraint::min(10)};
    // The margin of 1 leaves 78 by 38. The fixed rows use 5 + 3 + 3 = 11, so the last starts at 1
    // + 11 = 12 and takes the other 27, well above its minimum.
    auto r = split(Rect{0, 0, 80, 40}, Direction::Vertical, 1, rows);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0], (Rect{1, 1, 78, 5}));
    EXPECT_EQ(r[3], (Rect{1, 12, 78, 27}));
    // Eight rows remain inside the margin and the first two use them all. Later ones get height 0,
    // even the one with a minimum of 10.
    auto small = split(Rect{0, 0, 80, 10}, Direction::Vertical, 1, rows);
    EXPECT_EQ(small[0].height, 5);
    EXPECT_EQ(small[1].height, 3);
    EXPECT_EQ(small[2].height, 0);
    EXPECT_EQ(small[3].height, 0);
    // Below a width of 2 the two margins are larger than the area, where unsigned subtraction
    // would wrap to a huge size. The right edge may pass the area by one cell at most.
    for (std::uint16_t w : {0, 1, 2, 3}) {
        auto tiny = split(Rect{0, 0, w, w}, Direction::Vertical, 1, rows);
        for (const Rect& t : tiny)
            EXPECT_LE(t.right(), std::uint32_t(w) + 1);
    }
    std::vector<Constraint> cols{Constraint::percentage(50), Constraint::percentage(50)};
    // Half of 99 is 49.5. The first column gets 49 and the second 50, so the two meet without a
    // gap and cover the full width.
    auto c = split(Rect{0, 0, 99, 3}, Direction::Horizontal, 0, cols);
    EXPECT_EQ(c[0], (Rect{0, 0, 49, 3}));
    EXPECT_EQ(c[1], (Rect{49, 0, 50, 3}));
}

TEST(Widgets, BlockAndGauge) {
    Buffer b(Rect{0, 0, 12, 3});
    // Twelve columns less two corners leave ten for the title, which is cut after "tha".
    Block{std::string(" Title that is long "), Style{}.foreground(Color::indexed(1))}.render(
        b, b.area());
    EXPECT_EQ(b.row_text(0), "┌ Title tha┐");
    EXPECT_EQ(b.row_text(1), "│          │");
    EXPECT_EQ(b.row_text(2), "└──────────┘");
    EXPECT_EQ(b.at(5, 1).fg, Color::indexed(1));
    Buffer g(Rect{0, 0, 10, 1});
    // Half of ten cells is five filled. The two-cell label is centred at (10 - 2) / 2 = 4, so it
    // covers the last filled cell and the first empty one.
    Gauge{0.5, Span{"ab", Style{}.foreground(Color::indexed(15))},
          Style{}.foreground(Color::indexed(2))}
        .render(g, g.area());
    EXPECT_EQ(g.row_text(0), "████ab    ");
    EXPECT_EQ(g.at(4, 0).bg, Color::indexed(2)); // label over the filled part
    EXPECT_EQ(g.at(5, 0).bg, Color::reset());
    // Zero-sized areas draw nothing and do not fault.
    Block{}.render(g, Rect{0, 0, 0, 0});
    Gauge{1.0, Span{"x"}, Style{}}.render(g, Rect{3, 0, 0, 1});
}
