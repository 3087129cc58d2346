// Items of a run made ahead of their use on threads of their own, and handed over in order.
#pragma once

#include "base/panic.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace vashtralen::processor {

// Items by position, put by one side and taken by the other, each waited for.
template <class T>
class OrderedSlots {
  public:
    void put(std::size_t i, T value) {
        std::lock_guard lock(mutex_);
        if (!stopped_) slots_.emplace(i, std::move(value));
        changed_.notify_all();
    }
    // Waits for item i; nothing once stopped. A fault handed over by fail() unwinds here.
    std::optional<T> take(std::size_t i) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopped_ || fault_ || slots_.count(i) != 0; });
        if (fault_) std::rethrow_exception(fault_);
        auto slot = slots_.find(i);
        if (slot == slots_.end()) return std::nullopt;
        T value = std::move(slot->second);
        slots_.erase(slot);
        return value;
    }
    // Whether item i has been put and not yet taken.
    bool holds(std::size_t i) {
        std::lock_guard lock(mutex_);
        return slots_.count(i) != 0;
    }
    void stop() {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        slots_.clear();
        changed_.notify_all();
    }
    void fail(std::exception_ptr fault) {
        std::lock_guard lock(mutex_);
        fault_ = std::move(fault);
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::size_t, T> slots_;
    bool stopped_ = false;
    std::exception_ptr fault_;
};

// How the items made ahead meet their use.
enum class Refill {
    // Items are made whenever the limits allow, alongside their use.
    Continuous,
    // Items are made only once a consumer finds the next one not yet begun, then as many at
    // once as the limits allow, and none while the consumers work on what they took. For passes
    // that take every core: a decode beside such a pass holds up all of its threads at every
    // step, while several decodes side by side between passes cost the time of one.
    WhenDry,
};

// Makes items 0 .. count-1 with make(i) on `workers` threads, beginning them in order, while at
// most `ahead` are begun and not yet taken and at most `window` are begun and not yet released.
// So the items made ahead of their use stay few, and those still held downstream (each with an
// open file, say) stay within what the run can hold.
template <class Item>
class LookAhead {
  public:
    LookAhead(std::size_t count, std::size_t workers, std::size_t ahead, std::size_t window,
              std::function<Item(std::size_t)> make, Refill refill = Refill::Continuous)
        : count_(count), ahead_(std::max<std::size_t>(1, ahead)),
          window_(std::max<std::size_t>(1, window)), make_(std::move(make)),
          when_dry_(refill == Refill::WhenDry) {
        try {
            for (std::size_t w = 0; w < std::max<std::size_t>(1, workers); ++w)
                threads_.push_back(start_thread([this] { work(); }));
        } catch (...) {
            stop_and_join();
            throw;
        }
    }
    LookAhead(const LookAhead&) = delete;
    LookAhead& operator=(const LookAhead&) = delete;
    ~LookAhead() { stop_and_join(); }

    // Waits for item i; nothing once stopped. With Refill::WhenDry, also for the other items begun
    // with it, though no longer than item i took, so that none is being made once this returns
    // unless one takes far longer than the rest (a large picture, whose making then overlaps).
    std::optional<Item> take(std::size_t i) {
        if (when_dry_) {
            std::unique_lock lock(mutex_);
            const auto start = std::chrono::steady_clock::now();
            // Consumers side by side each keep the refill going while they wait.
            const bool dry = next_ <= i;
            if (dry) {
                ++dry_takers_;
                changed_.notify_all();
            }
            changed_.wait(lock,
                          [&] { return stopped_ || faulted_ || (next_ > i && made_.holds(i)); });
            const auto now = std::chrono::steady_clock::now();
            changed_.wait_until(lock, now + (now - start), [&] {
                return stopped_ || faulted_ || (making_ == 0 && (!dry || !may_begin()));
            });
            if (dry) --dry_takers_;
        }
        auto item = made_.take(i);
        std::lock_guard lock(mutex_);
        ++taken_;
        changed_.notify_all();
        return item;
    }
    // The next item in order is done with downstream.
    void release() {
        std::lock_guard lock(mutex_);
        ++released_;
        changed_.notify_all();
    }
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
            changed_.notify_all();
        }
        made_.stop();
    }

  private:
    void stop_and_join() {
        stop();
        for (auto& t : threads_)
            t.join();
    }

    bool may_begin() const {
        return next_ < count_ && next_ - taken_ < ahead_ && next_ < released_ + window_;
    }

    void work() {
        while (true) {
            std::size_t i = 0;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] {
                    return stopped_ || next_ >= count_ ||
                           (may_begin() && (!when_dry_ || dry_takers_ > 0));
                });
                if (stopped_ || next_ >= count_) return;
                i = next_++;
                ++making_;
            }
            struct Made {
                LookAhead& self;
                ~Made() {
                    std::lock_guard lock(self.mutex_);
                    --self.making_;
                    self.changed_.notify_all();
                }
            };
            try {
                Made made{*this};
                made_.put(i, make_(i));
            } catch (...) {
                made_.fail(std::current_exception());
                std::lock_guard lock(mutex_);
                faulted_ = true;
                changed_.notify_all();
                return;
            }
        }
    }

    const std::size_t count_, ahead_, window_;
    std::function<Item(std::size_t)> make_;
    const bool when_dry_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t next_ = 0, taken_ = 0, released_ = 0, making_ = 0, dry_takers_ = 0;
    bool stopped_ = false, faulted_ = false;
    OrderedSlots<Item> made_;
    std::vector<std::thread> threads_;
};

} // namespace vashtralen::processor
