#include "console/src/processor/driver.hpp"

#include "console/src/processor/sanitize.hpp"
#include "console/src/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>

namespace vashtralen::processor {

namespace fs = std::filesystem;

const char* size_class(std::optional<std::pair<std::uint32_t, std::uint32_t>> size) {
    if (!size) return "medium";
    const std::uint64_t pixels = std::uint64_t{size->first} * size->second;
    if (pixels < 1'000'000) return "small";
    if (pixels < 4'000'000) return "medium";
    return "large";
}

NameParts copy_name(const fs::path& image, std::uint64_t n) {
    std::string ext = file_extension(image).value_or("");
    // Appended rather than "_" + to_string(n), which GCC 12 flags with a false -Wrestrict.
    std::string number(1, '_');
    number += std::to_string(n);
    // Room for both parts in a name the file system takes, with the number, the extension and
    // the suffix create_new_file may add; the folder part gets at most half of it.
    const std::size_t fixed = 1 + number.size() + 1 + ext.size() + kNumberSuffixLimit;
    const std::size_t room = kFileNameLimit > fixed + 14 ? kFileNameLimit - fixed : 14;
    auto folder = final_name(image.parent_path());
    std::string folder_part = sanitize_component(
        folder && is_valid_utf8(*folder) ? *folder : std::string("unknown"), room / 2);
    auto stem = file_stem(image);
    std::string stem_part = sanitize_component(
        stem && is_valid_utf8(*stem) ? *stem : std::string("file"), room - folder_part.size());
    return {folder_part + "_" + stem_part + number, std::move(ext)};
}

std::vector<FolderId> output_folders(const Fd& output, const fs::path& input) {
    struct stat st {};
    if (::fstat(output.get(), &st) != 0) return {};
    const FolderId id = folder_id(st);
    if (id != folder_id(input)) return {id};
    // Skipping the input folder would scan nothing: only the run's own folders in it are left out.
    std::vector<FolderId> own;
    for (const char* name : {"small", "medium", "large", "videos"})
        if (::fstatat(output.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
            own.push_back(folder_id(st));
    return own;
}

ProcessedEntry unreadable_folder_entry(const UnreadableFolder& folder) {
    return ProcessedEntry::error(display_name(folder.path),
                                 "Failed to read folder: " + folder.error.message());
}

namespace {

class RunErrorCategory : public std::error_category {
  public:
    const char* name() const noexcept override { return "vashtralen run"; }
    std::string message(int code) const override {
        if (code == 2)
            return "the input folder's _output is a link, which is not followed: remove it or "
                   "name an output folder with -o";
        return "the input is a file, so the output folder cannot lie inside it: name one with -o";
    }
};

const RunErrorCategory& category() {
    static const RunErrorCategory c;
    return c;
}

} // namespace

std::error_code output_inside_file_error() {
    return {1, category()};
}

std::error_code output_link_error() {
    return {2, category()};
}

} // namespace vashtralen::processor
