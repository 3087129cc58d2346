#include "console/src/service.hpp"

#ifndef VASHTRALEN_SERVICE_URL
#define VASHTRALEN_SERVICE_URL "https://service.vashtralen.invalid"
#endif

namespace vashtralen {

std::string service_base_url() {
    return VASHTRALEN_SERVICE_URL;
}

} // namespace vashtralen
