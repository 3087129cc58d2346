// A parameter of the network: a tensor with its 64-bit identifier and, until it is loaded or
// first read, a deferred initialiser.
//
// A parameter hands out only values whose upload has been queued on their device: a value given
// to it (loaded, or made by the initialiser) must be one whose upload was queued, and value()
// returns it without any wait, so a pass that reads it runs after the upload.
#pragma once

#include "base/rng.hpp"
#include "tensor/tensor.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vashtralen {

class ParameterId {
  public:
    constexpr ParameterId() = default;
    constexpr explicit ParameterId(std::uint64_t value) : value_(value) {}

    // Eight bytes from this thread's generator, the first drawn being the least significant.
    static ParameterId random() {
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i)
            v |= static_cast<std::uint64_t>(random_byte()) << (8 * i);
        return ParameterId(v);
    }

    constexpr std::uint64_t value() const { return value_; }
    friend constexpr bool operator==(ParameterId, ParameterId) = default;

  private:
    std::uint64_t value_ = 0;
};

enum class ParameterState {
    Deferred,    // initialiser pending, no value
    Initialised, // the initialiser ran on first read
    Loaded,      // value and id came from load()
};

template <class B>
class Parameter {
  public:
    using Initialiser = std::function<Tensor<B>(const Device<B>&)>;

    // A new id and a deferred initialisation: nothing is allocated or computed until the first
    // read of value().
    Parameter(Device<B> device, Shape shape, Initialiser initialiser)
        : Parameter(ParameterId::random(), std::move(device), std::move(shape),
                    std::move(initialiser)) {}
    Parameter(ParameterId id, Device<B> device, Shape shape, Initialiser initialiser)
        : inner_(std::make_unique<Inner>()) {
        inner_->id = id;
        inner_->shape = std::move(shape);
        inner_->pending.emplace(Pending{std::move(device), std::move(initialiser)});
    }
    // A parameter that holds a value from the start (state Loaded).
    Parameter(ParameterId id, Tensor<B> value) : inner_(std::make_unique<Inner>()) {
        inner_->id = id;
        inner_->shape = value.shape();
        inner_->value = std::move(value);
        inner_->state = ParameterState::Loaded;
        inner_->ready.store(true, std::memory_order_release);
    }

    Parameter(Parameter&&) noexcept = default;
    Parameter& operator=(Parameter&&) noexcept = default;

    ParameterId id() const { return inner_->id; }
    // The shape of the value (the deferred shape until it exists).
    const Shape& shape() const { return inner_->shape; }

    // The tensor handle. The first read of a deferred parameter runs its initialiser, at most once
    // across all threads, under the parameter's own lock; later reads take no lock. A panic of the
    // initialiser leaves the parameter deferred. The initialiser must yield the parameter's shape.
    Tensor<B> value() const {
        Inner& in = *inner_;
        if (in.ready.load(std::memory_order_acquire)) return in.value;
        std::lock_guard lock(in.mutex);
        if (in.ready.load(std::memory_order_relaxed)) return in.value;
        Tensor<B> v = in.pending->initialiser(in.pending->device);
        if (v.shape() != in.shape)
            tensor_fault("parameter initialiser made shape " + shape_to_string(v.shape()) +
                         " for a parameter of shape " + shape_to_string(in.shape));
        in.value = std::move(v);
        in.pending.reset();
        in.state = ParameterState::Initialised;
        in.ready.store(true, std::memory_order_release);
        return in.value;
    }

    // Replaces id and value; a pending initialiser is dropped without running. Not to be called
    // while other threads read the parameter.
    void load(ParameterId id, Tensor<B> value) {
        std::lock_guard lock(inner_->mutex);
        inner_->id = id;
        inner_->shape = value.shape();
        inner_->value = std::move(value);
        inner_->pending.reset();
        inner_->state = ParameterState::Loaded;
        inner_->ready.store(true, std::memory_order_release);
    }

    // The device of the value, or the one recorded for the initialiser while there is none;
    // reading it runs nothing.
    Device<B> device() const {
        std::lock_guard lock(inner_->mutex);
        if (inner_->pending) return inner_->pending->device;
        return inner_->value.device();
    }

    ParameterState state() const {
        std::lock_guard lock(inner_->mutex);
        return inner_->state;
    }

  private:
    struct Pending {
        Device<B> device;
        Initialiser initialiser;
    };
    struct Inner {
        mutable std::mutex mutex;
        std::atomic<bool> ready{false};
        ParameterId id;
        Shape shape;
        Tensor<B> value;
        std::optional<Pending> pending;
        ParameterState state = ParameterState::Deferred;
    };
    std::unique_ptr<Inner> inner_; // stable address for the lock; the parameter itself moves
};

} // namespace vashtralen
