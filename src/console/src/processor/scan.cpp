#include "console/src/processor/scan.hpp"

#include "console/src/processor/text.hpp"
#include "console/src/utf8.hpp"

#include <array>
#include <string_view>
#include <system_error>

namespace vashtralen::processor {

namespace fs = std::filesystem;

std::optional<std::string> final_name(const fs::path& path) {
    std::string_view s = path.native();
    // The last component that is not empty and not ".": "a/b/" and "a/b/." both end in "b".
    while (!s.empty()) {
        while (!s.empty() && s.back() == '/')
            s.remove_suffix(1);
        auto slash = s.rfind('/');
        std::string_view last = slash == std::string_view::npos ? s : s.substr(slash + 1);
        if (last == ".") {
            if (slash == std::string_view::npos) return std::nullopt;
            s = s.substr(0, slash);
            continue;
        }
        if (last.empty() || last == "..") return std::nullopt;
        return std::string(last);
    }
    return std::nullopt;
}

std::optional<std::string> file_extension(const fs::path& path) {
    auto name = final_name(path);
    if (!name) return std::nullopt;
    auto dot = name->rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    return name->substr(dot + 1);
}

std::optional<std::string> file_stem(const fs::path& path) {
    auto name = final_name(path);
    if (!name) return std::nullopt;
    auto dot = name->rfind('.');
    if (dot == std::string::npos || dot == 0) return name;
    return name->substr(0, dot);
}

namespace {

// Full Unicode lower-casing of text that can only equal an ASCII word if it lower-cases to ASCII:
// besides ASCII letters the one such character is the Kelvin sign. Anything else cannot match.
std::optional<std::string> lower_to_ascii(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto c = decode_utf8(text, pos);
        if (!c) return std::nullopt;
        if (*c < 0x80)
            out.push_back(static_cast<char>(*c >= 'A' && *c <= 'Z' ? *c + ('a' - 'A') : *c));
        else if (*c == 0x212A)
            out.push_back('k');
        else
            return std::nullopt;
    }
    return out;
}

constexpr std::array<std::string_view, 7> kImageExtensions = {"jpg",  "png",  "gif", "bmp",
                                                              "jpeg", "webp", "tiff"};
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
    auto lower = lower_to_ascii(*ext);
    if (!lower) return MediaKind::Other;
    for (auto e : kImageExtensions)
        if (*lower == e) return MediaKind::Image;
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
