// The input scan: which files of the input tree a run processes, and what kind each one is.
#pragma once

#include "base/path_parts.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <vector>

namespace vashtralen::processor {

using vashtralen::file_extension;
using vashtralen::file_stem;
using vashtralen::final_name;

enum class MediaKind { Image, Video, Other };

// By the lower-cased extension of the final component alone; the file is never looked at.
MediaKind media_kind(const std::filesystem::path& path);

// A folder as the file system knows it, whatever its name or the path it is reached by.
struct FolderId {
    unsigned long long device = 0;
    unsigned long long inode = 0;
    friend bool operator==(const FolderId&, const FolderId&) = default;
};

inline FolderId folder_id(const struct stat& st) {
    return {static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)};
}

// The identity of the folder at `path`, following a link; nullopt when it cannot be had.
std::optional<FolderId> folder_id(const std::filesystem::path& path);

// A folder of the tree whose listing could not be read.
struct UnreadableFolder {
    std::filesystem::path path;
    std::error_code error;
};

struct ScanResult {
    std::vector<std::filesystem::path> media;
    // In walk order; the walk went on with their siblings.
    std::vector<UnreadableFolder> unreadable;
};

// Every image and video below `root` in walk order: depth first, a directory before its contents,
// entries in the order the file system lists them. Links are neither followed nor entered (a root
// that is a link is followed); directories named exactly "_output" and the folders in `skip`
// (the root too) are pruned with their subtree.
ScanResult scan_media(const std::filesystem::path& root, const std::vector<FolderId>& skip = {});

// Why the folder's listing cannot be read, if it cannot.
std::optional<std::error_code> folder_read_error(const std::filesystem::path& dir);

// Absolute paths come back unchanged; a relative one is joined to the current directory and made
// canonical, and comes back as given when that fails.
std::filesystem::path absolute_path(const std::filesystem::path& path);

} // namespace vashtralen::processor
