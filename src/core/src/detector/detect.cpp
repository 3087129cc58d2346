/*
 * Turns a picture into the network's flat list of floats, letterboxing it first and then splitting
 * its interleaved bytes into planes, and words the error for an output of the wrong shape.
 */
#include "core/src/detector/detect.hpp"

namespace vashtralen {

std::vector<float> network_values(const RgbImage& letterboxed) {
    const std::size_t pixels = std::size_t{letterboxed.width} * letterboxed.height;
    std::vector<float> values(3 * pixels);
    const std::uint8_t* bytes = letterboxed.pixels.data();
    for (std::size_t c = 0; c < 3; ++c) {
        // Channel c of pixel p moves from byte 3 * p + c to value c * pixels + p; with 4 pixels,
        // green of pixel 1 goes from 4 to 5.
        float* plane = values.data() + c * pixels;
        // A true division, not a multiplication by 1/255: the results differ in the last bit.
        for (std::size_t p = 0; p < pixels; ++p)
            plane[p] = static_cast<float>(bytes[3 * p + c]) / 255.0f;
    }
    return values;
}

std::vector<float> network_input(const RgbImage& picture) {
    return network_values(letterbox(picture, network::kInputSize, network::kInputSize));
}

DetectError unexpected_output_shape(const Shape& shape) {
    std::string dims = shape_to_string(shape);
    return DetectError("Unexpected output shape: " + dims + ". Expected [1, " +
                       std::to_string(network::kOutputRows) + ", " +
                       std::to_string(network::kAnchors) + "].");
}

} // namespace vashtralen
