/*
 * Opens an output folder and makes subfolders and new files relative to its descriptor, so a path
 * renamed or replaced later cannot redirect them. The descriptor from open_output_dir goes into
 * enter_subfolder, and the one that returns can go into create_new_file or copy_to_new_file, which
 * builds on it. Failures come back as values: an error code for the directory, text for the rest.
 */
#include "console/src/processor/output.hpp"

#include "base/termination.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vashtralen::processor {

namespace fs = std::filesystem;

namespace {

std::string os_error_text(int e) {
    return std::error_code(e, std::generic_category()).message();
}

} // namespace

std::expected<Fd, std::error_code> open_output_dir(const fs::path& dir, bool follow_link) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW)));
    if (fd) return fd;
    // Saved before lstat, which may overwrite errno.
    int e = errno;
    struct stat st {};
    // With O_DIRECTORY and O_NOFOLLOW together a link can fail as ENOTDIR, just like a plain file,
    // so lstat tells the two apart and a link is reported as ELOOP.
    if (!follow_link && ::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) e = ELOOP;
    return std::unexpected(std::error_code(e, std::generic_category()));
}

std::expected<Fd, std::string> enter_subfolder(const Fd& output, const std::string& name) {
    // EEXIST is no error yet: it says only that the name is taken, and the openat below decides
    // whether a real folder holds it.
    if (::mkdirat(output.get(), name.c_str(), 0777) != 0 && errno != EEXIST)
        return std::unexpected(name + ": " + os_error_text(errno));
    Fd fd(::openat(output.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) return fd;
    // A link (ELOOP) or a file (ENOTDIR) in the folder's place: someone put it there.
    if (errno == ELOOP || errno == ENOTDIR)
        return std::unexpected(name + " in the output folder is a link or not a folder");
    return std::unexpected(name + ": " + os_error_text(errno));
}

std::expected<NewFile, std::string> create_new_file(const Fd& dir, const std::string& stem,
                                                    const std::string& ext, unsigned mode) {
    Fd fd;
    std::string made, error;
    // Creation runs inside the PartialFile constructor, so that no clean-up falls between making
    // the file and noting its name. Returning nullopt leaves no name to remove.
    termination::PartialFile partial(dir.get(), [&]() -> std::optional<std::string> {
        std::string name = stem + "." + ext;
        for (std::uint32_t n = 1;; ++n) {
            // O_EXCL makes the check and the creation one step, and it fails with EEXIST on a link
            // too, even a dangling one.
            fd = Fd(::openat(dir.get(), name.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             static_cast<mode_t>(mode & 0777)));
            if (fd) return made = name;
            if (errno != EEXIST) {
                error = os_error_text(errno);
                return std::nullopt;
            }
            // Stops before ++n would wrap to 0 and try old names again. The suffix stays within
            // "_" and ten digits, the 11 bytes of kNumberSuffixLimit.
            if (n == std::numeric_limits<std::uint32_t>::max()) {
                error = "no free name for " + stem + "." + ext;
                return std::nullopt;
            }
            // With a.png and a_1.png taken, n = 1 gives a_1.png and n = 2 gives a_2.png.
            name = stem + "_" + std::to_string(n) + "." + ext;
        }
    });
    if (!fd) return std::unexpected(error);
    return NewFile{std::move(fd), std::move(made), std::move(partial)};
}

std::expected<std::string, std::string> copy_to_new_file(const Fd& source, std::uint64_t size,
                                                         unsigned mode, const Fd& dir,
                                                         const std::string& stem,
                                                         const std::string& ext) {
    // The mask drops the execute bits: a source of 0755 asks for 0644.
    auto out = create_new_file(dir, stem, ext, mode & 0666);
    if (!out) return std::unexpected(out.error());
    // Takes the error by value, because close and unlinkat may change errno before the text is
    // made.
    auto fail = [&](int e) -> std::expected<std::string, std::string> {
        out->fd.close();
        ::unlinkat(dir.get(), out->name.c_str(), 0);
        return std::unexpected(os_error_text(e));
    };
    std::vector<std::uint8_t> buf(1 << 16);
    for (std::uint64_t done = 0; done < size;) {
        // For a size of 70000 the first read asks for 65536 bytes and the second for 4464; a size
        // of 0 skips the loop and leaves an empty file.
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - done));
        // An explicit offset makes the copy independent of the descriptor's file position and
        // leaves that position alone. After EINTR, done is unchanged, so the same range is read
        // again.
        ssize_t n = ::pread(source.get(), buf.data(), want, static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        if (n == 0) break; // the file shrank: what it still holds is the copy
        auto written = out->fd.write_all(std::span<const std::uint8_t>(buf.data(), std::size_t(n)));
        if (!written) return fail(written.error().value());
        done += static_cast<std::uint64_t>(n);
    }
    // Some file systems report a full disk only when the file is closed.
    if (::close(out->fd.release()) != 0 && errno != EINTR) return fail(errno);
    return out->name;
}

} // namespace vashtralen::processor
