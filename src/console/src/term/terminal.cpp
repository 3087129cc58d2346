/*
 * Draws each frame into current_, sends its difference from previous_ and then swaps the two.
 * previous_ has to match what the screen shows, so whatever erases the screen also blanks it.
 */
#include "console/src/term/terminal.hpp"

#include <cstdio>
#include <string>

namespace vashtralen::term {

IoResult<std::unique_ptr<Terminal>> Terminal::create(TerminalIo& io) {
    auto size = io.size();
    if (!size) return std::unexpected(size.error());
    // The constructor is private, which rules out make_unique.
    std::unique_ptr<Terminal> t(new Terminal(io));
    Rect area{0, 0, size->columns, size->rows};
    t->current_.resize(area);
    t->previous_.resize(area);
    return t;
}

Terminal::~Terminal() {
    if (!cursor_hidden_) return;
    if (auto r = show_cursor(); !r) {
        std::string text = "Failed to show the cursor: " + r.error().message() + "\n";
        std::fwrite(text.data(), 1, text.size(), stderr);
    }
}

IoResult<> Terminal::draw(const std::function<void(Frame&)>& render) {
    auto size = io_.size();
    if (!size) return std::unexpected(size.error());
    if (auto r = io_.write({}); !r) return r; // sends what is still queued
    // Returning before the repaint flag is taken keeps a pending request alive for the next draw.
    if (io_.pending()) return {};
    Rect area{0, 0, size->columns, size->rows};
    const bool repaint = repaint_.exchange(false);
    if (!(area == current_.area()) || repaint) {
        current_.resize(area);
        // A blank previous frame matches the screen after the erase sequence below.
        previous_.resize(area);
        if (auto r = io_.write("\x1b[2J"); !r) return r;
    }
    // The cursor's real state is unknown after outside changes, so the hide sequence is sent
    // again.
    if (repaint) cursor_hidden_ = false;
    current_.reset();
    Frame frame(current_);
    render(frame);
    std::string bytes = diff_bytes(previous_, current_);
    if (!cursor_hidden_) bytes += "\x1b[?25l";
    if (!bytes.empty())
        if (auto r = io_.write(bytes); !r) return r;
    cursor_hidden_ = true;
    // Reached only when the write succeeded; a failed one leaves the old frame as the base for the
    // next diff.
    std::swap(previous_, current_);
    return {};
}

IoResult<> Terminal::clear() {
    if (auto r = io_.write("\x1b[2J\x1b[H"); !r) return r;
    previous_.reset();
    return io_.flush();
}

IoResult<> Terminal::show_cursor() {
    if (auto r = io_.write("\x1b[?25h"); !r) return r;
    cursor_hidden_ = false;
    return io_.flush();
}

IoResult<> Terminal::hide_cursor() {
    if (auto r = io_.write("\x1b[?25l"); !r) return r;
    cursor_hidden_ = true;
    return io_.flush();
}

} // namespace vashtralen::term
