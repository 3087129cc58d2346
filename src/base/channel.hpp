// Channels between threads: unbounded, and bounded with a blocking send.
// A send fails once the receiver is gone; a receive fails once the channel is empty and every
// sender is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vashtralen {

namespace detail {

// State shared through a shared_ptr by the senders and the one receiver. The queue, senders and
// receiver_alive change only under mutex; capacity is set before either endpoint exists and stays
// fixed.
template <class T>
struct ChannelCore {
    std::mutex mutex;
    std::condition_variable not_empty;
    std::condition_variable not_full;
    std::deque<T> queue;
    std::size_t capacity = 0; // 0: unbounded
    // Starts at 1 for the Sender that the channel functions build straight from the core, since
    // that constructor does not count itself. Only copying a Sender adds to it.
    std::size_t senders = 1;
    bool receiver_alive = true;
};

} // namespace detail

enum class TryRecvError { Empty, Disconnected };

template <class T>
class Sender {
  public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
    // The count goes up under the lock, so the receiver cannot see zero senders while this copy is
    // open.
    Sender(const Sender& o) : core_(o.core_) {
        if (core_) {
            std::lock_guard lock(core_->mutex);
            ++core_->senders;
        }
    }
    // A move hands over the source's share of the count, so the number stays as it is. The source
    // is left without a core and its close() does nothing.
    Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
    // The argument arrives by value, already counted. After the swap it holds the old core, and
    // its destructor signs off from that channel.
    Sender& operator=(Sender o) noexcept {
        std::swap(core_, o.core_);
        return *this;
    }
    ~Sender() { close(); }

    // Blocks while a bounded channel is full. Returns the value back when the receiver is gone.
    std::optional<T> send(T value) {
        if (!core_) return value;
        std::unique_lock lock(core_->mutex);
        // The predicate also tests receiver_alive; without that, a sender blocked on a full queue
        // would sleep on after the receiver left. With capacity 2 and two values queued, it sleeps
        // until a pop brings the size to 1.
        if (core_->capacity != 0)
            core_->not_full.wait(lock, [&] {
                return !core_->receiver_alive || core_->queue.size() < core_->capacity;
            });
        if (!core_->receiver_alive) return value;
        core_->queue.push_back(std::move(value));
        lock.unlock();
        core_->not_empty.notify_one();
        return std::nullopt;
    }

    // True when the value went in.
    bool send_ok(T value) { return !send(std::move(value)).has_value(); }

    void close() {
        if (!core_) return;
        {
            std::lock_guard lock(core_->mutex);
            --core_->senders;
        }
        // Wakes a receiver blocked on an empty queue so that it sees senders == 0. This comes
        // before the reset, which may free the core.
        core_->not_empty.notify_all();
        core_.reset();
    }

  private:
    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
  public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& o) noexcept : core_(std::move(o.core_)) {}
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            close();
            core_ = std::move(o.core_);
        }
        return *this;
    }
    ~Receiver() { close(); }

    // Blocks until a value arrives; empty once the channel is drained and every sender is gone.
    std::optional<T> recv() {
        if (!core_) return std::nullopt;
        std::unique_lock lock(core_->mutex);
        // Queued values are still delivered after the last sender has gone, because pop() looks at
        // the queue and not at the count.
        core_->not_empty.wait(lock, [&] { return !core_->queue.empty() || core_->senders == 0; });
        return pop(lock);
    }

    // An empty result means either a timeout or a closed channel; try_recv can tell the two apart.
    template <class Rep, class Period>
    std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
        if (!core_) return std::nullopt;
        std::unique_lock lock(core_->mutex);
        core_->not_empty.wait_for(lock, timeout,
                                  [&] { return !core_->queue.empty() || core_->senders == 0; });
        return pop(lock);
    }

    // Never blocks. On failure, error says whether the channel is only empty or also closed.
    std::optional<T> try_recv(TryRecvError* error = nullptr) {
        if (!core_) {
            if (error) *error = TryRecvError::Disconnected;
            return std::nullopt;
        }
        std::unique_lock lock(core_->mutex);
        if (core_->queue.empty()) {
            if (error)
                *error = core_->senders == 0 ? TryRecvError::Disconnected : TryRecvError::Empty;
            return std::nullopt;
        }
        return pop(lock);
    }

    // Values still queued are dropped, and later sends get their value back.
    void close() {
        if (!core_) return;
        {
            std::lock_guard lock(core_->mutex);
            core_->receiver_alive = false;
            core_->queue.clear();
        }
        core_->not_full.notify_all();
        core_.reset();
    }

  private:
    // Call with the lock held; it is released here when a value is taken. One pop frees one slot,
    // so waking one sender is enough.
    std::optional<T> pop(std::unique_lock<std::mutex>& lock) {
        if (core_->queue.empty()) return std::nullopt;
        T value = std::move(core_->queue.front());
        core_->queue.pop_front();
        lock.unlock();
        core_->not_full.notify_one();
        return value;
    }

    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
    auto core = std::make_shared<detail::ChannelCore<T>>();
    return {Sender<T>(core), Receiver<T>(core)};
}

// capacity >= 1
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
    auto core = std::make_shared<detail::ChannelCore<T>>();
    // A stored capacity of 0 would mean unbounded, so 0 is raised to 1.
    core->capacity = capacity == 0 ? 1 : capacity;
    return {Sender<T>(core), Receiver<T>(core)};
}

} // namespace vashtralen
