// The interface loop and the pieces of start-up and shutdown that main wires together.
#pragma once

#include "base/channel.hpp"
#include "base/panic.hpp"
#include "console/src/app_state.hpp"
#include "console/src/term/terminal.hpp"

#include <chrono>

namespace vashtralen {

// Applies progress and the version flag, redraws, waits up to 50 ms for input and reads every
// event that is ready, until q or Esc is pressed (success) or the terminal fails (its error).
term::IoResult<> run_app(term::Terminal& terminal, SharedState state,
                         Receiver<ProgressEvent> progress, Receiver<bool> version);

// One pass's state work without the terminal: the version value, then every queued event.
void drain_messages(SharedAppState& state, Receiver<ProgressEvent>& progress,
                    Receiver<bool>& version);

// The status-line text for a run that ended by a panic outside the per-file guards.
std::string run_panic_text(const PanicInfo& info);

} // namespace vashtralen
