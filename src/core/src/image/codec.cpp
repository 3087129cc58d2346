#include "core/src/image/codec.hpp"

#include "base/path_parts.hpp"
#include "base/utf8.hpp"
#include "core/src/image/decoders.hpp"
#include "core/src/image/letterbox.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace vashtralen {

namespace {

// Reading stops here: no format this program decodes needs more bytes than this for a picture
// within the decoded-picture limit, and the whole file is held in memory while it decodes.
constexpr std::uint64_t kMaxFileBytes = 2 * kDecodedImageLimit;

std::string os_error(int code) {
    return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

// Reads the file's first `size` bytes into `bytes` (emptied first, its capacity reused). A file
// that shrank since it was opened gives what it still holds; one that grew gives no more.
std::expected<void, std::string> read_start(int fd, std::uint64_t size,
                                            std::vector<std::uint8_t>& bytes) {
    bytes.clear();
    if (bytes.capacity() < size) {
        bytes = pixel_buffer(static_cast<std::size_t>(size));
        bytes.clear(); // keeps the capacity (and its huge pages)
    }
    std::uint8_t chunk[1 << 16];
    while (bytes.size() < size) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, size - bytes.size()));
        const ssize_t n = ::pread(fd, chunk, want, static_cast<off_t>(bytes.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno));
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    return {};
}

std::string_view file_kind(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// The bytes of the file being decoded on this thread. They never leave open_image, so the
// buffer is kept for the next file instead of being mapped afresh each time; a very large one
// is let go of afterwards.
struct ReadBuffer {
    std::vector<std::uint8_t> bytes;
    void release_if_large() {
        if (bytes.capacity() > kKeptReadBuffer) std::vector<std::uint8_t>().swap(bytes);
    }
    static constexpr std::size_t kKeptReadBuffer = 32u << 20;
};

std::string_view format_name(ImageFormat format) {
    switch (format) {
    case ImageFormat::Jpeg:
        return "JPEG";
    case ImageFormat::Png:
        return "PNG";
    case ImageFormat::Gif:
        return "GIF";
    case ImageFormat::Bmp:
        return "BMP";
    case ImageFormat::WebP:
        return "WebP";
    case ImageFormat::Tiff:
        return "TIFF";
    }
    return "image";
}

} // namespace

std::optional<ImageFormat> format_from_extension(std::string_view extension) {
    const auto lower = lower_to_ascii(extension);
    if (!lower) return std::nullopt;
    if (*lower == "jpg" || *lower == "jpeg") return ImageFormat::Jpeg;
    if (*lower == "png") return ImageFormat::Png;
    if (*lower == "gif") return ImageFormat::Gif;
    if (*lower == "bmp") return ImageFormat::Bmp;
    if (*lower == "webp") return ImageFormat::WebP;
    if (*lower == "tiff") return ImageFormat::Tiff;
    return std::nullopt;
}

std::expected<RgbImage, std::string> decode_image(ImageFormat format,
                                                  std::span<const std::uint8_t> data) {
    if (data.empty())
        return std::unexpected(std::string(format_name(format)) + ": the file is empty");
    codec::Decoded decoded;
    switch (format) {
    case ImageFormat::Jpeg:
        decoded = codec::decode_jpeg(data);
        break;
    case ImageFormat::Png:
        decoded = codec::decode_png(data);
        break;
    case ImageFormat::Gif:
        decoded = codec::decode_gif(data);
        break;
    case ImageFormat::Bmp:
        decoded = codec::decode_bmp(data);
        break;
    case ImageFormat::WebP:
        decoded = codec::decode_webp(data);
        break;
    case ImageFormat::Tiff:
        decoded = codec::decode_tiff(data);
        break;
    }
    if (!decoded) return std::unexpected(std::string(format_name(format)) + ": " + decoded.error());
    return decoded;
}

