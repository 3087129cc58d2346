// Child processes over posix_spawn: arguments one by one, never a shell.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <sys/types.h>
#include <system_error>
#include <vector>

namespace vashtralen {

// An owned file descriptor, closed on destruction.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept;
    ~Fd() { close(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    void close() noexcept;
    // Gives up ownership: the caller closes the descriptor.
    int release() noexcept {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

    // Reads until `out` is full. Returns the bytes read: fewer than out.size() only at the end of
    // the input. An error of the read is the error value.
    std::expected<std::size_t, std::error_code> read_full(std::span<std::uint8_t> out) const;
    // Writes every byte, continuing short writes.
    std::expected<void, std::error_code> write_all(std::span<const std::uint8_t> data) const;
    // Reads to the end of the input.
    std::expected<std::string, std::error_code> read_to_end() const;

  private:
    int fd_ = -1;
};

enum class Stdio { Inherit, Null, Pipe };

struct SpawnOptions {
    Stdio in = Stdio::Inherit;
    Stdio out = Stdio::Inherit;
    Stdio err = Stdio::Inherit;
    // When set, an open descriptor the child gets as its descriptor 3 (for a file it is to write
    // that we have already opened).
    int fd3 = -1;
    // The child leads a process group of its own, so that it can be ended with whatever it
    // started.
    bool own_group = false;
};

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
    std::optional<int> code;
    std::optional<int> signal;
    bool success() const { return code && *code == 0; }
    std::string describe() const;
};

// A started child. Destroying it (or release()) closes its pipes and then reaps it, so no child
// is left behind as a zombie; a child that does not end once its pipes are closed is waited for.
class Child {
  public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    Child(Child&& o) noexcept;
    Child& operator=(Child&& o) noexcept;
    ~Child() { release(); }

    pid_t pid() const noexcept { return pid_; }
    // The pipe ends that were asked for; each can be taken out once.
    std::optional<Fd> take_stdin();
    std::optional<Fd> take_stdout();
    std::optional<Fd> take_stderr();

    // Waits for the child to end; closes none of the pipes still held here.
    std::expected<ExitStatus, std::error_code> wait();
    // Ends the child at once with SIGKILL, and all of its process group when it leads one.
    void kill() noexcept;
    struct Ended {
        ExitStatus status;
        bool stalled = false; // killed for making no progress
    };
    // Waits for the child to end; one that makes no progress for `stall_limit` is killed and
    // then waited for. Progress is a change of the value `progress` gives (polled); without it
    // the limit counts from the call.
    std::expected<Ended, std::error_code>
    wait_unless_stalled(std::chrono::milliseconds stall_limit,
                        const std::function<std::uint64_t()>& progress = {});
    // Closes the pipes still held, then waits for the child, ignoring the outcome.
    void release() noexcept;

  private:
    friend std::expected<Child, std::error_code>
    spawn(const std::filesystem::path&, const std::vector<std::string>&, const SpawnOptions&);
    pid_t pid_ = -1;
    bool own_group_ = false;
    std::optional<Fd> in_, out_, err_;
};

// Starts `program` with `args` (without argv[0]). A program name without a '/' is searched in
// PATH, skipping empty and relative entries. The child starts with SIGPIPE at its default action;
// our own pipe ends are close-on-exec, so no child holds another child's pipe open.
std::expected<Child, std::error_code> spawn(const std::filesystem::path& program,
                                            const std::vector<std::string>& args,
                                            const SpawnOptions& options);

// Where `name` would be found in PATH, as spawn searches it.
std::optional<std::filesystem::path> search_path(const std::string& name);

struct CapturedOutput {
    std::string out;
    ExitStatus status;
};

// Runs the program with its input at the null device, its standard output captured and its
// standard error discarded, and waits for it.
std::expected<CapturedOutput, std::error_code> run_captured(const std::filesystem::path& program,
                                                            const std::vector<std::string>& args);
// The same within a time limit: a program that has not ended by then is killed, together with
// what it started, and the error is std::errc::timed_out. When `fd3` is open, the program gets it
// as its descriptor 3.
std::expected<CapturedOutput, std::error_code> run_captured(const std::filesystem::path& program,
                                                            const std::vector<std::string>& args,
                                                            std::chrono::milliseconds limit,
                                                            int fd3 = -1);

// Makes a write to a pipe whose reader has gone an EPIPE error instead of a fatal signal.
void ignore_sigpipe();

} // namespace vashtralen
