// Small fixtures for the processor tests: temporary folders, files, generated videos.
#pragma once

#include "base/process.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace vashtralen::test {

// Owns a fresh folder and removes it with all its contents at the end of the scope. Copying is
// disabled because two owners would both delete the same tree.
class TempDir {
  public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vashtralen-XXXXXX").native();
        // mkdtemp replaces the six X characters in place, so it needs the string's own writable
        // buffer. The folder is created with access for its owner only.
        char* made = ::mkdtemp(tmpl.data());
        if (!made) std::abort();
        path_ = made;
    }
    ~TempDir() {
        std::error_code ec;
        // The overload with an error code reports failure without throwing, which a destructor
        // must not do.
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Changes the working directory of the whole process for one scope. Declare it after the TempDir
// it enters, so that the process leaves the folder before it is removed.
class CurrentDir {
  public:
    explicit CurrentDir(const std::filesystem::path& to) : saved_(std::filesystem::current_path()) {
        std::filesystem::current_path(to);
    }
    ~CurrentDir() { std::filesystem::current_path(saved_); }

  private:
    std::filesystem::path saved_;
};

inline void touch(const std::filesystem::path& p, const std::string& content = "x") {
    std::filesystem::create_directories(p.parent_path());
    // The stream is a temporary, so the file is flushed and closed by the end of this statement.
    // An existing file is overwritten.
    std::ofstream(p, std::ios::binary) << content;
}

// Runs `body` in a child process that, as root, first drops to the unprivileged user nobody, since
// permissions do not bind the superuser. Returns the text the body returned, or why it or the
// child failed. The fixture must be reachable by that user.
inline std::expected<std::string, std::string>
run_unprivileged(const std::function<std::expected<std::string, std::string>()>& body) {
    constexpr uid_t kNobody = 65534;
    int fds[2];
    if (::pipe(fds) != 0) return std::unexpected(std::string("pipe failed"));
    const pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(std::string("fork failed"));
    if (pid == 0) {
        ::close(fds[0]);
        // A pipe may accept only part of the text, so the rest is sent in further rounds. Exit
        // code 3 marks a failed write.
        auto send = [&](const std::string& text) {
            for (std::size_t at = 0; at < text.size();) {
                const ssize_t n = ::write(fds[1], text.data() + at, text.size() - at);
                if (n <= 0) ::_exit(3);
                at += static_cast<std::size_t>(n);
            }
        };
        // The order matters: once the user id is dropped, the process may no longer change its
        // groups.
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
            send(std::string("cannot drop to uid ") + std::to_string(kNobody) + ": " +
                 std::strerror(errno));
            ::_exit(2);
        }
        auto out = body();
        // The child leaves through _exit, which runs no destructors, so its copies of the parent's
        // fixtures do not delete folders still in use.
        send(out ? *out : out.error());
        ::_exit(out ? 0 : 2);
    }
    ::close(fds[1]);
    std::string data;
    char buf[4096];
    ssize_t n;
    // Reading to the end comes before waiting: a child with more output than the pipe holds would
    // otherwise block while the parent waits for it. The end arrives only because the parent
    // closed its own writing end first.
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
        data.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return std::unexpected(std::string("waitpid failed"));
    // The number shown is the raw wait status, so exit code 2 appears as 512 on Linux. The data
    // then holds the reason the child sent.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::unexpected("child failed (status " + std::to_string(status) + "): " + data);
    return data;
}

// Runs ffmpeg quietly with the given arguments; true on success.
inline bool run_ffmpeg(std::vector<std::string> args) {
    // The -y option overwrites an existing output file, so ffmpeg does not stop to ask.
    std::vector<std::string> all = {"-hide_banner", "-loglevel", "error", "-y"};
    all.insert(all.end(), args.begin(), args.end());
    auto out = run_captured("ffmpeg", all);
    return out && out->status.success();
}

// A test-pattern video of `seconds` at `rate` frames per second.
inline bool make_video(const std::filesystem::path& out, int width, int height, int frames,
                       int rate = 25, std::vector<std::string> extra = {}) {
    // The length follows from the frame count: 50 frames at a rate of 25 make two seconds.
    std::vector<std::string> args = {"-f",
                                     "lavfi",
                                     "-i",
                                     "testsrc=size=" + std::to_string(width) + "x" +
                                         std::to_string(height) + ":rate=" + std::to_string(rate),
                                     "-frames:v",
                                     std::to_string(frames)};
    // Extra arguments go between the input and the output path, where ffmpeg reads them as options
    // for the output, such as a codec.
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(out.native());
    return run_ffmpeg(args);
}

} // namespace vashtralen::test
