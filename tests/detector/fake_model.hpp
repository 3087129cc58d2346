// A stand-in for the network: reports a chosen highest class score, or misbehaves on request.
#pragma once

#include "base/panic.hpp"
#include "core/src/model/last.hpp"
#include "tensor/tensor.hpp"

#include <atomic>
#include <memory>
#include <vector>

namespace vashtralen::testing {

template <class B>
struct FakeModelOn {
    float score = 0.0f;
    Shape output_shape{1, 7, network::kAnchors};
    bool panics = false;
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::vector<float>> seen_input; // filled by forward when set
    std::shared_ptr<Shape> seen_shape;

    Tensor<B> forward(Tensor<B> input) const {
        calls->fetch_add(1);
        if (panics) panic("fake forward fault");
        if (seen_input) *seen_input = input.to_vector();
        if (seen_shape) *seen_shape = input.shape();
        const std::int64_t n = shape_numel(output_shape);
        // Box rows carry large values the decision must not look at.
        std::vector<float> values(static_cast<std::size_t>(n), 900.0f);
        if (output_shape == Shape{1, 7, network::kAnchors}) {
            for (std::int64_t i = 4 * network::kAnchors; i < 7 * network::kAnchors; ++i)
                values[static_cast<std::size_t>(i)] = 0.01f;
            values[static_cast<std::size_t>(5 * network::kAnchors + 777)] = score;
        }
        return Tensor<B>::from_vector(std::move(values), output_shape, input.device());
    }
};
using FakeModel = FakeModelOn<Cpu>;

// Counts the models alive, to see that unwinding releases them.
struct CountedModel {
    static inline std::atomic<int> alive{0};
    int id = 0;
    explicit CountedModel(int i) : id(i) { ++alive; }
    CountedModel(const CountedModel& o) : id(o.id) { ++alive; }
    CountedModel(CountedModel&& o) noexcept : id(o.id) { ++alive; }
    CountedModel& operator=(const CountedModel&) = default;
    CountedModel& operator=(CountedModel&&) = default;
    ~CountedModel() { --alive; }
    Tensor<Cpu> forward(Tensor<Cpu> input) const { return input; }
};

// Installs a hook that counts panics for the length of a test, then puts the previous one back.
class CountingHook {
  public:
    CountingHook() : saved_(take_panic_hook()) {
        installed_ =
            std::make_shared<const PanicHook>([count = count_](const PanicInfo&) { ++*count; });
        set_panic_hook(installed_);
    }
    ~CountingHook() { set_panic_hook(saved_); }
    int count() const { return *count_; }
    // Whether the hook installed now is this one (and leaves it installed).
    bool is_installed() const {
        auto current = take_panic_hook();
        const bool same = current == installed_;
        set_panic_hook(current);
        return same;
    }

  private:
    std::shared_ptr<const PanicHook> saved_;
    std::shared_ptr<std::atomic<int>> count_ = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<const PanicHook> installed_;
};

} // namespace vashtralen::testing
