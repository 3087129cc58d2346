#include "console/src/processor/scan.hpp"

#include "base/utf8.hpp"
#include "console/src/processor/text.hpp"
#include "core/src/image/codec.hpp"

#include <array>
#include <string_view>
#include <system_error>

namespace vashtralen::processor {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 8> kVideoExtensions = {"mp4", "avi", "mkv", "mov",
                                                              "wmv", "flv", "m4v", "webm"};

bool is_output_dir(const fs::path& path, const fs::file_status& link_status) {
    if (link_status.type() != fs::file_type::directory) return false;
    auto name = final_name(path);
    return name && *name == "_output";
}

void walk(const fs::path& dir, std::vector<fs::path>& found) {
    // Read the listing whole first, so only one directory handle is open however deep the tree.
    std::vector<fs::directory_entry> entries;
    {
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) return;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            entries.push_back(*it);
        }
    }
    for (const auto& entry : entries) {
        std::error_code ec;
        fs::file_status st = entry.symlink_status(ec);
        if (ec) continue;
        if (st.type() == fs::file_type::directory) {
            if (is_output_dir(entry.path(), st)) continue;
            walk(entry.path(), found);
        } else if (st.type() == fs::file_type::regular) {
            if (media_kind(entry.path()) != MediaKind::Other) found.push_back(entry.path());
        }
    }
}

} // namespace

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

std::vector<fs::path> scan_media(const fs::path& root) {
    std::vector<fs::path> found;
    std::error_code ec;
    // The root itself is followed when it is a link.
    fs::file_status st = fs::status(root, ec);
    if (ec) return found;
    if (st.type() == fs::file_type::directory) {
        if (is_output_dir(root, st)) return found;
        walk(root, found);
    } else if (st.type() == fs::file_type::regular) {
        if (media_kind(root) != MediaKind::Other) found.push_back(root);
    }
    return found;
}

fs::path absolute_path(const fs::path& path) {
    if (path.is_absolute()) return path;
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return path;
    fs::path canonical = fs::canonical(cwd / path, ec);
    if (ec) return path;
    std::string text = path_text(canonical);
    if (text.size() >= 4 && text.starts_with("\\\\?\\")) text.erase(0, 4);
    return fs::path(text);
}

} // namespace vashtralen::processor
