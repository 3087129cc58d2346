// Asks the web service for the latest released version.
#pragma once

#include "base/channel.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vashtralen {

using VersionNumber = std::array<std::uint32_t, 3>; // major, minor, patch

std::optional<VersionNumber> parse_version(std::string_view text);

// True only when the service at base_url names a version newer than ours. Every failure
// (no connection, time-out, error status, unreadable body) gives false.
bool newer_version_available(const std::string& base_url, std::chrono::milliseconds timeout);

// The version-check thread's body: sends the result once.
void check_version(Sender<bool> tx);
void check_version(Sender<bool> tx, const std::string& base_url, std::chrono::milliseconds timeout);

} // namespace vashtralen
