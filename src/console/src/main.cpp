// Start-up and shutdown: parse the command line, start the background threads, put the terminal
// into interface mode, run the interface until the user quits, restore the terminal and wait for
// the processing thread.
#include "base/channel.hpp"
#include "base/open_files.hpp"
#include "base/panic.hpp"
#include "base/termination.hpp"
#include "console/src/app.hpp"
#include "console/src/app_state.hpp"
#include "console/src/args.hpp"
#include "console/src/http.hpp"
#include "console/src/processor/processor.hpp"
#include "console/src/telemetry.hpp"
#include "console/src/term/tty.hpp"
#include "console/src/ui.hpp"
#include "console/src/version_check.hpp"
#include "tensor/cpu_runtime.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unistd.h>
#include <vector>

using namespace vashtralen;

namespace {

std::string describe(const std::error_code& e) {
    if (e.category() != std::system_category() && e.category() != std::generic_category())
        return e.message();
    return e.message() + " (os error " + std::to_string(e.value()) + ")";
}
std::string describe(const processor::RunError& e) {
    return e.prefix() + describe(e.code);
}

void detector_thread(Args args, SharedState state, Sender<ProgressEvent> progress) {
    std::optional<std::string> failure;
    auto outcome = catch_fault([&] { return processor::run(args, state, std::move(progress)); });
    if (!outcome && outcome.error().panic)
        failure = run_panic_text(*outcome.error().panic);
    else if (!outcome || !*outcome)
        // Appended: GCC 12 flags "literal" + string with a false -Wrestrict.
        failure = std::string("The run could not finish: ")
                      .append(outcome ? describe(outcome->error()) : outcome.error().what);
    if (failure) {
        // A poisoned lock panics here; the interface then stops on the same lock.
        try {
            record_run_failure(*state, std::move(*failure));
        } catch (const Panic&) {
        }
    }
}

void print_line(const std::string& text) {
    std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void print_error(const std::string& text) {
    print_line("Error: " + text);
}

// What main changed on the terminal, so that every path can undo it, the end on a terminating
// signal and a stop included (from the signal thread, hence the lock).
struct TerminalSession {
    std::timed_mutex mutex;
    std::unique_ptr<term::Tty> tty;
    std::unique_ptr<term::Terminal> terminal;
    bool raw = false, alternate = false, mouse = false;
    struct Modes {
        bool raw = false, alternate = false, mouse = false;
        bool any() const { return raw || alternate || mouse; }
    };
    // What a stop undid, set up again when the process continues.
    std::optional<Modes> stopped;

    // The signal thread waits no longer than this for the lock (which the interface thread
    // holds while it waits for a slow terminal) and for the terminal to take its bytes: a
    // stalled terminal must not keep the process from ending or stopping.
    static constexpr std::chrono::milliseconds kSignalWait{500};

    // Every step is tried; the first error is returned.
    term::IoResult<> restore() {
        std::lock_guard lock(mutex);
        stopped.reset();
        if (tty) tty->pause_output(false);
        return restore_locked();
    }

    void release_terminal() {
        std::lock_guard lock(mutex);
        terminal.reset();
    }

    // The restore for a process that ends now, on another thread than the interface's: no frame
    // may cut into it, and none may follow it.
    void restore_for_exit() {
        std::unique_lock lock(mutex, std::defer_lock);
        if (!lock.try_lock_for(kSignalWait)) {
            // The mode at least, from what raw mode left for a fatal end.
            termination::reset_terminal_after_fault();
            return;
        }
        if (!tty) return;
        auto hold = tty->hold_output();
        hand_back();
        tty->silence();
    }

    // Before a stop: the terminal as the shell expects it, and no frame on it until `resume`.
    void suspend() {
        std::unique_lock lock(mutex, std::defer_lock);
        if (!lock.try_lock_for(kSignalWait) || !tty || stopped) return;
        const Modes modes{raw, alternate, mouse};
        if (!modes.any()) return;
        auto hold = tty->hold_output();
        hand_back();
        tty->pause_output(true);
        stopped = modes;
    }

    // After a continue: the interface's modes again (a stop we did not see left them, but the
    // shell may have changed them), and the whole screen painted anew over what the shell wrote.
    void resume() {
        std::unique_lock lock(mutex, std::defer_lock);
        if (!lock.try_lock_for(kSignalWait) || !tty) return;
        const Modes modes = stopped.value_or(Modes{raw, alternate, mouse});
        stopped.reset();
        if (!modes.any()) return;
        auto hold = tty->hold_output();
        tty->pause_output(false);
        if (modes.raw && tty->enable_raw_mode()) raw = true;
        if (modes.alternate && tty->enter_alternate_screen()) alternate = true;
        if (modes.mouse && tty->enable_mouse_capture()) mouse = true;
        (void)tty->flush_within(kSignalWait);
        if (terminal) terminal->request_repaint();
    }

  private:
    // Undoes the modes with short waits only; the cursor is shown whoever hid it.
    void hand_back() {
        if (raw && tty->disable_raw_mode()) raw = false;
        if (alternate && tty->leave_alternate_screen()) alternate = false;
        if (mouse && tty->disable_mouse_capture()) mouse = false;
        (void)tty->write("\x1b[?25h");
        (void)tty->flush_within(kSignalWait);
    }

    term::IoResult<> restore_locked() {
        term::IoResult<> first;
        auto keep = [&](term::IoResult<> r) {
            if (!r && first) first = r;
        };
        if (!tty) return first;
        if (raw) {
            auto r = tty->disable_raw_mode();
            if (r) raw = false;
            keep(r);
        }
        if (alternate) {
            auto r = tty->leave_alternate_screen();
            if (r) alternate = false;
            keep(r);
        }
        if (mouse) {
            auto r = tty->disable_mouse_capture();
            if (r) mouse = false;
            keep(r);
        }
        keep(tty->flush());
        // Only the terminal object ever hides the cursor.
        if (terminal) keep(terminal->show_cursor());
        return first;
    }
};

// While it lives, a terminating signal restores the session's terminal before the process ends,
// and a stop hands the terminal back until the process continues.
class RestoreOnSignal {
  public:
    explicit RestoreOnSignal(TerminalSession& session) {
        termination::set_restore_terminal([&session] { session.restore_for_exit(); });
        termination::set_stop_hooks([&session] { session.suspend(); },
                                    [&session] { session.resume(); });
    }
    ~RestoreOnSignal() {
        termination::set_stop_hooks({}, {});
        termination::set_restore_terminal({});
    }
    RestoreOnSignal(const RestoreOnSignal&) = delete;
    RestoreOnSignal& operator=(const RestoreOnSignal&) = delete;
};

[[noreturn]] void end_on_panic(TerminalSession& session, std::thread& worker) {
    (void)session.restore();
    if (worker.joinable()) worker.detach();
    session.release_terminal();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(101);
}

int run(int argc, const char* const* argv) {
    Args args = parse_args(argc, argv);
    // First, so that a thread that cannot be started ends the process as a panic (status 101).
    install_fault_handlers();
    // Before any other thread starts, so that every thread leaves the signals to the one that
    // waits for them.
    termination::watch_signals();

    // Images held open by a run are counted against this limit.
    raise_open_file_limit();
    // A write to a closed pipe (a child that died, a closed terminal) is an error value, not
    // the end of the process.
    std::signal(SIGPIPE, SIG_IGN);
    http_global_init();
    set_panic_hook(PanicHook(panic_hook));

    std::string accept_language = accept_language_from_env();

    start_thread([lang = std::move(accept_language)]() mutable {
        thread_body([&] { telemetry_start(std::move(lang)); })();
    }).detach();

    auto [version_tx, version_rx] = unbounded_channel<bool>();
    start_thread([tx = std::move(version_tx)]() mutable {
        thread_body([&] { check_version(std::move(tx)); })();
    }).detach();

    TerminalSession session;
    RestoreOnSignal restore_on_signal(session);
    std::thread worker;
    std::atomic<bool> worker_done{false}; // outlives the try: a panic leaves the worker running
    try {
        bool no_terminal = false;
        auto fail = [&](const std::error_code& e) {
            (void)session.restore();
            session.release_terminal();
            if (no_terminal)
                print_error("vashtralen needs a terminal: standard input is not one and there is "
                            "no controlling terminal (" +
                            describe(e) + ")");
            else
                print_error(describe(e));
            return 1;
        };
        auto set_up = [&]() -> term::IoResult<> {
            std::lock_guard lock(session.mutex);
            auto tty = term::Tty::open();
            if (!tty) {
                no_terminal = true;
                return std::unexpected(tty.error());
            }
            session.tty = std::move(*tty);
            if (auto r = session.tty->enable_raw_mode(); !r) return r;
            session.raw = true;
            if (auto r = session.tty->enter_alternate_screen(); !r) return r;
            session.alternate = true;
            if (auto r = session.tty->enable_mouse_capture(); !r) return r;
            session.mouse = true;
            if (auto r = session.tty->flush(); !r) return r;
            auto terminal = term::Terminal::create(*session.tty);
            if (!terminal) return std::unexpected(terminal.error());
            session.terminal = std::move(*terminal);
            return {};
        };
        if (auto r = set_up(); !r) return fail(r.error());

        SharedState state = make_shared_state();
        if (auto r = session.terminal->clear(); !r) return fail(r.error());
        {
            auto guard = state->lock();
            const AppState& s = *guard;
            auto r = session.terminal->draw([&](term::Frame& f) { ui::draw(f, s); });
            if (!r) return fail(r.error());
        }

        auto [progress_tx, progress_rx] = unbounded_channel<ProgressEvent>();
        worker = start_thread(
            [args_copy = args, state, tx = std::move(progress_tx), &worker_done]() mutable {
                detector_thread(std::move(args_copy), std::move(state), std::move(tx));
                worker_done.store(true);
            });

        auto result =
            run_app(*session.terminal, state, std::move(progress_rx), std::move(version_rx));

        auto restored = session.restore();
        // Without the interface a long run would look hung.
        if (restored && !worker_done.load())
            print_line("vashtralen: the remaining files are still being processed; press Ctrl-C "
                       "to stop now.");
        // The processing thread finishes the remaining files even when the interface is gone.
        worker.join();
        session.release_terminal();

        std::vector<std::string> errors;
        if (!restored) errors.push_back(describe(restored.error()));
        if (!result) errors.push_back(describe(result.error()));
        {
            auto guard = state->lock();
            if (guard->run_error) errors.push_back(*guard->run_error);
        }
        for (const std::string& e : errors)
            print_error(e);
        return errors.empty() ? 0 : 1;
    } catch (const Panic&) {
        end_on_panic(session, worker);
    } catch (...) {
        end_on_panic(session, worker);
    }
}

} // namespace

int main(int argc, char** argv) {
    int status = run(argc, argv);
    std::fflush(stdout);
    std::fflush(stderr);
    // Detached threads (telemetry, version check) may still be in flight; they end with us.
    termination::exit_process(status);
}
