/*
 * Returns the configured service address as a string of its own.
 */
#include "console/src/service.hpp"

#include "build_config.hpp"

namespace vashtralen {

std::string service_base_url() {
    return kServiceUrl;
}

} // namespace vashtralen
