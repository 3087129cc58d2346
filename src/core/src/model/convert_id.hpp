// Parsing a stored parameter identifier text.
#pragma once

#include "tensor/parameter.hpp"

#include <string_view>

namespace vashtralen {

// RFC 4648 base32hex without padding (either letter case), at most eight bytes placed from the
// least significant end; a UUID text is taken as well. Panics with "Invalid id. ..." otherwise.
ParameterId parse_parameter_id(std::string_view text);

} // namespace vashtralen
