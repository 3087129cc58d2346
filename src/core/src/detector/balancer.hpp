// Routes each detection request to one of the loaded models of one backend.
#pragma once

#include "base/rng.hpp"
#include "core/src/detector/detect.hpp"
#include "core/src/model/last.hpp"
#include "tensor/tensor.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <utility>
#include <vector>

namespace vashtralen {

// A picture is flagged when its highest class score is above this.
inline constexpr float kDetectionThreshold = 0.75f;

template <class B, class M = Model<B>>
struct Balancer {
    // One model per device, in device order; never empty.
    std::vector<std::pair<Device<B>, M>> models;
    float threshold = kDetectionThreshold;

    std::size_t model_count() const { return models.size(); }

    // The highest class score from the model at index modulo the model count.
    std::expected<float, DetectError> score_at(const RgbImage& picture, std::uint64_t index) const {
        const auto& [device, model] = models[index % models.size()];
        return highest_class_score(picture, device, model);
    }

    // `Input` is a picture or the network's input (see network_input).
    template <class Input>
    std::expected<bool, DetectError> detect_at(Input&& input, std::uint64_t index) const {
        const auto& [device, model] = models[index % models.size()];
        return detect(std::forward<Input>(input), device, model, threshold);
    }

    // A model drawn uniformly at random with this thread's generator, one draw per call.
    std::expected<bool, DetectError> detect_any(const RgbImage& picture) const {
        const auto& [device, model] = models[random_below(models.size())];
        return detect(picture, device, model, threshold);
    }
};

// Passes run side by side on the processor, `passes` of them at once: each, while a Pass made on
// its thread lives, keeps to its share of the cores, so that together they take the cores once.
class CoreShare {
  public:
    explicit CoreShare(std::size_t passes) : threads_(processor_thread_share(passes)) {}

    class Pass {
      public:
        explicit Pass(const CoreShare& share) : limit_(share.threads_) {}

      private:
        ProcessorThreadLimit limit_;
    };

  private:
    int threads_;
};

} // namespace vashtralen
