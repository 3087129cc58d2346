#include "core/src/image/decoders.hpp"
#include "core/src/image/letterbox.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <jpeglib.h>
#include <memory>
#include <optional>
#include <turbojpeg.h>
#include <vector>

namespace vashtralen::codec {

namespace {

struct TjDestroy {
    void operator()(void* handle) const { tjDestroy(handle); }
};

// Warnings that mean the data ends before the picture does.
bool is_truncation(const char* message) {
    return std::strstr(message, "Premature end") != nullptr ||
           std::strstr(message, "premature end") != nullptr;
}

// A progressive file with an absurd number of scans is refused rather than decoded for ages,
// as TurboJPEG's scan limit does.
constexpr int kMaxScans = 500;

// Everything the setjmp-protected part touches lives here, outside its frame, so nothing of it
// is indeterminate after a longjmp.
struct InkState {
    jpeg_decompress_struct info{};
    jpeg_error_mgr errors{};
    jpeg_progress_mgr progress{};
    std::jmp_buf jump{};
    std::string error;
    std::vector<std::uint8_t> row;
};

void on_ink_error(j_common_ptr info) {
    auto* state = static_cast<InkState*>(info->client_data);
    char text[JMSG_LENGTH_MAX] = {};
    (*info->err->format_message)(info, text);
    if (state->error.empty()) state->error = text;
    std::longjmp(state->jump, 1);
}

// Warnings are ignored, except that the data ends before the picture does.
void on_ink_message(j_common_ptr info, int level) {
    if (level >= 0) return;
    char text[JMSG_LENGTH_MAX] = {};
    (*info->err->format_message)(info, text);
    auto* state = static_cast<InkState*>(info->client_data);
    if (is_truncation(text) && state->error.empty()) state->error = text;
}

void on_ink_progress(j_common_ptr info) {
    auto* d = reinterpret_cast<j_decompress_ptr>(info);
    if (d->progressive_mode && d->input_scan_number > kMaxScans) {
        auto* state = static_cast<InkState*>(info->client_data);
        state->error = "the progressive file has more than " + std::to_string(kMaxScans) + " scans";
        std::longjmp(state->jump, 1);
    }
}

// Points libjpeg's error, message and progress hooks of a state at the given handlers, which find
// the state through the client data.
template <class State>
void set_hooks(State& state, void (*error)(j_common_ptr), void (*message)(j_common_ptr, int),
               void (*progress)(j_common_ptr)) {
    state.info.err = jpeg_std_error(&state.errors);
    state.errors.error_exit = error;
    state.errors.emit_message = message;
    state.info.client_data = &state;
    state.progress.progress_monitor = progress;
}

// CMYK rows, converted one by one into the picture: CMYK JPEGs store inverted inks, so the
// stored values are the light each ink lets pass.
bool read_ink_rows(InkState* s, Bytes data, RgbImage* image) {
    if (setjmp(s->jump)) return false;
    jpeg_create_decompress(&s->info); // clears every field but the error manager and client data
    s->info.progress = &s->progress;
    jpeg_mem_src(&s->info, data.data(), static_cast<unsigned long>(data.size()));
    jpeg_read_header(&s->info, TRUE);
    s->info.out_color_space = JCS_CMYK;
    jpeg_start_decompress(&s->info);
    if (s->info.output_width != image->width || s->info.output_height != image->height ||
        s->info.output_components != 4) {
        s->error = "unexpected picture layout";
        return false;
    }
    s->row.resize(std::size_t{image->width} * 4);
    while (s->info.output_scanline < s->info.output_height) {
        const std::uint32_t y = s->info.output_scanline;
        JSAMPROW row = s->row.data();
        if (jpeg_read_scanlines(&s->info, &row, 1) != 1) {
            s->error = "the data ends before the picture does";
            return false;
        }
        std::uint8_t* out = image->pixel(0, y);
        for (std::uint32_t x = 0; x < image->width; ++x) {
            const std::uint8_t* ink = &s->row[4 * std::size_t{x}];
            const unsigned k = ink[3];
            for (int c = 0; c < 3; ++c)
                out[3 * x + c] = static_cast<std::uint8_t>((ink[c] * k + 127) / 255);
        }
    }
    jpeg_finish_decompress(&s->info);
    return s->error.empty();
}

Decoded decode_ink(Bytes data, RgbImage image) {
    InkState state;
    set_hooks(state, on_ink_error, on_ink_message, on_ink_progress);
    const bool ok = read_ink_rows(&state, data, &image);
    jpeg_destroy_decompress(&state.info);
    if (!ok) return std::unexpected(std::move(state.error));
    return image;
}

// As InkState, for the rows of a letterbox. Any warning counts: the whole decode then gives the
// verdict.
struct RowState {
    jpeg_decompress_struct info{};
    jpeg_error_mgr errors{};
    jpeg_progress_mgr progress{};
    std::jmp_buf jump{};
    bool damaged = false;
    std::optional<RowLetterbox> box;
};

void on_row_error(j_common_ptr info) {
    auto* state = static_cast<RowState*>(info->client_data);
    state->damaged = true;
    std::longjmp(state->jump, 1);
}

void on_row_message(j_common_ptr info, int level) {
    if (level < 0) static_cast<RowState*>(info->client_data)->damaged = true;
}

void on_row_progress(j_common_ptr info) {
    auto* d = reinterpret_cast<j_decompress_ptr>(info);
    if (d->progressive_mode && d->input_scan_number > kMaxScans) {
        auto* state = static_cast<RowState*>(info->client_data);
        state->damaged = true;
        std::longjmp(state->jump, 1);
    }
}

// Decoded as TurboJPEG decodes to RGB (the same library, its default DCT and upsampling), a row
// at a time. Nothing with a destructor lives in this frame while libjpeg may jump out of it.
bool read_letterbox_rows(RowState* s, Bytes data, std::uint32_t target_width,
                         std::uint32_t target_height) {
    if (setjmp(s->jump)) return false;
    jpeg_create_decompress(&s->info);
    s->info.progress = &s->progress;
    jpeg_mem_src(&s->info, data.data(), static_cast<unsigned long>(data.size()));
    jpeg_read_header(&s->info, TRUE);
    if (s->info.jpeg_color_space == JCS_CMYK || s->info.jpeg_color_space == JCS_YCCK) return false;
    if (exceeds_limit(s->info.image_width, s->info.image_height).has_value()) return false;
    s->info.out_color_space = JCS_EXT_RGB;
    jpeg_start_decompress(&s->info);
    if (s->info.output_components != 3 || s->info.output_width != s->info.image_width ||
        s->info.output_height != s->info.image_height)
        return false;
    s->box.emplace(s->info.output_width, s->info.output_height, target_width, target_height);
    while (s->info.output_scanline < s->info.output_height) {
        JSAMPROW row = s->box->next_row();
        if (jpeg_read_scanlines(&s->info, &row, 1) != 1) return false;
        s->box->row_done();
    }
    jpeg_finish_decompress(&s->info);
    return !s->damaged;
}

} // namespace

std::optional<LetterboxedImage> letterbox_jpeg(Bytes data, std::uint32_t target_width,
                                               std::uint32_t target_height) {
    if (data.empty()) return std::nullopt;
    RowState state;
    set_hooks(state, on_row_error, on_row_message, on_row_progress);
    bool ok = false;
    try {
        ok = read_letterbox_rows(&state, data, target_width, target_height);
    } catch (...) {
        jpeg_destroy_decompress(&state.info);
        throw;
    }
    const std::uint32_t width = state.info.image_width, height = state.info.image_height;
    jpeg_destroy_decompress(&state.info);
    if (!ok) return std::nullopt;
    return LetterboxedImage{state.box->take(), width, height};
}

Decoded decode_jpeg(Bytes data) {
    std::unique_ptr<void, TjDestroy> handle(tjInitDecompress());
    if (!handle) return std::unexpected(std::string(tjGetErrorStr2(nullptr)));
    auto* source = const_cast<unsigned char*>(data.data());
    const auto size = static_cast<unsigned long>(data.size());
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    if (tjDecompressHeader3(handle.get(), source, size, &width, &height, &subsampling,
                            &colourspace) != 0) {
        return std::unexpected(std::string(tjGetErrorStr2(handle.get())));
    }
    if (width <= 0 || height <= 0) return std::unexpected(std::string("the picture has no pixels"));
    const bool cmyk = colourspace == TJCS_CMYK || colourspace == TJCS_YCCK;
    if (auto e = exceeds_limit(width, height)) return std::unexpected(std::move(*e));

    RgbImage image =
        blank_rgb(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
    // TurboJPEG writes RGB straight into the picture, but CMYK only as a whole second picture of
    // four bytes a pixel; those rows go through libjpeg one at a time instead.
    if (cmyk) return decode_ink(data, std::move(image));
    if (tjDecompress2(handle.get(), source, size, image.pixels.data(), width, 0, height, TJPF_RGB,
                      TJFLAG_LIMITSCANS) != 0) {
        const char* message = tjGetErrorStr2(handle.get());
        if (tjGetErrorCode(handle.get()) != TJERR_WARNING || is_truncation(message)) {
            return std::unexpected(std::string(message));
        }
    }
    return image;
}

} // namespace vashtralen::codec
