#include "console/src/app.hpp"

#include <deque>
#include <gtest/gtest.h>

using namespace vashtralen;
using namespace vashtralen::term;

namespace {

// A terminal that replays scripted input and records what was written.
class ScriptedIo : public TerminalIo {
  public:
    std::deque<IoResult<Event>> input;
    std::string written;
    int polls = 0;
    int waits = 0; // polls that may wait: one per pass of the loop
    Size screen{60, 30};

    IoResult<> write(std::string_view b) override {
        written.append(b);
        return {};
    }
    IoResult<> flush() override { return {}; }
    bool busy = false; // earlier output still queued
    bool pending() override { return busy; }
    IoResult<Size> size() override { return screen; }
    IoResult<bool> poll_event(std::chrono::milliseconds timeout) override {
        ++polls;
        if (timeout.count() > 0) ++waits;
        return !input.empty();
    }
    IoResult<Event> read_event() override {
        auto e = std::move(input.front());
        input.pop_front();
        return e;
    }
};

Event key(char32_t c) {
    return KeyEvent{KeyCode::Char, c, {}, KeyKind::Press};
}

// A frame with `c` in the cell at column 6, row 6.
auto paint(char c) {
    return [c](Frame& f) { f.buffer().at(5, 5).set_symbol(std::string(1, c)); };
}

} // namespace

TEST(RunApp, BurstIsAppliedBeforeTheNextDrawingAndQEnds) {
    ScriptedIo io;
    auto terminal = Terminal::create(io);
    ASSERT_TRUE(terminal);
    SharedState state = make_shared_state();
    {
        auto g = state->lock();
        g->total_files = 1;
    }
    auto [tx, rx] = unbounded_channel<ProgressEvent>();
    auto [vtx, vrx] = unbounded_channel<bool>();
    tx.send(ProgressEvent::VideoStarted{std::nullopt, "clip.mp4"});
    for (std::uint64_t f = 1; f <= 5000; ++f)
        tx.send(ProgressEvent::VideoFrame{f, f % 2 == 0});
    vtx.send(true);
    // Other keys, releases and mouse events are dropped; Q is not q.
    io.input.push_back(key(U'x'));
    io.input.push_back(KeyEvent{KeyCode::Char, U'q', {}, KeyKind::Release});
    io.input.push_back(MouseEvent{0, 3, 3, false});
    io.input.push_back(key(U'Q'));
    io.input.push_back(key(U'q'));
    auto r = run_app(**terminal, state, std::move(rx), std::move(vrx));
    EXPECT_TRUE(r);
    EXPECT_EQ(io.polls, 5);
    auto g = state->lock();
    EXPECT_TRUE(g->update_available);
    ASSERT_TRUE(g->current_video);
    EXPECT_EQ(g->current_video->frames_done, 5000u);
    EXPECT_EQ(g->current_video->frames_flagged, 2500u);
    // The first drawing already showed the last frame number.
    EXPECT_NE(io.written.find("(5000 of ? frames)"), std::string::npos);
    EXPECT_EQ(io.written.find("(4999 of ? frames)"), std::string::npos);
    // Senders may now fail without harm.
    EXPECT_FALSE(tx.send_ok(ProgressEvent::FileDone{}));
}

// A paste queues thousands of events: once the run is done (each pass then sleeps), q or Esc
// behind them still ends the interface in the pass that finds them.
TEST(RunApp, QOrEscBehindAPasteActsInOnePass) {
    for (Event last : {key(U'q'), Event(KeyEvent{KeyCode::Esc, 0, {}, KeyKind::Press})}) {
        ScriptedIo io;
        auto terminal = Terminal::create(io);
        ASSERT_TRUE(terminal);
        SharedState state = make_shared_state();
        state->lock()->done = true;
        for (int i = 0; i < 3000; ++i)
            io.input.push_back(key(U'0' + i % 10));
        io.input.push_back(last);
        auto [tx, rx] = unbounded_channel<ProgressEvent>();
        auto [vtx, vrx] = unbounded_channel<bool>();
        EXPECT_TRUE(run_app(**terminal, state, std::move(rx), std::move(vrx)));
        EXPECT_TRUE(io.input.empty());
        EXPECT_EQ(io.waits, 1);
    }
}

