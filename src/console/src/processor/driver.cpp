#include "console/src/processor/driver.hpp"

#include "base/open_files.hpp"
#include "console/src/processor/sanitize.hpp"
#include "console/src/utf8.hpp"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>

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

ImageFlowLimits image_flow_limits(std::uint64_t batch_size, bool share_cores) {
    ImageFlowLimits limits;
    if (share_cores && batch_size == 1) {
        // Each pass takes every core: the next images are prepared side by side between passes,
        // one per hardware thread up to 16 (a refill costs about the time of one decode, and
        // where two threads share a core, eight decodes at once take about as long as sixteen).
        limits.refill = Refill::WhenDry;
        limits.workers = static_cast<std::size_t>(
            std::clamp<unsigned>(std::thread::hardware_concurrency(), 1, 16));
        limits.ahead = limits.workers;
    } else {
        limits.workers = static_cast<std::size_t>(std::clamp<std::uint64_t>(batch_size, 1, 4));
        limits.ahead = limits.workers + 1;
    }
    // Half the descriptors, less a margin, for the images; the rest is for the program itself,
    // the copies and the video tools.
    const std::uint64_t files = open_file_limit();
    const std::uint64_t open = files / 2 > 8 ? files / 2 - 8 : 1;
    limits.open = static_cast<std::size_t>(std::min<std::uint64_t>(open, 1u << 20));
    return limits;
}

std::expected<OutputFolder, RunError> open_output_folder(const Args& args) {
    OutputFolder out;
    out.input_dir = absolute_path(fs::path(args.input_dir));
    out.output_dir =
        args.output_dir ? absolute_path(fs::path(*args.output_dir)) : out.input_dir / "_output";
    // A mistyped input folder is a failed run: it is never created, and no output goes there.
    // A single file is scanned like a folder of one.
    // An empty name, which would be the current folder to the system, is none.
    if (args.input_dir.empty() || (args.output_dir && args.output_dir->empty()))
        return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    std::error_code ec;
    const fs::file_status input = fs::status(out.input_dir, ec);
    if (ec) return std::unexpected(RunError{ec, out.input_dir});
    if (input.type() == fs::file_type::regular) {
        if (!args.output_dir) return std::unexpected(output_inside_file_error());
    } else if (input.type() != fs::file_type::directory) {
        return std::unexpected(
            RunError{std::make_error_code(std::errc::not_a_directory), out.input_dir});
    } else if (auto unreadable = folder_read_error(out.input_dir)) {
        return std::unexpected(RunError{*unreadable, out.input_dir});
    }
    std::expected<Fd, std::error_code> opened;
    if (args.output_dir) {
        fs::create_directories(out.output_dir, ec);
        if (ec) return std::unexpected(RunError{ec, out.output_dir});
        opened = open_output_dir(out.output_dir);
    } else {
        // Whoever can write into the tree could plant `_output` as a link to elsewhere: the
        // default is only ever a folder of its own.
        if (::mkdir(out.output_dir.c_str(), 0777) != 0 && errno != EEXIST)
            return std::unexpected(
                RunError{std::error_code(errno, std::generic_category()), out.output_dir});
        opened = open_output_dir(out.output_dir, false);
        if (!opened && opened.error() == std::errc::too_many_symbolic_link_levels)
            return std::unexpected(output_link_error());
    }
    if (!opened) return std::unexpected(RunError{opened.error(), out.output_dir});
    out.fd = std::move(*opened);
    return out;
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
