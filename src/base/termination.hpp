// Ending the process on a terminating signal (SIGTERM, SIGHUP, SIGINT, SIGQUIT, and the other
// signals whose default is to end it: SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPWR) without
// leaving a mess: one thread takes the signals with sigwait, so the clean-up runs as ordinary code,
// never inside a signal handler. It restores the terminal, ends the child processes still running
// in the order they were started, removes the files that are only partly written, and exits with
// 128 + the signal number. The same thread takes the stop from the keyboard or `kill -TSTP` and
// the continue that follows, so that the terminal can be handed back and taken again.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <termios.h>

namespace vashtralen::termination {

[[noreturn]] void end_process(int signal);

// Ends the process with `status` (_exit), unless the clean-up for a signal is under way: that one
// ends it then, with its own status, so that an interrupted run never ends as a finished one.
[[noreturn]] void exit_process(int status);

// Blocks the terminating signals, SIGTSTP (unless it is ignored) and SIGCONT in the calling
// thread, and so in every thread it starts later, and starts the thread that waits for them (a
// panic when it cannot be started). Also installs the handlers that reset the terminal on a fatal
// fault or an abort (see below) before the end the signal would have had. Call it before any other
// thread exists.
void watch_signals();

// What to put back on the terminal when the process ends by a fault, an abort or exhausted
// memory, where no lock may be taken: `reset` is written to `out_fd`, then `saved` is set on
// `in_fd`, once. Kept until cleared; `reset` holds at most 127 bytes.
void set_fatal_terminal_reset(int in_fd, const struct termios& saved, int out_fd,
                              std::string_view reset);
void clear_fatal_terminal_reset();
// Does that reset, if one is set and has not run yet. Async-signal-safe.
void reset_terminal_after_fault() noexcept;

// The first step of the clean-up; an empty function removes it. Setting or clearing it waits
// while a clean-up that runs it is in progress.
void set_restore_terminal(std::function<void()> restore);

// What the signal thread runs around a stop: `before_stop` on SIGTSTP, before the process stops
// as the signal's default would stop it; `after_continue` when it runs again, and on every other
// SIGCONT (a stop by SIGSTOP or SIGTTOU goes unseen). Empty functions remove them. Setting or
// clearing them waits while one of them runs.
void set_stop_hooks(std::function<void()> before_stop, std::function<void()> after_continue);

// Child processes that a clean-up ends; spawn and Child::wait keep the list. `start` runs under
// the list's lock and returns the new child's id, or -1; so no child starts unseen while a
// clean-up is under way.
pid_t start_child(const std::function<pid_t()>& start);
// Reaps the ended child `pid` (waitpid) and forgets it in one step, so that the clean-up never
// signals a process id that has already been reused. Returns waitpid's result.
pid_t reap_child(pid_t pid, int* status);

// A file in the making: while this object lives, a clean-up removes the file named `name` in the
// folder `dir`.
class PartialFile {
  public:
    PartialFile() = default;
    PartialFile(int dir, std::string name);
    // Runs `create`, which makes a file in `dir` and returns its name (or nothing when it made
    // none), under the lock a clean-up takes: no clean-up can fall between the file's creation
    // and its registration.
    PartialFile(int dir, const std::function<std::optional<std::string>()>& create);
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;
    PartialFile(PartialFile&& o) noexcept;
    PartialFile& operator=(PartialFile&& o) noexcept;
    ~PartialFile() { forget(); }

    // The file is complete (or gone): a clean-up leaves it alone from now on.
    void forget() noexcept;

  private:
    friend void end_process(int signal);
    int dir_ = -1; // our own duplicate of the folder's descriptor
    std::string name_;
};

// The whole clean-up for `signal`, then _exit(128 + signal) (declared above): what the signal
// thread runs.

} // namespace vashtralen::termination