TEST(RunApp, EscEndsAndTerminalErrorsAreReturned) {
    {
        ScriptedIo io;
        auto terminal = Terminal::create(io);
        io.input.push_back(Event(KeyEvent{KeyCode::Esc, 0, {}, KeyKind::Press}));
        auto [tx, rx] = unbounded_channel<ProgressEvent>();
        auto [vtx, vrx] = unbounded_channel<bool>();
        EXPECT_TRUE(run_app(**terminal, make_shared_state(), std::move(rx), std::move(vrx)));
    }
    {
        ScriptedIo io;
        auto terminal = Terminal::create(io);
        io.input.push_back(std::unexpected(std::make_error_code(std::errc::io_error)));
        auto [tx, rx] = unbounded_channel<ProgressEvent>();
        auto [vtx, vrx] = unbounded_channel<bool>();
        auto r = run_app(**terminal, make_shared_state(), std::move(rx), std::move(vrx));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), std::make_error_code(std::errc::io_error));
    }
}

TEST(Terminal, SecondFrameWritesOnlyChanges) {
    ScriptedIo io;
    auto terminal = Terminal::create(io);
    ASSERT_TRUE(terminal);
    ASSERT_TRUE((*terminal)->draw(paint('a')));
    std::size_t first = io.written.size();
    ASSERT_TRUE((*terminal)->draw(paint('a')));
    EXPECT_EQ(io.written.size(), first); // nothing changed: nothing written
    ASSERT_TRUE((*terminal)->draw(paint('b')));
    EXPECT_EQ(io.written.substr(first), "\x1b[6;6H\x1b[22m\x1b[39m\x1b[49mb\x1b[0m");
    // A new size repaints from a cleared screen.
    io.screen = {40, 10};
    std::size_t before = io.written.size();
    ASSERT_TRUE((*terminal)->draw(paint('b')));
    EXPECT_EQ(io.written.substr(before, 4), "\x1b[2J");
    EXPECT_EQ((*terminal)->last_frame().area().width, 40);
}

// A terminal that has not taken the last frame yet gets no new one, and the frame after the
// wait is drawn against what was really written.
TEST(Terminal, FramesWaitForQueuedOutputAndLoseNothing) {
    ScriptedIo io;
    auto terminal = Terminal::create(io);
    ASSERT_TRUE(terminal);
    ASSERT_TRUE((*terminal)->draw(paint('a')));
    io.busy = true;
    std::size_t before = io.written.size();
    ASSERT_TRUE((*terminal)->draw(paint('b')));
    EXPECT_EQ(io.written.size(), before);
    io.busy = false;
    ASSERT_TRUE((*terminal)->draw(paint('b')));
    EXPECT_EQ(io.written.substr(before), "\x1b[6;6H\x1b[22m\x1b[39m\x1b[49mb\x1b[0m");
}

// After the screen was changed behind its back (a stop and continue), the next frame is painted
// whole on a cleared screen, and the cursor hidden again.
TEST(Terminal, RepaintRequestPaintsEveryCell) {
    ScriptedIo io;
    auto terminal = Terminal::create(io);
    ASSERT_TRUE(terminal);
    auto paint = [](Frame& f) { f.buffer().at(5, 5).set_symbol("a"); };
    ASSERT_TRUE((*terminal)->draw(paint));
    std::size_t before = io.written.size();
    (*terminal)->request_repaint();
    ASSERT_TRUE((*terminal)->draw(paint));
    EXPECT_EQ(io.written.substr(before),
              "\x1b[2J\x1b[6;6H\x1b[22m\x1b[39m\x1b[49ma\x1b[0m\x1b[?25l");
    before = io.written.size();
    ASSERT_TRUE((*terminal)->draw(paint));
    EXPECT_EQ(io.written.size(), before);
}
