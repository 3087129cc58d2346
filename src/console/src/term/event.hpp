// Input events read from the terminal, and the parser that turns its bytes into them.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <variant>

namespace vashtralen::term {

enum class KeyCode : std::uint8_t {
    Char,
    Esc,
    Enter,
    Tab,
    BackTab,
    Backspace,
    Up,
    Down,
    Left,
    Right,
    Home,
    End,
    PageUp,
    PageDown,
    Insert,
    Delete,
    F,
    Unknown
};

enum class KeyKind : std::uint8_t { Press, Repeat, Release };

struct Modifiers {
    bool shift = false, ctrl = false, alt = false;
    friend bool operator==(const Modifiers&, const Modifiers&) = default;
};

struct KeyEvent {
    KeyCode code = KeyCode::Unknown;
    char32_t ch = 0; // the character for KeyCode::Char, the number for KeyCode::F
    Modifiers modifiers{};
    KeyKind kind = KeyKind::Press;
};

struct MouseEvent {
    std::uint16_t button = 0;          // the report's button and modifier bits
    std::uint16_t column = 0, row = 0; // from 0
    bool release = false;
};

struct ResizeEvent {
    std::uint16_t columns = 0, rows = 0;
};

struct FocusEvent {
    bool gained = false;
};

struct PasteEvent {
    std::string text;
};

using Event = std::variant<KeyEvent, MouseEvent, ResizeEvent, FocusEvent, PasteEvent>;

// Bytes in, events out. Escape sequences are taken whole (mouse reports included), so none of
// their bytes is ever read as a key. A lone ESC stays pending until the caller, after a short
// wait without further bytes, calls flush_pending().
class InputParser {
  public:
    void feed(std::string_view bytes);
    // Resolves what is still pending as if no more bytes will come: a lone ESC is the Esc key,
    // ESC and one character is Alt with that key; a cut sequence is dropped.
    void flush_pending();
    bool has_pending() const { return !buf_.empty(); }
    bool has_event() const { return !events_.empty(); }
    Event pop();

  private:
    // Parses one item at the start of buf_; returns the bytes used, 0 when more are needed.
    std::size_t parse_one(bool final);
    std::size_t parse_csi(bool final);
    void push_char(char32_t ch, bool alt);
    std::string buf_;
    std::deque<Event> events_;
    bool in_paste_ = false;
};

} // namespace vashtralen::term
