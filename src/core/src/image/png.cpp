#include "core/src/image/decoders.hpp"

#include <csetjmp>
#include <cstring>
#include <png.h>

namespace vashtralen::codec {

namespace {

// Everything the setjmp-protected part touches lives here, outside its frame, so nothing of it
// is indeterminate after a longjmp.
struct PngState {
    Bytes data;
    std::size_t position = 0;
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::string error;
    RgbImage image;
};

void on_error(png_structp png, png_const_charp message) {
    auto* state = static_cast<PngState*>(png_get_error_ptr(png));
    if (state->error.empty()) state->error = message ? message : "unknown error";
    png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

// Not inlined into run: a local with a destructor in the frame that setjmp saved may be clobbered
// by the longjmp, and the compiler warns of it.
[[gnu::noinline]] bool within_limit(PngState* s, png_uint_32 width, png_uint_32 height) {
    if (auto e = exceeds_limit(width, height)) {
        s->error = std::move(*e);
        return false;
    }
    return true;
}

void read_bytes(png_structp png, png_bytep out, png_size_t length) {
    auto* state = static_cast<PngState*>(png_get_io_ptr(png));
    if (state->data.size() - state->position < length) {
        png_error(png, "unexpected end of file");
    }
    std::memcpy(out, state->data.data() + state->position, length);
    state->position += length;
}

bool run(PngState* s) {
    if (setjmp(png_jmpbuf(s->png))) return false;
    png_set_read_fn(s->png, s, read_bytes);
    // The library's own default refuses rows or columns of more than a million pixels; the
    // picture limit below is the one that holds.
    png_set_user_limits(s->png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_read_info(s->png, s->info);
    png_uint_32 width = 0, height = 0;
    int bit_depth = 0, colour_type = 0, interlace = 0;
    png_get_IHDR(s->png, s->info, &width, &height, &bit_depth, &colour_type, &interlace, nullptr,
                 nullptr);
    const bool has_trns = png_get_valid(s->png, s->info, PNG_INFO_tRNS) != 0;
    if (!within_limit(s, width, height)) return false;
    // To 8-bit RGB row by row: palettes and small grey depths expanded, 16 bits scaled, alpha
    // dropped, so nothing but the RGB picture and a row or two is ever held.
    if (colour_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(s->png);
    if (colour_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(s->png);
    if (bit_depth == 16) png_set_scale_16(s->png);
    if (colour_type == PNG_COLOR_TYPE_GRAY || colour_type == PNG_COLOR_TYPE_GRAY_ALPHA) {
        png_set_gray_to_rgb(s->png);
    }
    // Expanding a palette also turns its transparency into alpha, which goes as well.
    if ((colour_type & PNG_COLOR_MASK_ALPHA) || has_trns) png_set_strip_alpha(s->png);
    const int passes = png_set_interlace_handling(s->png);
    png_read_update_info(s->png, s->info);
    if (png_get_rowbytes(s->png, s->info) != std::size_t{width} * 3) {
        s->error = "unexpected row layout after conversion";
        return false;
    }
    s->image = blank_rgb(width, height);
    // An interlaced picture comes in passes, each of which fills in part of every row.
    for (int pass = 0; pass < passes; ++pass) {
        for (png_uint_32 y = 0; y < height; ++y)
            png_read_row(s->png, s->image.pixel(0, y), nullptr);
    }
    return true;
}

} // namespace

Decoded decode_png(Bytes data) {
    PngState state;
    state.data = data;
    state.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, on_error, on_warning);
    if (!state.png) return std::unexpected(std::string("cannot set up the decoder"));
    state.info = png_create_info_struct(state.png);
    if (!state.info) {
        png_destroy_read_struct(&state.png, nullptr, nullptr);
        return std::unexpected(std::string("cannot set up the decoder"));
    }
    const bool ok = run(&state);
    png_destroy_read_struct(&state.png, &state.info, nullptr);
    if (!ok) return std::unexpected(std::move(state.error));
    return std::move(state.image);
}

} // namespace vashtralen::codec
