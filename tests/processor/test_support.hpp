// Small fixtures for the processor tests: temporary folders, files, generated videos.
#pragma once

#include "base/process.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace vashtralen::test {

class TempDir {
  public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vashtralen-XXXXXX").native();
        char* made = ::mkdtemp(tmpl.data());
        if (!made) std::abort();
        path_ = made;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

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
    std::ofstream(p, std::ios::binary) << content;
}

// Runs ffmpeg quietly with the given arguments; true on success.
inline bool run_ffmpeg(std::vector<std::string> args) {
    std::vector<std::string> all = {"-hide_banner", "-loglevel", "error", "-y"};
    all.insert(all.end(), args.begin(), args.end());
    auto out = run_captured("ffmpeg", all);
    return out && out->status.success();
}

// A test-pattern video of `seconds` at `rate` frames per second.
inline bool make_video(const std::filesystem::path& out, int width, int height, int frames,
                       int rate = 25, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-f",
                                     "lavfi",
                                     "-i",
                                     "testsrc=size=" + std::to_string(width) + "x" +
                                         std::to_string(height) + ":rate=" + std::to_string(rate),
                                     "-frames:v",
                                     std::to_string(frames)};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(out.native());
    return run_ffmpeg(args);
}

} // namespace vashtralen::test
