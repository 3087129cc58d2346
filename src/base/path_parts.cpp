/*
 * Cuts names out of a path's native string; file_extension and file_stem both split the result of
 * final_name at its last dot, so they agree on where the name ends.
 */
#include "base/path_parts.hpp"

#include <string_view>

namespace vashtralen {

namespace fs = std::filesystem;

std::optional<std::string> final_name(const fs::path& path) {
    std::string_view s = path.native();
    while (!s.empty()) {
        while (!s.empty() && s.back() == '/')
            s.remove_suffix(1);
        auto slash = s.rfind('/');
        std::string_view last = slash == std::string_view::npos ? s : s.substr(slash + 1);
        // For "a/b/." the last part is ".", so s shrinks to "a/b" and the next round returns "b".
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
    // ".profile" is all stem, while "a.tar.gz" gives "a.tar".
    if (dot == std::string::npos || dot == 0) return name;
    return name->substr(0, dot);
}

} // namespace vashtralen
