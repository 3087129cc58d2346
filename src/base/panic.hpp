// Fatal faults: panic, the process-wide panic hook and the guard that turns a panic into a value.
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

namespace vashtralen {

struct PanicLocation {
    std::string file; // path relative to the repository root, '/' separated
    std::uint32_t line = 0;
    std::uint32_t column = 0;
};

struct PanicInfo {
    PanicLocation location;
    std::optional<std::string> message; // absent when the payload is not a text
};

// "panicked at F:L:C" and, when the payload is a text, ":\n" and the message.
std::string render_panic(const PanicInfo& info);

// The exception that carries a panic up the faulting thread. Thrown only after the hook has run.
class Panic : public std::exception {
  public:
    explicit Panic(PanicInfo info);
    Panic(const Panic& other);
    Panic& operator=(const Panic&) = default;
    ~Panic() override;
    const PanicInfo& info() const noexcept { return info_; }
    const char* what() const noexcept override { return text_.c_str(); }

  private:
    PanicInfo info_;
    std::string text_;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// The hook slot. take_panic_hook hands back the installed hook and leaves the default one
// (a report on standard error) in its place; set_panic_hook installs another.
std::shared_ptr<const PanicHook> take_panic_hook();
void set_panic_hook(std::shared_ptr<const PanicHook> hook);
void set_panic_hook(PanicHook hook);
// The hook that does nothing at all.
PanicHook silent_panic_hook();

// Runs the installed hook on this thread, then unwinds with a Panic.
[[noreturn]] void panic(std::string message,
                        std::source_location where = std::source_location::current());
// A panic whose payload is not a text.
[[noreturn]] void
panic_without_message(std::source_location where = std::source_location::current());
[[noreturn]] void raise_panic(PanicInfo info);

// Checks a condition that can only fail through a fault of the program itself.
inline void panic_unless(bool ok, std::string_view what,
                         std::source_location where = std::source_location::current()) {
    if (!ok) panic(std::string(what), where);
}

template <class F>
using PanicResult = std::expected<std::invoke_result_t<F>, PanicInfo>;

// Runs f; a panic inside it becomes the error value. Other exceptions pass through.
template <class F>
PanicResult<F> catch_panic(F&& f) {
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
            std::forward<F>(f)();
            return {};
        } else {
            return std::forward<F>(f)();
        }
    } catch (const Panic& p) {
        return std::unexpected(p.info());
    }
}

// What ended a call under catch_fault: a panic, or an exception that is no panic.
struct Fault {
    std::optional<PanicInfo> panic; // absent for another exception
    std::string what;               // that exception's text
};

template <class F>
using FaultResult = std::expected<std::invoke_result_t<F>, Fault>;

// Runs f; a panic or any other standard exception inside it becomes the error value, so that a
// library that throws instead of panicking ends the work like a panic.
template <class F>
FaultResult<F> catch_fault(F&& f) {
    try {
        auto result = catch_panic(std::forward<F>(f));
        if (!result) return std::unexpected(Fault{std::move(result.error()), {}});
        if constexpr (std::is_void_v<std::invoke_result_t<F>>)
            return {};
        else
            return std::move(*result);
    } catch (const std::exception& e) {
        return std::unexpected(Fault{std::nullopt, e.what()});
    }
}

// The work on one file, returning an expected whose error is the file's text: a fault in it
// becomes `fault_text`, so that one file never ends a run.
template <class F>
std::invoke_result_t<F> guard_file_work(std::string_view fault_text, F&& f) {
    auto result = catch_fault(std::forward<F>(f));
    if (result) return std::move(*result);
    return std::unexpected(std::string(fault_text));
}

// Process-wide set-up, once at the start of main: exhausted memory aborts at once (no panic),
// and a panic that escapes the main thread ends the process with status 101.
void install_fault_handlers();

// Body wrapper for threads of our own: a panic ends the thread only (the hook has seen it).
template <class F>
auto thread_body(F f) {
    return [f = std::move(f)]() mutable {
        try {
            f();
        } catch (const Panic&) {
        }
    };
}

// Starts a thread the program needs: one that cannot be started is a fatal fault.
template <class F>
std::thread start_thread(F f) {
    try {
        return std::thread(std::move(f));
    } catch (const std::system_error& e) {
        panic(std::string("failed to spawn thread: ") + e.what());
    }
}

} // namespace vashtralen
