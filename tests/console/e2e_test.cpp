// Runs the real program in a tmux pane: the screen appears, q ends it, the terminal is back in
// its normal mode and the exit status is right.
#include "loopback_server.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A wait that includes loading the network and a pass on the processor: minutes when the suite
// runs beside other heavy tests.
constexpr std::chrono::seconds kModelRun{400};

// What the program says when q leaves files to process.
const std::string kStillProcessing =
    "vashtralen: the remaining files are still being processed; press Ctrl-C to stop now.\n";

// Whether the standard error of a run that was quit is empty but for that line: the run may
// have finished before q or not.
bool quiet_but_for_the_notice(const std::string& err) {
    return err.empty() || err == kStillProcessing;
}

std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    ::pclose(p);
    return out;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class Tmux {
  public:
    explicit Tmux(const fs::path& dir, const std::string& tag = "")
        : socket_("vsh-e2e-" + tag + std::to_string(::getpid())) {
        (void)dir;
    }
    ~Tmux() { run(tmux() + " kill-server 2>/dev/null"); }
    std::string tmux() const { return "tmux -L " + socket_ + " -f /dev/null"; }
    void start(const std::string& shell_cmd) {
        run(tmux() + " new-session -d -s e2e -x 100 -y 32 " + quote(shell_cmd));
    }
    std::string capture() { return run(tmux() + " capture-pane -p -t e2e"); }
    std::string format(const std::string& f) {
        return run(tmux() + " display-message -p -t e2e " + quote(f));
    }
    void keys(const std::string& k) { run(tmux() + " send-keys -t e2e " + k); }
    static std::string quote(const std::string& s) {
        std::string q = "'";
        for (char c : s)
            q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return q + "'";
    }

  private:
    std::string socket_;
};

template <class F>
bool wait_for(F f, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return f();
}

// The program's web-service traffic goes to a proxy on this machine that refuses it, so the
// tests never resolve or reach an outside host.
std::string local_proxy_env(const LoopbackServer& proxy) {
    std::string url = proxy.base_url();
    return "env -u no_proxy -u NO_PROXY https_proxy=" + url + " HTTPS_PROXY=" + url +
           " http_proxy=" + url + " HTTP_PROXY=" + url + " ";
}

} // namespace

