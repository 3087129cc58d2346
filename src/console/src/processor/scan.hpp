// The input scan: which files of the input tree a run processes, and what kind each one is.
#pragma once

#include "base/path_parts.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vashtralen::processor {

using vashtralen::file_extension;
using vashtralen::file_stem;
using vashtralen::final_name;

enum class MediaKind { Image, Video, Other };

// By the lower-cased extension of the final component alone; the file is never looked at.
MediaKind media_kind(const std::filesystem::path& path);

// Every image and video below `root` in walk order: depth first, a directory before its contents,
// entries in the order the file system lists them. Links are neither followed nor entered (a root
// that is a link is followed); directories named exactly "_output" are pruned with their subtree;
// unreadable directories are skipped.
std::vector<std::filesystem::path> scan_media(const std::filesystem::path& root);

// Absolute paths come back unchanged; a relative one is joined to the current directory and made
// canonical, and comes back as given when that fails.
std::filesystem::path absolute_path(const std::filesystem::path& path);

} // namespace vashtralen::processor
