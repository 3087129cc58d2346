#include "console/src/app.hpp"

#include "base/panic.hpp"
#include "console/src/ui.hpp"

#include <thread>

namespace vashtralen {

void drain_messages(SharedAppState& state, Receiver<ProgressEvent>& progress,
                    Receiver<bool>& version) {
    if (auto v = version.try_recv()) {
        auto guard = state.lock();
        guard->update_available = *v;
    }
    // One lock per event, so the processing thread is never shut out for a whole backlog.
    while (auto e = progress.try_recv()) {
        auto guard = state.lock();
        guard->apply_event(std::move(*e));
    }
}

term::IoResult<> run_app(term::Terminal& terminal, SharedState state,
                         Receiver<ProgressEvent> progress, Receiver<bool> version) {
    using namespace std::chrono_literals;
    while (true) {
        drain_messages(*state, progress, version);
        {
            auto guard = state->lock();
            const AppState& s = *guard;
            if (auto r = terminal.draw([&](term::Frame& f) { ui::draw(f, s); }); !r) return r;
        }
        // Every event that is ready is read in this pass, so that q or Esc behind a paste or a
        // burst of keys acts at once.
        auto wait = 50ms;
        while (true) {
            auto ready = terminal.io().poll_event(wait);
            if (!ready) return std::unexpected(ready.error());
            if (!*ready) break;
            wait = 0ms;
            auto event = terminal.io().read_event();
            if (!event) return std::unexpected(event.error());
            if (auto* key = std::get_if<term::KeyEvent>(&*event)) {
                if (key->kind == term::KeyKind::Press &&
                    (key->code == term::KeyCode::Esc ||
                     (key->code == term::KeyCode::Char && key->ch == U'q')))
                    return {};
            }
        }
        {
            auto guard = state->lock();
            if (guard->done) std::this_thread::sleep_for(100ms);
        }
    }
}

std::string run_panic_text(const PanicInfo& info) {
    std::string text = "Processing stopped by an internal fault at " + info.location.file + ":" +
                       std::to_string(info.location.line) + ":" +
                       std::to_string(info.location.column);
    if (info.message) {
        text += ": ";
        for (char c : *info.message)
            text += (c == '\n' || c == '\r') ? ' ' : c;
    }
    return text;
}

} // namespace vashtralen
