// The parts of a path's final component, as bytes: the one place a file name is cut into its stem
// and extension.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vashtralen {

// The final component; nullopt for "/", "." and ".." and an empty path. "a/b/" and "a/b/." both
// end in "b".
std::optional<std::string> final_name(const std::filesystem::path& path);

// After the last dot of the final component; none when that dot is its first character, none for
// "." and "..".
std::optional<std::string> file_extension(const std::filesystem::path& path);

// The final component without its extension; nullopt when there is no final component.
std::optional<std::string> file_stem(const std::filesystem::path& path);

} // namespace vashtralen
