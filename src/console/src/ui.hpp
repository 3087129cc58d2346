// Drawing the whole screen from the run state.
#pragma once

#include "console/src/app_state.hpp"
#include "console/src/term/terminal.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace vashtralen::ui {

// The last two components of a path, joined with this platform's separator; a text without a
// separator comes back unchanged. Splits at both '/' and '\'.
std::string short_name(std::string_view path);

// Paints the screen. The caller holds the state lock.
void draw(term::Frame& frame, const AppState& state);

// The same with the clocks given (the wall clock drives the blinking dot, the monotonic clock
// the video's remaining time).
void draw_at(term::Frame& frame, const AppState& state, std::chrono::system_clock::time_point wall,
             Clock::time_point now);

} // namespace vashtralen::ui
