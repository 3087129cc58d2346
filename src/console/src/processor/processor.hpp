// One run on the processing thread: the detector, the scan, the image batches with their copies
// into the size-class folders, then the videos one by one.
#pragma once

#include "base/channel.hpp"
#include "console/src/app_state.hpp"
#include "console/src/args.hpp"
#include "console/src/processor/run_error.hpp"

#include <expected>

namespace vashtralen::processor {

// Returns an error only when the run cannot start (the input folder cannot be scanned, the output
// folder cannot be made); every other failure ends up in the list of processed files. A fault
// while the detector loads unwinds out of it.
std::expected<void, RunError> run(const Args& args, SharedState state,
                                  Sender<ProgressEvent> progress);

} // namespace vashtralen::processor
