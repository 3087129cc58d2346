// The GPU device the harness runs on (the processor adapter: a software adapter is never the
// default), or the reason it cannot run here; a validation message fails the case.
#pragma once

#include "gpu_support.hpp"

namespace vashtralen::test {

using GpuHarnessTest = GpuTest;

} // namespace vashtralen::test
