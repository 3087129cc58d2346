// Fitting a picture into a fixed canvas without distorting it.
#pragma once

#include "core/src/image/rgb_image.hpp"

#include <cstdint>
#include <memory>

namespace vashtralen {

inline constexpr std::uint8_t kLetterboxGrey = 114;

// Where the scaled picture lands on the canvas.
struct LetterboxGeometry {
    float scale = 0;
    std::uint32_t new_width = 0;
    std::uint32_t new_height = 0;
    std::uint32_t x = 0;
    std::uint32_t y = 0;
};

LetterboxGeometry letterbox_geometry(std::uint32_t width, std::uint32_t height,
                                     std::uint32_t target_width, std::uint32_t target_height);

// Resize with the triangle filter, separable (height first, then width). Same size: a copy.
RgbImage resize_triangle(const RgbImage& image, std::uint32_t new_width, std::uint32_t new_height);

// The picture scaled by one factor to just fit, centred on a grey canvas of the target size.
RgbImage letterbox(const RgbImage& image, std::uint32_t target_width, std::uint32_t target_height);

// letterbox() of a width x height picture whose rows come one at a time, top to bottom: only
// the few rows that one row of the canvas reaches over are held, never the whole picture.
class RowLetterbox {
  public:
    RowLetterbox(std::uint32_t width, std::uint32_t height, std::uint32_t target_width,
                 std::uint32_t target_height);
    ~RowLetterbox();
    RowLetterbox(const RowLetterbox&) = delete;
    RowLetterbox& operator=(const RowLetterbox&) = delete;

    // Where the next row goes: width * 3 bytes, valid until row_done().
    std::uint8_t* next_row();
    // The row at next_row() is in.
    void row_done();
    // The canvas: once every row is in, the same bytes as letterbox() of the whole picture.
    RgbImage take();

  private:
    struct State;
    std::unique_ptr<State> s_;
};

} // namespace vashtralen
