// The maker's web service: the base address that the version check (/version) and the telemetry
// (/telemetry) put their paths after.
#pragma once

#include <string>

namespace vashtralen {

// The base address the build was configured with (scheme and host, no trailing '/').
std::string service_base_url();

} // namespace vashtralen
