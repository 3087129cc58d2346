// The folders and files a run makes under the output directory. The output directory itself is
// the user's choice and may be a link; below it nothing is followed: a size-class or clips folder
// that is a link or anything but a folder is refused, and a copy or clip is only ever a new file.
#pragma once

#include "base/process.hpp"
#include "base/termination.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace vashtralen::processor {

// The output directory, opened as a folder, following a link unless `follow_link` is false (a
// link is then the error too_many_symbolic_link_levels).
std::expected<Fd, std::error_code> open_output_dir(const std::filesystem::path& dir,
                                                   bool follow_link = true);

// `name` below the open output directory, made when missing and entered without following a
// link. The error is a short text for the file's entry.
std::expected<Fd, std::string> enter_subfolder(const Fd& output, const std::string& name);

// A file name cut at its extension: "{stem}.{ext}".
struct NameParts {
    std::string stem;
    std::string ext;
};

struct NewFile {
    Fd fd;
    std::string name;
    // Kept for removal by a clean-up from its creation on; forget() it once the file is complete.
    termination::PartialFile partial;
};

// The longest file name the file systems take, in bytes.
inline constexpr std::size_t kFileNameLimit = 255;
// What create_new_file may add to a stem when its name is taken: "_" and a 32-bit number.
inline constexpr std::size_t kNumberSuffixLimit = 11;

// Creates "{stem}.{ext}" in `dir`, or "{stem}_1.{ext}", "{stem}_2.{ext}", ... when the name is
// taken; an existing file or a link is never opened. The file gets `mode`, less the umask.
std::expected<NewFile, std::string> create_new_file(const Fd& dir, const std::string& stem,
                                                    const std::string& ext, unsigned mode = 0666);

// Copies the first `size` bytes of the open file `source`, read from its start, into a new file
// of `dir` named as create_new_file does; returns the name used. The copy's permission bits are
// the source's, never wider: `mode` & 0666, less the umask. A copy that fails part-way is
// removed.
std::expected<std::string, std::string> copy_to_new_file(const Fd& source, std::uint64_t size,
                                                         unsigned mode, const Fd& dir,
                                                         const std::string& stem,
                                                         const std::string& ext);

} // namespace vashtralen::processor
