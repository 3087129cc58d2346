/*
 * Turns raw terminal input into key, mouse, focus and paste events. Bytes collect in buf_, and
 * parse_one takes one item at a time from its front, returning the bytes used or 0 to wait for
 * more. Sequences that begin with ESC [ pass to parse_csi, which may set in_paste_ so that the
 * bytes after it are taken as pasted text. The final flag says no more input is coming, so a cut
 * item is resolved or dropped. Finished events wait in events_ in order of arrival.
 */
#include "console/src/term/event.hpp"

#include "console/src/utf8.hpp"

#include <vector>

namespace vashtralen::term {

namespace {

KeyEvent key(KeyCode code, Modifiers m = {}) {
    return KeyEvent{code, 0, m, KeyKind::Press};
}

// Modifier parameter of xterm-style keys: 1 + (shift 1, alt 2, ctrl 4).
Modifiers modifiers_from(unsigned p) {
    Modifiers m;
    // Without this test a parameter of 0 would wrap around and set every modifier. A 6 gives bits
    // 5, which is shift and ctrl.
    if (p > 1) {
        unsigned bits = p - 1;
        m.shift = bits & 1;
        m.alt = bits & 2;
        m.ctrl = bits & 4;
    }
    return m;
}

// An empty field counts as 0, so ";5" gives 0 and 5, while an empty string gives no numbers.
// Characters other than digits and separators are ignored.
std::vector<unsigned> numbers(std::string_view params) {
    std::vector<unsigned> out;
    unsigned cur = 0;
    bool any = false;
    for (char c : params) {
        if (c >= '0' && c <= '9') {
            // Further digits are ignored once the value has six, so long input cannot overflow;
            // the largest result is 999999.
            if (cur < 100000) cur = cur * 10 + unsigned(c - '0');
            any = true;
        } else if (c == ';' || c == ':') {
            out.push_back(cur);
            cur = 0;
            any = false;
        }
    }
    if (any || !out.empty()) out.push_back(cur);
    return out;
}

// Length of a complete UTF-8 sequence starting with b, 0 when b cannot start one.
std::size_t utf8_length(unsigned char b) {
    if (b < 0x80) return 1;
    // 0xC0 and 0xC1 could only begin overlong forms, and bytes above 0xF4 would go past U+10FFFF.
    if (b >= 0xC2 && b <= 0xDF) return 2;
    if (b >= 0xE0 && b <= 0xEF) return 3;
    if (b >= 0xF0 && b <= 0xF4) return 4;
    return 0;
}

} // namespace

void InputParser::feed(std::string_view bytes) {
    buf_.append(bytes);
    while (!buf_.empty()) {
        std::size_t used = parse_one(false);
        // The unfinished tail stays in buf_ and is parsed again from its start when more bytes
        // come.
        if (used == 0) break;
        buf_.erase(0, used);
    }
}

void InputParser::flush_pending() {
    while (!buf_.empty()) {
        std::size_t used = parse_one(true);
        // Discarding the rest guarantees progress; a result of 0 would otherwise repeat this loop
        // forever.
        if (used == 0) used = buf_.size();
        buf_.erase(0, used);
    }
}

// The queue must not be empty: check has_event() first.
Event InputParser::pop() {
    Event e = std::move(events_.front());
    events_.pop_front();
    return e;
}

void InputParser::push_char(char32_t ch, bool alt) {
    KeyEvent k{KeyCode::Char, ch, {}, KeyKind::Press};
    k.modifiers.alt = alt;
    // A plain character carries no modifier bits, so shift is inferred, for ASCII capitals only.
    if (ch >= 'A' && ch <= 'Z') k.modifiers.shift = true;
    events_.push_back(k);
}

std::size_t InputParser::parse_one(bool final) {
    const unsigned char b0 = static_cast<unsigned char>(buf_[0]);
    // This comes before the ESC test so that escape bytes inside pasted text are not read as keys.
    // The paste is held back until its end marker arrives, then delivered as one event.
    if (in_paste_) {
        auto end = buf_.find("\x1b[201~");
        if (end == std::string::npos && !final) return 0;
        if (end == std::string::npos) end = buf_.size();
        events_.push_back(PasteEvent{buf_.substr(0, end)});
        in_paste_ = false;
        // The marker is six bytes long. When a flush ends the paste without one, end is already
        // the buffer's size and min keeps the count inside it.
        return std::min(buf_.size(), end + 6);
    }
    if (b0 == 0x1b) {
        if (buf_.size() == 1) {
            // It may be the Esc key or the first byte of a sequence, and only the wait can tell.
            if (!final) return 0;
            events_.push_back(key(KeyCode::Esc));
            return 1;
        }
        const unsigned char b1 = static_cast<unsigned char>(buf_[1]);
        if (b1 == '[') return parse_csi(final);
        if (b1 == 'O') {
            if (buf_.size() < 3) {
                if (!final) return 0;
                push_char('O', true);
                return 2;
            }
            switch (buf_[2]) {
            case 'A':
                events_.push_back(key(KeyCode::Up));
                break;
            case 'B':
                events_.push_back(key(KeyCode::Down));
                break;
            case 'C':
                events_.push_back(key(KeyCode::Right));
                break;
            case 'D':
                events_.push_back(key(KeyCode::Left));
                break;
            case 'H':
                events_.push_back(key(KeyCode::Home));
                break;
            case 'F':
                events_.push_back(key(KeyCode::End));
                break;
            case 'P':
            case 'Q':
            case 'R':
            case 'S': {
                KeyEvent k = key(KeyCode::F);
                // The letters P to S map to F1 to F4: 'R' - 'P' + 1 = 3.
                k.ch = char32_t(buf_[2] - 'P' + 1);
                events_.push_back(k);
                break;
            }
            default:
                break;
            }
            return 3;
        }
        // Only the first ESC is used, as the second may open a sequence: ESC ESC [ A becomes Esc,
        // then Up.
        if (b1 == 0x1b) {
            events_.push_back(key(KeyCode::Esc));
            return 1;
        }
        // ESC and a key: that key with Alt.
        if (b1 < 0x20 || b1 == 0x7f) {
            // A separate parser reuses the control byte mapping without disturbing buf_, and Alt
            // is added to its result. ESC 0x01 thus gives Ctrl+Alt+a. The byte cannot be ESC here,
            // so this does not nest further.
            InputParser sub;
            sub.feed(buf_.substr(1, 1));
            sub.flush_pending();
            while (sub.has_event()) {
                Event e = sub.pop();
                if (auto* k = std::get_if<KeyEvent>(&e)) k->modifiers.alt = true;
                events_.push_back(std::move(e));
            }
            return 2;
        }
        std::size_t n = utf8_length(b1);
        if (n == 0) return 2;
        if (buf_.size() < 1 + n) return final ? buf_.size() : 0;
        // Decoding starts behind the ESC, so the position returned counts that byte too.
        std::size_t pos = 1;
        push_char(decode_utf8_lossy(buf_, pos), true);
        return pos;
    }
    switch (b0) {
    case '\r':
    // Ctrl+J sends this same byte and cannot be told apart from Enter here.
    case '\n':
        events_.push_back(key(KeyCode::Enter));
        return 1;
    case '\t':
        events_.push_back(key(KeyCode::Tab));
        return 1;
    case 0x7f:
    case 0x08:
        events_.push_back(key(KeyCode::Backspace));
        return 1;
    case 0x00: {
        KeyEvent k{KeyCode::Char, U' ', {}, KeyKind::Press};
        k.modifiers.ctrl = true;
        events_.push_back(k);
        return 1;
    }
    default:
        break;
    }
    // Control bytes map back to the key held with Ctrl: 0x03 gives 'a' + 3 - 1 = 'c', and 0x1c to
    // 0x1f give '4' to '7'. Tab, Enter, Backspace and ESC were taken out above.
    if (b0 < 0x20) {
        KeyEvent k{KeyCode::Char,
                   char32_t(b0 <= 0x1a ? 'a' + b0 - 1 : '4' + b0 - 0x1c),
                   {},
                   KeyKind::Press};
        k.modifiers.ctrl = true;
        events_.push_back(k);
        return 1;
    }
    std::size_t n = utf8_length(b0);
    if (n == 0) return 1; // a stray byte is dropped
    if (buf_.size() < n) return final ? buf_.size() : 0;
    std::size_t pos = 0;
    if (auto cp = decode_utf8(buf_, pos)) push_char(*cp, false);
    return pos;
}

std::size_t InputParser::parse_csi(bool final) {
    // buf_ starts with ESC [
    if (buf_.size() < 3) {
        if (!final) return 0;
        push_char('[', true);
        return 2;
    }
    // This must precede the general scan, which would accept 'M' as the final byte and leave the
    // three raw bytes to be read as keys.
    if (buf_[2] == 'M') {
        // Legacy mouse report: three raw bytes follow.
        if (buf_.size() < 6) return final ? buf_.size() : 0;
        MouseEvent m;
        m.button = static_cast<std::uint16_t>(static_cast<unsigned char>(buf_[3]) - 32);
        // Coordinates are sent from 1 with 32 added, so a byte of 33 is column 0.
        m.column = static_cast<std::uint16_t>(static_cast<unsigned char>(buf_[4]) - 33);
        m.row = static_cast<std::uint16_t>(static_cast<unsigned char>(buf_[5]) - 33);
        m.release = (m.button & 3) == 3;
        events_.push_back(m);
        return 6;
    }
    std::size_t i = 2;
    while (i < buf_.size()) {
        unsigned char c = static_cast<unsigned char>(buf_[i]);
        if (c >= 0x40 && c <= 0x7e) break;
        // The offending byte is not counted, so it is parsed afresh; an ESC here can start a new
        // sequence. i is at least 2, so this never looks like a request for more.
        if (c < 0x20 || c > 0x3f) {
            // Not a well-formed sequence: drop what came so far.
            return i;
        }
        ++i;
    }
    if (i >= buf_.size()) return final ? buf_.size() : 0;
    const char fin = buf_[i];
    // This view points into buf_, which stays unchanged until the caller erases the used bytes.
    std::string_view params(buf_.data() + 2, i - 2);
    const std::size_t used = i + 1;
    if (!params.empty() && params[0] == '<') {
        auto n = numbers(params.substr(1));
        if ((fin == 'M' || fin == 'm') && n.size() >= 3) {
            MouseEvent m;
            m.button = static_cast<std::uint16_t>(n[0]);
            // Positions count from 1 here too: "<0;10;5M" gives column 9, row 4. A 0 stays 0
            // instead of wrapping.
            m.column = static_cast<std::uint16_t>(n[1] > 0 ? n[1] - 1 : 0);
            m.row = static_cast<std::uint16_t>(n[2] > 0 ? n[2] - 1 : 0);
            m.release = fin == 'm';
            events_.push_back(m);
        }
        return used;
    }
    auto n = numbers(params);
    // The second number holds the modifiers: "1;5C" is Ctrl+Right. When it is absent, 1 stands for
    // none.
    Modifiers mods = modifiers_from(n.size() >= 2 ? n[1] : 1);
    auto push = [&](KeyCode code) { events_.push_back(key(code, mods)); };
    switch (fin) {
    case 'A':
        push(KeyCode::Up);
        break;
    case 'B':
        push(KeyCode::Down);
        break;
    case 'C':
        push(KeyCode::Right);
        break;
    case 'D':
        push(KeyCode::Left);
        break;
    case 'H':
        push(KeyCode::Home);
        break;
    case 'F':
        push(KeyCode::End);
        break;
    case 'Z':
        // The sequence itself means Shift+Tab, so shift is set whatever the parameters say.
        events_.push_back(key(KeyCode::BackTab, Modifiers{true, false, false}));
        break;
    case 'I':
        events_.push_back(FocusEvent{true});
        break;
    case 'O':
        events_.push_back(FocusEvent{false});
        break;
    case '~': {
        unsigned code = n.empty() ? 0 : n[0];
        switch (code) {
        case 1:
        case 7:
            push(KeyCode::Home);
            break;
        case 2:
            push(KeyCode::Insert);
            break;
        case 3:
            push(KeyCode::Delete);
            break;
        case 4:
        case 8:
            push(KeyCode::End);
            break;
        case 5:
            push(KeyCode::PageUp);
            break;
        case 6:
            push(KeyCode::PageDown);
            break;
        case 200:
            // No event is queued yet; the next parse_one call collects the text.
            in_paste_ = true;
            break;
        default:
            if (code >= 11 && code <= 24) {
                // Indexed by code - 11. The numbering has gaps at 16 and 22, marked 0 and ignored:
                // 15 is F5, 17 is F6.
                static constexpr unsigned kFunctionKeys[] = {1, 2, 3, 4,  5, 0,  6,
                                                             7, 8, 9, 10, 0, 11, 12};
                unsigned f = kFunctionKeys[code - 11];
                if (f) {
                    KeyEvent k = key(KeyCode::F, mods);
                    k.ch = f;
                    events_.push_back(k);
                }
            }
            break;
        }
        break;
    }
    default:
        break; // other reports (cursor position, device attributes) are dropped whole
    }
    return used;
}

} // namespace vashtralen::term
