// Why a run could not start, and the path that is about.
#pragma once

#include "console/src/processor/text.hpp"

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

namespace vashtralen::processor {

struct RunError {
    std::error_code code;
    // Empty when the error is about no one path.
    std::filesystem::path path;

    RunError(std::error_code c, std::filesystem::path p = {}) : code(c), path(std::move(p)) {}

    // "{path}: " as display text, or nothing.
    std::string prefix() const { return path.empty() ? std::string() : display_name(path) + ": "; }
    std::string message() const { return prefix() + code.message(); }
};

} // namespace vashtralen::processor
