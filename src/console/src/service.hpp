// The maker's web service: its base address and the two paths used.
#pragma once

#include <string>

namespace vashtralen {

// The base address the build was configured with (scheme and host, no trailing '/').
std::string service_base_url();

} // namespace vashtralen
