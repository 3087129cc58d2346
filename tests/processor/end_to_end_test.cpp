// The real program with the real CPU network, in a tmux pane, over a small generated folder of
// images and a video: the verdicts on screen and the output tree must agree.
#include "base/process.hpp"
#include "processor/test_support.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>

using namespace vashtralen;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Makes one shell word of s. A single quote can't be escaped inside single quotes, so each one
// closes the word, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Drives a private tmux server. The process id in the socket name and the empty config keep it
// apart from a user's own server and settings; the destructor ends the server together with
// whatever still runs in the pane.
class Tmux {
  public:
    Tmux() : socket_("vsh-proc-e2e-" + std::to_string(::getpid())) {}
    ~Tmux() { (void)tmux({"kill-server"}); }
    std::string tmux(std::vector<std::string> args) {
        std::vector<std::string> all = {"-L", socket_, "-f", "/dev/null"};
        all.insert(all.end(), args.begin(), args.end());
        // A failed call gives an empty string, so a failed capture looks like a blank screen and
        // the polling loop simply tries again.
        auto r = run_captured("tmux", all);
        return r ? r->out : std::string();
    }
    void start(const std::string& cmd) {
        tmux({"new-session", "-d", "-s", "run", "-x", "110", "-y", "30", cmd});
    }
    std::string capture() { return tmux({"capture-pane", "-p", "-t", "run"}); }
    void keys(const std::string& k) { tmux({"send-keys", "-t", "run", k}); }

  private:
    std::string socket_;
};

// Returns the badge on the first line that holds both name and a badge, or "" if there is none.
// Name and badge must share a screen line, so the pane's width matters.
std::string badge_of(const std::string& screen, const std::string& name) {
    std::istringstream in(screen);
    for (std::string line; std::getline(in, line);) {
        if (line.find(name) == std::string::npos) continue;
        for (const char* b : {"NUDITY", "SAFE", "ERROR"})
            if (line.find(b) != std::string::npos) return b;
    }
    return "";
}

// Paths are relative to root, as in "small/in_a_1.png". The iterator throws if root does not
// exist; the test creates _output itself beforehand.
std::set<std::string> files_below(const fs::path& root) {
    std::set<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) out.insert(fs::relative(e.path(), root).native());
    return out;
}

} // namespace

TEST(ProgramEndToEnd, FolderOfImagesAndAVideo) {
    if (!search_path("tmux")) GTEST_SKIP() << "tmux is not installed";
    test::TempDir dir;
    const fs::path in = dir.path() / "in";
    fs::create_directories(in / "sub");
    ASSERT_TRUE(test::run_ffmpeg(
        {"-f", "lavfi", "-i", "testsrc=size=64x48", "-frames:v", "1", (in / "a.png").native()}));
    ASSERT_TRUE(test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240", "-frames:v", "1",
                                  (in / "sub" / "b.JPG").native()}));
    ASSERT_TRUE(test::make_video(in / "sub" / "v.mp4", 64, 48, 3));
    test::touch(in / "notes.txt", "not media");
    test::touch(in / "broken.png", "not a png");
    // This file and notes.txt must stay out of the total: a.png, b.JPG, broken.png and v.mp4 make
    // the four.
    test::touch(in / "_output" / "old.jpg", "left from before");

    Tmux t;
    const fs::path status = dir.path() / "status";
    // The shell writes the exit code once the program ends, then sleeps so that the pane does not
    // close with it.
    t.start(quote(VASHTRALEN_EXE) + " -i " + quote(in.native()) + " 2>" +
            quote((dir.path() / "err").native()) + "; echo $? > " + quote(status.native()) +
            "; exec sleep 600");
    // The real network takes seconds per picture; four files in all.
    std::string screen;
    const auto deadline = std::chrono::steady_clock::now() + 15min;
    while (std::chrono::steady_clock::now() < deadline) {
        screen = t.capture();
        // A full count is not enough: no row may still say CHECKING, because the badges are read
        // from this last capture.
        if (screen.find("100.0% (4 of 4 files)") != std::string::npos &&
            screen.find("CHECKING") == std::string::npos)
            break;
        std::this_thread::sleep_for(500ms);
    }
    ASSERT_NE(screen.find("100.0% (4 of 4 files)"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Device: CPU, ffmpeg "), std::string::npos) << screen;
    t.keys("q");
    for (int i = 0; i < 100 && !fs::exists(status); ++i)
        std::this_thread::sleep_for(100ms);
    std::ifstream st(status);
    // Stays -1 if the status file does not appear within about ten seconds, which fails the check
    // below.
    int code = -1;
    st >> code;
    EXPECT_EQ(code, 0);

    EXPECT_EQ(badge_of(screen, "broken.png"), "ERROR") << screen;
    const std::string a = badge_of(screen, "a.png"), b = badge_of(screen, "b.JPG"),
                      v = badge_of(screen, "v.mp4");
    // The network's verdict is not prescribed, only that there is one; the expected output tree is
    // derived from it.
    ASSERT_FALSE(a.empty() || b.empty() || v.empty()) << screen;

    // Each flagged image is copied once into its size class, numbered in the order of the copies;
    // the video's clip exists exactly when it was flagged.
    std::set<std::string> got = files_below(in / "_output");
    EXPECT_EQ(got.count("old.jpg"), 1u);
    got.erase("old.jpg");
    std::set<std::string> copies, clips;
    for (auto& f : got)
        (f.starts_with("videos/") ? clips : copies).insert(f);
    std::size_t flagged_images = (a == "NUDITY") + (b == "NUDITY");
    EXPECT_EQ(copies.size(), flagged_images);
    // Either number is accepted because the two images may be copied in either order. The folder's
    // name comes first, so in/a.png gives in_a_1 or in_a_2.
    const std::regex a_name(R"(small/in_a_[12]\.png)"), b_name(R"(small/sub_b_[12]\.JPG)");
    for (auto& c : copies)
        EXPECT_TRUE(std::regex_match(c, a_name) || std::regex_match(c, b_name)) << c;
    if (v == "NUDITY") {
        EXPECT_EQ(clips, (std::set<std::string>{"videos/v.mp4"}));
        // With -count_frames, ffprobe decodes the stream, so the number proves readable frames and
        // not just a header.
        auto probe =
            run_captured("ffprobe", {"-v", "error", "-count_frames", "-select_streams", "v:0",
                                     "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0",
                                     (in / "_output" / "videos" / "v.mp4").native()});
        ASSERT_TRUE(probe);
        EXPECT_GE(std::stoi(probe->out), 1);
    } else {
        EXPECT_TRUE(clips.empty());
    }
}
