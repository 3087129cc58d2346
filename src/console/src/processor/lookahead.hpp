// Items of a run made ahead of their use on threads of their own, and handed over in order.
#pragma once

#include "base/panic.hpp"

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

// Makes items 0 .. count-1 with make(i) on `workers` threads, beginning them in order, while at
// most `ahead` are begun and not yet taken and at most `window` are begun and not yet released.
// So the items made ahead of their use stay few, and those still held downstream (each with an
// open file, say) stay within what the run can hold.
template <class Item>
class LookAhead {
  public:
    LookAhead(std::size_t count, std::size_t workers, std::size_t ahead, std::size_t window,
              std::function<Item(std::size_t)> make)
        : count_(count), ahead_(std::max<std::size_t>(1, ahead)),
          window_(std::max<std::size_t>(1, window)), make_(std::move(make)) {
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

    // Waits for item i; nothing once stopped.
    std::optional<Item> take(std::size_t i) {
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

    void work() {
        try {
            while (true) {
                std::size_t i = 0;
                {
                    std::unique_lock lock(mutex_);
                    changed_.wait(lock, [&] {
                        return stopped_ || next_ >= count_ ||
                               (next_ - taken_ < ahead_ && next_ < released_ + window_);
                    });
                    if (stopped_ || next_ >= count_) return;
                    i = next_++;
                }
                made_.put(i, make_(i));
            }
        } catch (...) {
            made_.fail(std::current_exception());
        }
    }

    const std::size_t count_, ahead_, window_;
    std::function<Item(std::size_t)> make_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t next_ = 0, taken_ = 0, released_ = 0;
    bool stopped_ = false;
    OrderedSlots<Item> made_;
    std::vector<std::thread> threads_;
};

} // namespace vashtralen::processor