TEST(EndToEnd, InterfaceAppearsAndQRestoresTheTerminal) {
    if (run("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
    fs::path dir = fs::temp_directory_path() / ("vsh-e2e-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "in");
    LoopbackServer proxy(403, "");
    Tmux t(dir);
    std::string d = dir.string();
    // The pane's shell records the terminal mode before and after, and the exit status.
    t.start("cd " + Tmux::quote(d) + " && stty -g > before && " + local_proxy_env(proxy) +
            VASHTRALEN_BINARY +
            " -i in -o out 2> err; echo $? > status; stty -g > after; exec sleep 60");
    bool shown = wait_for(
        [&] {
            std::string s = t.capture();
            return s.find("V A S H T R A L E N") != std::string::npos &&
                   s.find("Input Directory") != std::string::npos &&
                   s.find("Processed files (0)") != std::string::npos;
        },
        20s);
    std::string screen = t.capture();
    ASSERT_TRUE(shown) << screen;
    EXPECT_NE(screen.find("v0.8.0"), std::string::npos);
    EXPECT_NE(screen.find("Output Directory"), std::string::npos);
    EXPECT_NE(screen.find("┌"), std::string::npos);
    EXPECT_EQ(t.format("#{alternate_on}"), "1\n");
    EXPECT_EQ(t.format("#{mouse_any_flag}"), "1\n");

    // A mouse click whose report holds a 'q' byte and an unknown key do not end the program.
    // The report goes as one literal, so that a busy machine cannot split off its ESC, which
    // would be a lone Esc key after the short wait.
    t.keys("-l " + Tmux::quote("\x1b[<0;113;5M"));
    t.keys("x");
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(fs::exists(dir / "status"));
    // q removes the interface at once, but the program ends only when the processing thread
    // has created the detector and finished the (empty) run.
    t.keys("q");
    ASSERT_TRUE(wait_for(
        [&] { return fs::exists(dir / "after") && fs::file_size(dir / "after") > 0; }, kModelRun));
    EXPECT_EQ(read_file(dir / "status"), "0\n") << read_file(dir / "err");
    EXPECT_TRUE(quiet_but_for_the_notice(read_file(dir / "err"))) << read_file(dir / "err");
    EXPECT_EQ(read_file(dir / "before"), read_file(dir / "after"));
    EXPECT_EQ(t.format("#{alternate_on}"), "0\n");
    EXPECT_EQ(t.format("#{mouse_any_flag}"), "0\n");
    EXPECT_EQ(t.format("#{cursor_flag}"), "1\n");
    // The start event and the version check went out (to the local proxy) and were refused.
    EXPECT_GE(proxy.requests().size(), 1u);
    fs::remove_all(dir);
}

TEST(EndToEnd, RunFailureIsReportedAfterQuit) {
    if (run("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
    fs::path dir = fs::temp_directory_path() / ("vsh-e2e-fail-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "in");
    LoopbackServer proxy(403, "");
    Tmux t(dir);
    std::string d = dir.string();
    // The output directory cannot be created under /proc; the run tries only once the detector
    // has been created.
    t.start("cd " + Tmux::quote(d) + " && " + local_proxy_env(proxy) + VASHTRALEN_BINARY +
            " -i in -o /proc/vsh-no-such/out 2> err; echo $? > status; exec sleep 60");
    bool shown =
        wait_for([&] { return t.capture().find("The run could not finish") != std::string::npos; },
                 kModelRun);
    ASSERT_TRUE(shown) << t.capture();
    t.keys("Escape"); // a lone Esc, told apart from a sequence by the short wait
    ASSERT_TRUE(
        wait_for([&] { return fs::exists(dir / "status") && fs::file_size(dir / "status") > 0; },
                 kModelRun));
    EXPECT_EQ(read_file(dir / "status"), "1\n");
    EXPECT_EQ(read_file(dir / "err").rfind("Error: The run could not finish: ", 0), 0u)
        << read_file(dir / "err");
    // The error names the folder it is about.
    EXPECT_NE(read_file(dir / "err").find(": /proc/vsh-no-such/out: "), std::string::npos)
        << read_file(dir / "err");
    fs::remove_all(dir);
}

// A terminating signal in the middle of a video: the terminal comes back as after q, the
// ffmpeg children end with the program, the clip being written is removed, and the status is
// 128 + the signal number.
TEST(EndToEnd, TerminatingSignalsRestoreTheTerminalAndLeaveNothing) {
    if (run("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
    if (run("command -v ffmpeg").empty()) GTEST_SKIP() << "ffmpeg is not installed";
    LoopbackServer proxy(403, "");
    struct Case {
        int signal;
        const char* name;
        fs::path dir;
        std::unique_ptr<Tmux> tmux;
        std::string children;
    } cases[] = {{SIGTERM, "TERM", {}, {}, {}},
                 {SIGHUP, "HUP", {}, {}, {}},
                 {SIGINT, "INT", {}, {}, {}},
                 {SIGQUIT, "QUIT", {}, {}, {}},
                 {SIGUSR1, "USR1", {}, {}, {}}};
    // All at once: each waits for the network to load.
    for (auto& c : cases) {
        c.dir = fs::temp_directory_path() /
                ("vsh-e2e-sig" + std::string(c.name) + "-" + std::to_string(::getpid()));
        fs::remove_all(c.dir);
        fs::create_directories(c.dir / "in");
        ASSERT_EQ(run("ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=size=64x48 "
                      "-frames:v 2000 " +
                      Tmux::quote((c.dir / "in" / "long.mp4").native()) + " && echo ok"),
                  "ok\n");
        c.tmux = std::make_unique<Tmux>(c.dir, c.name);
        c.tmux->start("cd " + Tmux::quote(c.dir.native()) + " && stty -g > before && " +
                      local_proxy_env(proxy) + "sh -c 'echo $$ > pid; exec " + VASHTRALEN_BINARY +
                      " -i in -o out' 2> err; echo $? > status; stty -g > after; exec sleep 60");
    }
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The video is under way: both ffmpeg children run and the clip file exists.
        bool busy = wait_for(
            [&] {
                if (!fs::exists(c.dir / "pid") ||
                    !fs::exists(c.dir / "out" / "videos" / "long.mp4"))
                    return false;
                c.children = run("pgrep -P " + read_file(c.dir / "pid"));
                return std::count(c.children.begin(), c.children.end(), '\n') == 2 &&
                       c.tmux->capture().find("CHECKING") != std::string::npos;
            },
            kModelRun);
        ASSERT_TRUE(busy) << c.tmux->capture();
        EXPECT_EQ(c.tmux->format("#{alternate_on}"), "1\n");
        run("kill -" + std::string(c.name) + " " + read_file(c.dir / "pid"));
    }
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(wait_for(
            [&] { return fs::exists(c.dir / "after") && fs::file_size(c.dir / "after") > 0; },
            30s));
        EXPECT_EQ(read_file(c.dir / "status"), std::to_string(128 + c.signal) + "\n");
        EXPECT_EQ(read_file(c.dir / "before"), read_file(c.dir / "after"));
        EXPECT_EQ(c.tmux->format("#{alternate_on}"), "0\n");
        EXPECT_EQ(c.tmux->format("#{mouse_any_flag}"), "0\n");
        EXPECT_EQ(c.tmux->format("#{cursor_flag}"), "1\n");
        EXPECT_TRUE(fs::is_empty(c.dir / "out" / "videos"));
        std::istringstream pids(c.children);
        for (pid_t pid; pids >> pid;)
            EXPECT_NE(::kill(pid, 0), 0) << "child " << pid << " is still there";
        c.tmux.reset();
        fs::remove_all(c.dir);
    }
}

namespace {

// The program with its input on a fresh pseudo-terminal and its output into a 4 KiB pipe that
// nobody reads, as a stalled remote session or a pager left open leaves it. `filled` bytes are
// in the pipe already, so that its writes stall at once or a little later.
struct StalledRun {
    int master = -1, out_read = -1;
    pid_t pid = -1;

    StalledRun(const fs::path& dir, const std::string& command, std::size_t filled) {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
        winsize ws{};
        ws.ws_col = 100;
        ws.ws_row = 32;
        ::ioctl(master, TIOCSWINSZ, &ws);
        const std::string slave = ::ptsname(master);
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        out_read = out[0];
        if (::fcntl(out[1], F_SETPIPE_SZ, 4096) != 4096 ||
            ::write(out[1], std::string(filled, '.').data(), filled) != ssize_t(filled))
            return;
        const std::string shell = "cd " + Tmux::quote(dir.native()) + " && exec " + command;
        pid = ::fork();
        if (pid == 0) {
            ::setsid();
            int in = ::open(slave.c_str(), O_RDWR);
            if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(out[1], 1) < 0) ::_exit(127);
            ::execl("/bin/sh", "sh", "-c", shell.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
    }
    ~StalledRun() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (master >= 0) ::close(master);
        if (out_read >= 0) ::close(out_read);
    }
    bool raw() const {
        termios mode{};
        return ::tcgetattr(master, &mode) == 0 && !(mode.c_lflag & ICANON);
    }
    // The exit status, or nothing when the process has not ended in time.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        int status = 0;
        bool ended = wait_for([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
        if (!ended) return std::nullopt;
        pid = -1;
        return status;
    }
};

} // namespace

// A terminating signal ends the program even while its output cannot go anywhere, whether that
// stalls the set-up of the terminal or a frame: no write may keep the clean-up waiting. The
// terminal's mode is put back.
TEST(EndToEnd, TerminatingSignalsEndTheProgramWhoseOutputIsStalled) {
    LoopbackServer proxy(403, "");
    struct Case {
        int signal;
        const char* name;
        std::size_t filled;
        fs::path dir;
        std::unique_ptr<StalledRun> run;
    } cases[] = {{SIGTERM, "TERM", 3500, {}, {}},
                 {SIGINT, "INT", 3500, {}, {}},
                 {SIGHUP, "HUP", 3500, {}, {}},
                 {SIGTERM, "TERM-at-set-up", 4096, {}, {}}};
    for (auto& c : cases) {
        c.dir = fs::temp_directory_path() /
                ("vsh-e2e-stall" + std::string(c.name) + "-" + std::to_string(::getpid()));
        fs::remove_all(c.dir);
        fs::create_directories(c.dir / "in");
        c.run = std::make_unique<StalledRun>(
            c.dir, local_proxy_env(proxy) + VASHTRALEN_BINARY + " -i in -o out 2> err", c.filled);
        ASSERT_GT(c.run->pid, 0);
    }
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Time to meet the full pipe once the interface has begun.
        ASSERT_TRUE(wait_for([&] { return c.run->raw(); }, 20s));
        std::this_thread::sleep_for(1s);
        ::kill(c.run->pid, c.signal);
    }
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto status = c.run->wait(20s);
        ASSERT_TRUE(status) << "the program did not end";
        ASSERT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), 128 + c.signal) << read_file(c.dir / "err");
        EXPECT_FALSE(c.run->raw());
        c.run.reset();
        fs::remove_all(c.dir);
    }
}

// q in the middle of a long video: the interface goes, one line says the run goes on, and
// Ctrl-C, which the restored terminal turns into SIGINT, ends it at once and leaves no clip.
TEST(EndToEnd, AfterQuitALineSaysTheRunGoesOnAndCtrlCEndsIt) {
    if (run("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
    if (run("command -v ffmpeg").empty()) GTEST_SKIP() << "ffmpeg is not installed";
    fs::path dir = fs::temp_directory_path() / ("vsh-e2e-quit-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "in");
    ASSERT_EQ(run("ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=size=64x48 "
                  "-frames:v 2000 " +
                  Tmux::quote((dir / "in" / "long.mp4").native()) + " && echo ok"),
              "ok\n");
    LoopbackServer proxy(403, "");
    Tmux t(dir, "quit");
    // Standard error goes to the pane, where the user would read it.
    t.start("cd " + Tmux::quote(dir.native()) + " && " + local_proxy_env(proxy) +
            VASHTRALEN_BINARY + " -i in -o out; echo $? > status; exec sleep 60");
    ASSERT_TRUE(
        wait_for([&] { return t.capture().find("CHECKING") != std::string::npos; }, kModelRun))
        << t.capture();
    t.keys("q");
    ASSERT_TRUE(wait_for(
        [&] { return t.capture().find(kStillProcessing.substr(0, 40)) != std::string::npos; }, 30s))
        << t.capture();
    const std::string screen = t.capture();
    EXPECT_NE(screen.find(kStillProcessing.substr(0, kStillProcessing.size() - 1)),
              std::string::npos)
        << screen;
    EXPECT_EQ(t.format("#{alternate_on}"), "0\n");
    EXPECT_FALSE(fs::exists(dir / "status")) << "the run goes on";
    t.keys("C-c");
    ASSERT_TRUE(wait_for(
        [&] { return fs::exists(dir / "status") && fs::file_size(dir / "status") > 0; }, 30s));
    EXPECT_EQ(read_file(dir / "status"), std::to_string(128 + SIGINT) + "\n");
    EXPECT_TRUE(fs::is_empty(dir / "out" / "videos"));
    fs::remove_all(dir);
}

// A stop hands the terminal back to the shell (the normal screen, the cursor, no mouse
// reports); continuing takes it again and paints the whole interface over what the shell wrote.
// A stop the program cannot see (SIGSTOP) is mended when it continues.
TEST(EndToEnd, AStopHandsTheTerminalBackAndContinuingPaintsItAgain) {
    if (run("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
    if (run("command -v bash").empty()) GTEST_SKIP() << "bash is not installed";
    fs::path dir = fs::temp_directory_path() / ("vsh-e2e-stop-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "in");
    LoopbackServer proxy(403, "");
    Tmux t(dir, "stop");
    // An interactive shell, for its job control.
    t.start("cd " + Tmux::quote(dir.native()) + " && exec bash --norc --noprofile -i");
    ASSERT_TRUE(wait_for(
        [&] {
            return t.capture().find("$") != std::string::npos ||
                   t.capture().find("#") != std::string::npos;
        },
        20s));
    // Alone on its line: the shell would run what follows it once the job stops.
    t.keys("-l " + Tmux::quote(local_proxy_env(proxy) + "sh -c 'echo $$ > pid; exec " +
                               VASHTRALEN_BINARY + " -i in -o out' 2> err"));
    t.keys("Enter");
    auto interface_shown = [&] {
        std::string s = t.capture();
        return s.find("V A S H T R A L E N") != std::string::npos &&
               s.find("Input Directory") != std::string::npos;
    };
    ASSERT_TRUE(wait_for(interface_shown, 20s)) << t.capture();
    const std::string pid = read_file(dir / "pid");
    auto stopped = [&] {
        std::string stat = read_file("/proc/" + pid.substr(0, pid.size() - 1) + "/stat");
        auto end = stat.rfind(')');
        return end != std::string::npos && stat.substr(end + 2, 1) == "T";
    };
    struct Case {
        const char* signal;
        bool handed_back; // whether the program saw the stop
    } cases[] = {{"TSTP", true}, {"STOP", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signal);
        run(std::string("kill -") + c.signal + " " + pid);
        ASSERT_TRUE(wait_for(stopped, 20s));
        ASSERT_TRUE(wait_for([&] { return t.capture().find("Stopped") != std::string::npos; }, 20s))
            << t.capture();
        if (c.handed_back) {
            EXPECT_EQ(t.format("#{alternate_on}"), "0\n");
            EXPECT_EQ(t.format("#{mouse_any_flag}"), "0\n");
            EXPECT_EQ(t.format("#{cursor_flag}"), "1\n");
        }
        t.keys("fg Enter");
        ASSERT_TRUE(wait_for(
            [&] {
                std::string s = t.capture();
                return !stopped() && interface_shown() && t.format("#{alternate_on}") == "1\n" &&
                       s.find("Stopped") == std::string::npos;
            },
            20s))
            << t.capture();
        EXPECT_EQ(t.format("#{mouse_any_flag}"), "1\n");
        EXPECT_EQ(t.format("#{cursor_flag}"), "0\n");
    }
    t.keys("q");
    ASSERT_TRUE(wait_for([&] { return t.format("#{alternate_on}") == "0\n"; }, 20s));
    // The status of the job that fg continued, once it has ended.
    t.keys("-l " + Tmux::quote("echo $? > status"));
    t.keys("Enter");
    ASSERT_TRUE(
        wait_for([&] { return fs::exists(dir / "status") && fs::file_size(dir / "status") > 0; },
                 kModelRun));
    EXPECT_EQ(read_file(dir / "status"), "0\n") << read_file(dir / "err");
    EXPECT_EQ(t.format("#{mouse_any_flag}"), "0\n");
    EXPECT_EQ(t.format("#{cursor_flag}"), "1\n");
    fs::remove_all(dir);
}

// An end without the clean-up (an abort, as exhausted memory ends the process) still puts the
// terminal's mode and screen back.
TEST(EndToEnd, AnAbortRestoresTheTerminal) {
    if (run("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
    fs::path dir = fs::temp_directory_path() / ("vsh-e2e-abrt-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "in");
    LoopbackServer proxy(403, "");
    Tmux t(dir, "abrt");
    t.start("cd " + Tmux::quote(dir.native()) + " && stty -g > before && " +
            local_proxy_env(proxy) + "sh -c 'echo $$ > pid; exec " + VASHTRALEN_BINARY +
            " -i in -o out' 2> err; echo $? > status; stty -g > after; exec sleep 60");
    ASSERT_TRUE(
        wait_for([&] { return t.capture().find("Input Directory") != std::string::npos; }, 20s))
        << t.capture();
    EXPECT_EQ(t.format("#{alternate_on}"), "1\n");
    run("kill -ABRT " + read_file(dir / "pid"));
    ASSERT_TRUE(wait_for(
        [&] { return fs::exists(dir / "after") && fs::file_size(dir / "after") > 0; }, 30s));
    EXPECT_EQ(read_file(dir / "status"), std::to_string(128 + SIGABRT) + "\n");
    EXPECT_EQ(read_file(dir / "before"), read_file(dir / "after"));
    EXPECT_EQ(t.format("#{alternate_on}"), "0\n");
    EXPECT_EQ(t.format("#{mouse_any_flag}"), "0\n");
    EXPECT_EQ(t.format("#{cursor_flag}"), "1\n");
    fs::remove_all(dir);
}

// A link planted where the program makes its clips folder is refused: the video's entry says
// so and nothing is written through it.
TEST(EndToEnd, PlantedLinkInTheOutputFolderIsNotFollowed) {
    if (run("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
    if (run("command -v ffmpeg").empty()) GTEST_SKIP() << "ffmpeg is not installed";
    fs::path dir = fs::temp_directory_path() / ("vsh-e2e-link-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "t" / "_output");
    fs::create_directories(dir / "victim");
    fs::create_directory_symlink(dir / "victim", dir / "t" / "_output" / "videos");
    ASSERT_EQ(run("ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=size=64x48 "
                  "-frames:v 5 " +
                  Tmux::quote((dir / "t" / "v.mp4").native()) + " && echo ok"),
              "ok\n");
    LoopbackServer proxy(403, "");
    Tmux t(dir, "link");
    t.start("cd " + Tmux::quote(dir.native()) + " && " + local_proxy_env(proxy) +
            VASHTRALEN_BINARY + " -i t 2> err; echo $? > status; exec sleep 60");
    bool done = wait_for(
        [&] { return t.capture().find("100.0% (1 of 1 files)") != std::string::npos; }, kModelRun);
    std::string screen = t.capture();
    ASSERT_TRUE(done) << screen;
    EXPECT_NE(screen.find("ERROR     t/v.mp4"), std::string::npos) << screen;
    t.keys("q");
    ASSERT_TRUE(wait_for(
        [&] { return fs::exists(dir / "status") && fs::file_size(dir / "status") > 0; }, 30s));
    EXPECT_EQ(read_file(dir / "status"), "0\n") << read_file(dir / "err");
    EXPECT_TRUE(fs::is_empty(dir / "victim"));
    fs::remove_all(dir);
}

TEST(EndToEnd, UsageErrorAndVersion) {
    EXPECT_EQ(run(std::string(VASHTRALEN_BINARY) + " --version"), "vashtralen 0.8.0\n");
    std::string status =
        run(std::string(VASHTRALEN_BINARY) + " --frame-padding x 2>/dev/null; echo $?");
    EXPECT_EQ(status, "2\n");
}

// Without a Vulkan loader (hidden by naming a file that is not there) the program starts and a
// pass runs on the processor.
TEST(EndToEnd, WithoutAVulkanLoaderTheProgramRunsOnTheProcessor) {
    const std::string hidden = "VASHTRALEN_VULKAN_LOADER=/nonexistent/libvulkan.so.1 ";
    EXPECT_EQ(run("env " + hidden + VASHTRALEN_BINARY + " --version"), "vashtralen 0.8.0\n");
    if (run("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
    if (run("command -v convert").empty()) GTEST_SKIP() << "imagemagick is not installed";
    fs::path dir = fs::temp_directory_path() / ("vsh-e2e-noloader-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "in");
    ASSERT_EQ(run("convert -size 96x64 gradient:white-gray " +
                  Tmux::quote((dir / "in" / "one.png").native()) + " && echo ok"),
              "ok\n");
    LoopbackServer proxy(403, "");
    Tmux t(dir, "noloader");
    t.start("cd " + Tmux::quote(dir.native()) + " && " + local_proxy_env(proxy) + hidden +
            VASHTRALEN_BINARY + " -i in -o out 2> err; echo $? > status; exec sleep 60");
    bool done = wait_for(
        [&] {
            std::string s = t.capture();
            return s.find("Device: CPU") != std::string::npos &&
                   s.find("Processed files (1)") != std::string::npos;
        },
        kModelRun);
    ASSERT_TRUE(done) << t.capture();
    // The entry is listed while its pass still runs; q ends the program after it.
    t.keys("q");
    ASSERT_TRUE(
        wait_for([&] { return fs::exists(dir / "status") && fs::file_size(dir / "status") > 0; },
                 kModelRun));
    EXPECT_EQ(read_file(dir / "status"), "0\n") << read_file(dir / "err");
    EXPECT_TRUE(quiet_but_for_the_notice(read_file(dir / "err"))) << read_file(dir / "err");
    fs::remove_all(dir);
}

TEST(EndToEnd, NoTerminalIsAnError) {
    LoopbackServer proxy(403, "");
    std::string out = run("setsid " + local_proxy_env(proxy) + VASHTRALEN_BINARY +
                          " -i /nonexistent </dev/null 2>&1; echo \"status=$?\"");
    EXPECT_EQ(out.rfind("Error: vashtralen needs a terminal", 0), 0u) << out;
    EXPECT_NE(out.find("\nstatus=1\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("\x1b"), std::string::npos) << "nothing of the interface was written";
}
