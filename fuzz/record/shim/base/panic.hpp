// Stand-in for base/panic.hpp in the fuzz build: clang 14 with libstdc++ 12 has no
// std::source_location. A panic is an exception the target catches.
#pragma once

#include <string>
#include <utility>

namespace vashtralen {

struct FuzzPanic {
    std::string message;
};

[[noreturn]] inline void panic(std::string message) {
    throw FuzzPanic{std::move(message)};
}

} // namespace vashtralen
