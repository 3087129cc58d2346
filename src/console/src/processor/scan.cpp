/*
 * Finds the media files of an input tree and sorts paths into images, videos and others.
 * scan_media checks the root and then hands it to walk, which calls itself for each subfolder it
 * does not prune and adds to one shared ScanResult. Folders to skip are matched by device and
 * inode, output folders by name. The remaining functions answer single questions about a path and
 * keep no state.
 */
#include "console/src/processor/scan.hpp"

#include "base/utf8.hpp"
#include "console/src/processor/text.hpp"
#include "core/src/image/codec.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <sys/stat.h>
#include <system_error>

namespace vashtralen::processor {

namespace fs = std::filesystem;

namespace {

// Lower case and without a dot, because media_kind compares them with the lowered extension.
constexpr std::array<std::string_view, 8> kVideoExtensions = {"mp4", "avi", "mkv", "mov",
                                                              "wmv", "flv", "m4v", "webm"};

// The caller picks the status: walk passes that of the entry itself, so a link is no directory
// here, while scan_media passes that of the root's target.
bool is_output_dir(const fs::path& path, const fs::file_status& link_status) {
    if (link_status.type() != fs::file_type::directory) return false;
    auto name = final_name(path);
    return name && *name == "_output";
}

// Comparing identities catches a folder reached by another path. If stat fails the folder counts
// as not skipped, and walk then meets any error in reading it.
bool skipped(const fs::path& dir, const std::vector<FolderId>& skip, bool follow_link) {
    if (skip.empty()) return false;
    struct stat st {};
    if ((follow_link ? ::stat(dir.c_str(), &st) : ::lstat(dir.c_str(), &st)) != 0) return false;
    return std::find(skip.begin(), skip.end(), folder_id(st)) != skip.end();
}

// A folder that cannot be opened is recorded and ends only its own call, so the caller goes on
// with the siblings.
void walk(const fs::path& dir, const std::vector<FolderId>& skip, ScanResult& found) {
    // Read the listing whole first, so only one directory handle is open however deep the tree.
    std::vector<fs::directory_entry> entries;
    {
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) {
            found.unreadable.push_back({dir, ec});
            return;
        }
        while (it != fs::directory_iterator()) {
            entries.push_back(*it);
            // What was listed before a failure is still walked.
            if (it.increment(ec); ec) {
                found.unreadable.push_back({dir, ec});
                break;
            }
        }
    }
    for (const auto& entry : entries) {
        std::error_code ec;
        fs::file_status st = entry.symlink_status(ec);
        // An entry whose status cannot be read, such as one deleted since the listing, is passed
        // over without a record in unreadable.
        if (ec) continue;
        // A link has a type of its own in symlink_status, so it matches neither branch; this also
        // keeps the recursion out of link cycles.
        if (st.type() == fs::file_type::directory) {
            if (is_output_dir(entry.path(), st) || skipped(entry.path(), skip, false)) continue;
            walk(entry.path(), skip, found);
        } else if (st.type() == fs::file_type::regular) {
            if (media_kind(entry.path()) != MediaKind::Other) found.media.push_back(entry.path());
        }
    }
}

} // namespace

// Images are tried first, then videos: for "clip.MP4" the extension is lowered to "mp4", which is
// in the table.
MediaKind media_kind(const fs::path& path) {
    auto ext = file_extension(path);
    if (!ext) return MediaKind::Other;
    if (format_from_extension(*ext)) return MediaKind::Image;
    auto lower = lower_to_ascii(*ext);
    if (!lower) return MediaKind::Other;
    for (auto e : kVideoExtensions)
        if (*lower == e) return MediaKind::Video;
    return MediaKind::Other;
}

std::optional<FolderId> folder_id(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return folder_id(st);
}

ScanResult scan_media(const fs::path& root, const std::vector<FolderId>& skip) {
    ScanResult found;
    std::error_code ec;
    // The root itself is followed when it is a link.
    fs::file_status st = fs::status(root, ec);
    // A root that cannot be examined gives an empty result with nothing in unreadable, the same as
    // a folder without media.
    if (ec) return found;
    if (st.type() == fs::file_type::directory) {
        if (is_output_dir(root, st) || skipped(root, skip, true)) return found;
        walk(root, skip, found);
    } else if (st.type() == fs::file_type::regular) {
        if (media_kind(root) != MediaKind::Other) found.media.push_back(root);
    }
    return found;
}

// Opens the listing without walking it, so an error further on in the listing does not show here;
// an empty folder is no error.
std::optional<std::error_code> folder_read_error(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return ec;
    return std::nullopt;
}

fs::path absolute_path(const fs::path& path) {
    if (path.is_absolute()) return path;
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return path;
    // canonical needs the path to exist, so a missing file comes back in its relative form. From
    // /data, with no links involved, "../in" becomes "/in".
    fs::path canonical = fs::canonical(cwd / path, ec);
    if (ec) return path;
    std::string text = path_text(canonical);
    if (text.size() >= 4 && text.starts_with("\\\\?\\")) text.erase(0, 4);
    return fs::path(text);
}

} // namespace vashtralen::processor
