// One inference over one picture and the flag decision.
#pragma once

#include "core/src/image/letterbox.hpp"
#include "core/src/image/rgb_image.hpp"
#include "core/src/model/last.hpp"
#include "tensor/tensor.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace vashtralen {

// The error of one detection; its text is what the caller shows.
class DetectError {
  public:
    explicit DetectError(std::string message) : message_(std::move(message)) {}
    const std::string& message() const noexcept { return message_; }

  private:
    std::string message_;
};

// The network's input values of a letterboxed picture: the R, G and B planes one after another,
// each row by row, every byte divided by 255.
std::vector<float> network_values(const RgbImage& letterboxed);

// The error for an output whose shape is not [1, 7, 21504].
DetectError unexpected_output_shape(const Shape& shape);

// The network's input for a picture: letterboxed to the input size, then network_values.
std::vector<float> network_input(const RgbImage& picture);

// The highest of the three class scores over all anchors, from the network's input (which the
// pass takes).
template <class B, class M>
std::expected<float, DetectError> highest_class_score(std::vector<float> input,
                                                      const Device<B>& device, const M& model) {
    auto tensor = Tensor<B>::from_vector(
        std::move(input), Shape{1, 3, network::kInputSize, network::kInputSize}, device);
    // On the processor the pass takes the threads the machine has free for it.
    std::optional<ProcessorThreadLimit> limit;
    if constexpr (std::is_same_v<B, Cpu>) limit.emplace(processor_threads_for_next_pass());
    Tensor<B> output = model.forward(std::move(tensor));
    limit.reset();
    const Shape shape = output.shape();
    if (shape.size() != 3 || shape[0] != 1 || shape[1] != network::kOutputRows ||
        shape[2] != network::kAnchors) {
        return std::unexpected(unexpected_output_shape(shape));
    }
    Tensor<B> rows = squeeze(output);
    Tensor<B> scores = slice(rows, {{4, network::kOutputRows}, {0, network::kAnchors}});
    Tensor<B> best = max_all(max_dim(scores, 0));
    return best.item();
}

// The same for a picture.
template <class B, class M>
std::expected<float, DetectError> highest_class_score(const RgbImage& picture,
                                                      const Device<B>& device, const M& model) {
    return highest_class_score(network_input(picture), device, model);
}

// Flagged when the highest class score is strictly above the threshold (NaN is not flagged).
// `Input` is a picture or the network's input.
template <class Input, class B, class M>
std::expected<bool, DetectError> detect(Input&& input, const Device<B>& device, const M& model,
                                        float threshold) {
    auto score = highest_class_score(std::forward<Input>(input), device, model);
    if (!score) return std::unexpected(std::move(score.error()));
    return *score > threshold;
}

} // namespace vashtralen