std::expected<ImageFile, std::string> open_image_file(const std::filesystem::path& path) {
    // By the path's own bytes: two names that differ only in bytes that are not UTF-8 are two
    // files. No link is followed, and a FIFO or device opens without waiting; both are refused
    // below.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno == ELOOP) return std::unexpected(std::string("the file is a link, not followed"));
        return std::unexpected(os_error(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error(errno));
    if (S_ISDIR(st.st_mode)) return std::unexpected(os_error(EISDIR));
    if (!S_ISREG(st.st_mode))
        return std::unexpected("the file is " + std::string(file_kind(st.st_mode)) +
                               ", not a regular file");
    if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) {
        return std::unexpected("the file holds " + std::to_string(st.st_size) +
                               " bytes, more than the " + std::to_string(kMaxFileBytes) +
                               " bytes an image may have");
    }
    return ImageFile{path, std::move(fd), static_cast<std::uint64_t>(st.st_size),
                     static_cast<unsigned>(st.st_mode & 07777)};
}

namespace {

// decode(format, bytes) of the file's bytes, read from its start into this thread's buffer, in
// the format its path's extension names.
template <class Decode>
auto with_image_bytes(const ImageFile& file, Decode&& decode)
    -> decltype(decode(ImageFormat::Jpeg, std::span<const std::uint8_t>())) {
    const std::string extension = file_extension(file.path).value_or("");
    const auto format = format_from_extension(extension);
    if (!format) {
        return std::unexpected(
            extension.empty()
                ? std::string("the file name has no extension that names an image format")
                : "the file extension \"" + lossy_utf8(extension) +
                      "\" names no supported image format");
    }
    thread_local ReadBuffer buffer;
    auto result = [&]() -> decltype(decode(*format, std::span<const std::uint8_t>())) {
        auto read = read_start(file.fd.get(), file.size, buffer.bytes);
        if (!read) return std::unexpected(std::move(read.error()));
        return decode(*format, std::span<const std::uint8_t>(buffer.bytes));
    }();
    buffer.bytes.clear();
    buffer.release_if_large();
    return result;
}

} // namespace

std::expected<RgbImage, std::string> open_image(const ImageFile& file) {
    return with_image_bytes(file, [](ImageFormat format, std::span<const std::uint8_t> bytes) {
        return decode_image(format, bytes);
    });
}

std::expected<LetterboxedImage, std::string> open_image_letterboxed(const ImageFile& file,
                                                                    std::uint32_t target_width,
                                                                    std::uint32_t target_height) {
    return with_image_bytes(
        file,
        [&](ImageFormat format,
            std::span<const std::uint8_t> bytes) -> std::expected<LetterboxedImage, std::string> {
            if (format == ImageFormat::Jpeg) {
                if (auto rows = codec::letterbox_jpeg(bytes, target_width, target_height))
                    return std::move(*rows);
            }
            // Whole: other formats, and a JPEG whose rows could not all be had that way, whose
            // whole decode then gives the verdict.
            auto picture = decode_image(format, bytes);
            if (!picture) return std::unexpected(std::move(picture.error()));
            LetterboxedImage out{letterbox(*picture, target_width, target_height), picture->width,
                                 picture->height};
            keep_pixel_buffer(std::move(picture->pixels));
            return out;
        });
}

std::expected<RgbImage, std::string> open_image(const std::filesystem::path& path) {
    auto file = open_image_file(path);
    if (!file) return std::unexpected(std::move(file.error()));
    return open_image(*file);
}

namespace codec {

std::optional<std::string> exceeds_limit(std::uint64_t width, std::uint64_t height) {
    // Each factor is below 2^32, so the product cannot overflow.
    const std::uint64_t pixels = width * height;
    if (pixels > kDecodedImageLimit / 3) {
        return "the picture of " + std::to_string(width) + " x " + std::to_string(height) +
               " pixels needs more memory than the limit of " + std::to_string(kDecodedImageLimit) +
               " bytes";
    }
    return std::nullopt;
}

RgbImage blank_rgb(std::uint32_t width, std::uint32_t height) {
    return RgbImage::filled(width, height, 0);
}

} // namespace codec

} // namespace vashtralen
