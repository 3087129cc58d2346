/*
 * Reports a panic through the process-wide hook, throws it as a Panic, and decides how the process
 * ends if nothing catches it. raise_panic fetches the hook under the mutex, runs it, then throws.
 * A per-thread count of live Panic objects helps on_terminate tell an escaped panic, which exits
 * with 101, from other endings, which abort. Those endings apply once install_fault_handlers has
 * run.
 */
#include "base/panic.hpp"

#include "base/termination.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <unistd.h>

namespace vashtralen {

std::string render_panic(const PanicInfo& info) {
    std::string s = "panicked at " + info.location.file + ":" + std::to_string(info.location.line) +
                    ":" + std::to_string(info.location.column);
    if (info.message) {
        s += ":\n";
        s += *info.message;
    }
    return s;
}

namespace {
// Panic objects alive on this thread: lets the terminate handler recognise a panic even where the
// runtime terminates without a current exception (a panic leaving a noexcept frame).
thread_local int live_panics = 0;
} // namespace

Panic::Panic(PanicInfo info) : info_(std::move(info)), text_(render_panic(info_)) {
    ++live_panics;
}
// A copy counts itself because its destructor will count down; otherwise live_panics would drop
// below the number of objects alive.
Panic::Panic(const Panic& other) : std::exception(other), info_(other.info_), text_(other.text_) {
    ++live_panics;
}
Panic::~Panic() {
    --live_panics;
}

namespace {

std::shared_ptr<const PanicHook> default_hook() {
    static const auto kSilentHook = std::make_shared<const PanicHook>([](const PanicInfo& info) {
        std::string text = "thread " + render_panic(info) + "\n";
        (void)!::write(2, text.data(), text.size());
    });
    return kSilentHook;
}

std::mutex& hook_mutex() {
    static std::mutex m;
    return m;
}

// Callers hold hook_mutex() while they use the returned reference. The local static makes the slot
// ready at its first use.
std::shared_ptr<const PanicHook>& hook_slot() {
    static std::shared_ptr<const PanicHook> slot = default_hook();
    return slot;
}

// Returns a shared copy, so the hook stays alive if another thread replaces it, and it runs
// without the lock held.
std::shared_ptr<const PanicHook> current_hook() {
    std::lock_guard lock(hook_mutex());
    return hook_slot();
}

PanicLocation location_of(const std::source_location& where) {
    return PanicLocation{where.file_name(), where.line(), where.column()};
}

} // namespace

std::shared_ptr<const PanicHook> take_panic_hook() {
    std::lock_guard lock(hook_mutex());
    // The move leaves the slot null, so the default hook goes in before the lock is released.
    auto taken = std::move(hook_slot());
    hook_slot() = default_hook();
    return taken;
}

void set_panic_hook(std::shared_ptr<const PanicHook> hook) {
    std::lock_guard lock(hook_mutex());
    hook_slot() = hook ? std::move(hook) : default_hook();
}

void set_panic_hook(PanicHook hook) {
    set_panic_hook(std::make_shared<const PanicHook>(std::move(hook)));
}

PanicHook silent_panic_hook() {
    return [](const PanicInfo&) {};
}

void raise_panic(PanicInfo info) {
    auto hook = current_hook();
    // An empty std::function is skipped, since calling it would throw std::bad_function_call in
    // place of the Panic.
    if (hook && *hook) (*hook)(info);
    throw Panic(std::move(info));
}

void panic(std::string message, std::source_location where) {
    raise_panic(PanicInfo{location_of(where), std::move(message)});
}

void panic_without_message(std::source_location where) {
    raise_panic(PanicInfo{location_of(where), std::nullopt});
}

namespace {

[[noreturn]] void out_of_memory() {
    // The terminal first, so that the line lands on the user's normal screen.
    termination::reset_terminal_after_fault();
    // Fixed text and a bare write, because memory has run out and nothing here may allocate.
    static const char kText[] = "memory allocation failed\n";
    (void)!::write(2, kText, sizeof kText - 1);
    std::abort();
}

[[noreturn]] void on_terminate() {
    if (auto e = std::current_exception()) {
        try {
            std::rethrow_exception(e);
        } catch (const Panic&) {
            // The hook has already seen it.
            termination::reset_terminal_after_fault();
            ::_exit(101);
        } catch (const std::bad_alloc&) {
            out_of_memory();
        } catch (...) {
        }
    }
    // The hook has already seen it.
    if (live_panics > 0) {
        termination::reset_terminal_after_fault();
        ::_exit(101);
    }
    std::abort();
}

} // namespace

void install_fault_handlers() {
    // The handler does not return, so a failing operator new aborts here instead of throwing
    // std::bad_alloc.
    std::set_new_handler([] { out_of_memory(); });
    std::set_terminate(on_terminate);
}

} // namespace vashtralen
