// clang 14 cannot compile libstdc++ 12's <expected>; the fuzz build force-includes this small
// stand-in instead (only what the decoder front uses). Not part of the normal build.
#pragma once

// Holds either a result or an error in plain optionals, so that code written against std::expected
// builds without the library header. Defining libstdc++'s own include guard first turns a later
// include of <expected> into an empty one, so the two definitions cannot clash. A function returns
// a value or an unexpected, which converts implicitly to expected; the caller tests it before
// reading either side.
#define _GLIBCXX_EXPECTED 1

#include <optional>
#include <type_traits>
#include <utility>

namespace std {

template <class E>
class unexpected {
  public:
    template <class Err = E>
    constexpr explicit unexpected(Err&& e) : error_(std::forward<Err>(e)) {}
    constexpr E& error() & { return error_; }
    constexpr const E& error() const& { return error_; }
    constexpr E&& error() && { return std::move(error_); }

  private:
    E error_;
};
// Deduces by value, so unexpected("bad") becomes unexpected<const char*>, from which expected then
// constructs its own E.
template <class E>
unexpected(E) -> unexpected<E>;

template <class T, class E>
class expected {
  public:
    using value_type = T;
    using error_type = E;

    expected() : value_(std::in_place) {}
    // Excludes expected itself; otherwise copying a non-const expected could pick this template
    // over the copy constructor.
    template <class U = T, std::enable_if_t<!std::is_same_v<std::remove_cvref_t<U>, expected> &&
                                                std::is_constructible_v<T, U&&>,
                                            int> = 0>
    expected(U&& v) : value_(std::in_place, std::forward<U>(v)) {}
    template <class G>
    expected(const unexpected<G>& u) : error_(std::in_place, u.error()) {}
    template <class G>
    expected(unexpected<G>&& u) : error_(std::in_place, std::move(u).error()) {}

    bool has_value() const noexcept { return value_.has_value(); }
    explicit operator bool() const noexcept { return has_value(); }
    T& operator*() & { return *value_; }
    const T& operator*() const& { return *value_; }
    T&& operator*() && { return std::move(*value_); }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }
    // Call only when has_value() is false: the optional is dereferenced unchecked.
    E& error() & { return *error_; }
    const E& error() const& { return *error_; }
    E&& error() && { return std::move(*error_); }

  private:
    std::optional<T> value_;
    std::optional<E> error_;
};

// With no value to store, an empty error_ means success, so a default-constructed object reports
// success.
template <class E>
class expected<void, E> {
  public:
    expected() = default;
    template <class G>
    expected(const unexpected<G>& u) : error_(std::in_place, u.error()) {}
    template <class G>
    expected(unexpected<G>&& u) : error_(std::in_place, std::move(u).error()) {}

    bool has_value() const noexcept { return !error_.has_value(); }
    explicit operator bool() const noexcept { return has_value(); }
    E& error() & { return *error_; }
    const E& error() const& { return *error_; }
    E&& error() && { return std::move(*error_); }

  private:
    std::optional<E> error_;
};

} // namespace std
