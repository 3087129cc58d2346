#include "console/src/processor/driver.hpp"
#include "console/src/processor/video.hpp"
#include "console/src/utf8.hpp"
#include "processor/test_support.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace vashtralen;
using namespace vashtralen::processor;
namespace fs = std::filesystem;
using vashtralen::test::TempDir;
using vashtralen::test::touch;

namespace {

// Follows links, and gives 0 when the path cannot be read. Two failed lookups therefore compare
// equal, so a test that compares inodes has to check for a nonzero one as well.
ino_t inode(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Carries nothing but the model count, which create_detector copies in and model_count hands back
// to the driver.
struct FakeDetector {
    std::size_t models = 1;
};

// Ok comes first and so has the value 0: process_video looks scripts up with operator[], which
// makes an unlisted video an Ok one.
enum class VideoScript { Ok, Fail, Panic };

// Detection by file name; records what the driver asked for.
struct FakeServices {
    std::size_t models = 1;
    bool processor = false;                          // the detector runs on the processor
    std::size_t side_by_side = 1;                    // passes_at_once
    std::set<std::string> flagged;                   // file names
    std::map<std::string, std::string> image_errors; // file name -> error text
    // Width and height by file name. A name left out is prepared without a size, which is how a
    // test gets a picture of unknown size.
    std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> sizes;
    std::map<std::string, VideoScript> videos;
    // Set by run before the driver starts. While it is null, ffmpeg_version leaves out its check
    // of the state lock.
    SharedAppState* state = nullptr;

    float threshold = 0;
    std::optional<std::vector<std::uint64_t>> gpus;
    // Guards the image records and counters below, which passes and preparations on different
    // threads update. It is not recursive, so it must be free whenever a hook that locks it is
    // called.
    std::mutex mutex;
    std::map<std::string, std::uint64_t> image_index; // file name -> model index used
    std::map<std::string, int> image_threads;         // file name -> processor threads it had
    int running = 0, most_running = 0;                // passes at once
    std::vector<VideoJob> video_jobs;
    // Kept as a member because the destructor of a future from std::async waits for its task. As a
    // local it would hang ffmpeg_version if the driver held the state lock during that call; here
    // the failed wait is noted and the run can go on.
    std::future<void> lock_probe;
    bool lock_free_during_version = false;

    FakeDetector create_detector(float t, std::optional<std::vector<std::uint64_t>> g) {
        threshold = t;
        gpus = std::move(g);
        return FakeDetector{models};
    }
    std::size_t model_count(const FakeDetector& d) { return d.models; }
    bool shares_cores(const FakeDetector&) { return processor; }
    std::size_t passes_at_once(const FakeDetector&) { return side_by_side; }
    std::string device_name(const FakeDetector&) { return "CPU"; }
    // Runs after an image's "detection", which read its bytes through the open file.
    std::function<void(const fs::path&)> after_detection;
    std::map<std::string, std::string> seen_bytes;   // file name -> what detection read
    std::map<std::string, std::string> seen_by_path; // path as scanned -> what detection read
    std::map<std::string, std::string> sized_bytes;  // file name -> what image_size read
    std::vector<ino_t> video_output_folders;         // the inode each video was given

    // Reads through the descriptor the driver opened and not through the path, so a file swapped
    // under the same name is not seen. At most f.size bytes are read, which leaves out anything
    // appended since the open; a short read trims the string and a failed one gives an empty
    // string.
    static std::string read_open_file(const ImageFile& f) {
        std::string bytes(f.size, '\0');
        ssize_t n = ::pread(f.fd.get(), bytes.data(), bytes.size(), 0);
        bytes.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
        return bytes;
    }

    // Runs as an image's detection begins.
    std::function<void(const fs::path&)> on_detection;
    // Earlier images of a batch answer later, so that side by side they finish out of order.
    bool staggered = false;
    std::vector<std::string> prepared_order;          // file names, as prepare_image was called
    int preparing_ahead = 0, most_prepared_ahead = 0; // prepared and not yet in detection

    // What a preparation hands on to the pass. The size is empty when the test listed none for the
    // name.
    struct Prepared {
        fs::path path;
        std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
    };
    int prepare_ms = 0;                     // how long each preparation takes
    int preparing = 0, most_preparing = 0;  // preparations at once
    int prepared_beside_pass = 0;           // preparations that met a running pass
    std::set<std::thread::id> pass_threads; // threads the passes ran on
    std::expected<Prepared, std::string> prepare_image(const ImageFile& f) {
        // Records are kept both by file name and by full path, since files of the same name in
        // different folders overwrite each other in the maps keyed by name.
        const std::string name = f.path.filename().native();
        const std::string bytes = read_open_file(f);
        if (prepare_ms > 0) {
            {
                std::lock_guard lock(mutex);
                // The counter goes up before the sleep and down after it, so preparations that
                // overlap are seen together. A running pass is looked for at both ends; one
                // preparation can therefore count twice, and only a count of zero has an exact
                // meaning.
                most_preparing = std::max(most_preparing, ++preparing);
                if (running > 0) ++prepared_beside_pass;
            }
            // Sleeps without the mutex. Holding it would force the preparations into a row, and
            // most_preparing could not rise above 1.
            std::this_thread::sleep_for(std::chrono::milliseconds(prepare_ms));
            // This lock ends with the if block, before the same mutex is taken again for the
            // records below.
            std::lock_guard lock(mutex);
            --preparing;
            if (running > 0) ++prepared_beside_pass;
        }
        std::lock_guard lock(mutex);
        seen_bytes[name] = bytes;
        seen_by_path[f.path.native()] = bytes;
        sized_bytes[name] = bytes;
        prepared_order.push_back(name);
        // Counts this image as prepared and waiting until detect_image takes it, so the peak shows
        // how far the driver works ahead of its passes.
        most_prepared_ahead = std::max(most_prepared_ahead, ++preparing_ahead);
        auto s = sizes.find(name);
        return Prepared{f.path, s == sizes.end() ? std::nullopt : std::optional(s->second)};
    }
    std::expected<bool, std::string> detect_image(Prepared p, const FakeDetector&,
                                                  std::uint64_t index) {
        const std::string name = p.path.filename().native();
        {
            std::lock_guard lock(mutex);
            // From here the image no longer counts as waiting. This happens before the hooks, so
            // time spent in them is not charged to the driver's working ahead.
            --preparing_ahead;
        }
        // Both hooks run with the mutex free, because a hook may lock it to look at the records.
        // They also run before the pass is counted as running.
        if (on_detection) on_detection(p.path);
        if (after_detection) after_detection(p.path);
        {
            std::lock_guard lock(mutex);
            image_index[name] = index;
            // Asked on the thread that runs the pass, while the pass runs, so it shows the limit
            // the driver has set for this pass.
            image_threads[name] = vashtralen::processor_threads();
            pass_threads.insert(std::this_thread::get_id());
            most_running = std::max(most_running, ++running);
        }
        // Long enough for the pool's other workers to pick up their images meanwhile.
        int ms = processor ? 50 : 0;
        // Takes the character before a four-character extension as a digit: img0.png waits 5 + 10
        // * 9 = 95 ms and img8.png 15 ms. File names need at least five characters; other
        // characters just give some other wait.
        if (staggered) ms = 5 + 10 * (9 - (name[name.size() - 5] - '0') % 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        {
            std::lock_guard lock(mutex);
            --running;
        }
        // An error is reported after the pass has been counted and timed like any other, and it
        // takes precedence over a flag set for the same name.
        if (auto e = image_errors.find(name); e != image_errors.end())
            return std::unexpected(e->second);
        return flagged.count(name) != 0;
    }
    std::function<void()> on_version; // runs after the scan, before any image is opened
    std::string ffmpeg_version() {
        if (on_version) on_version();
        if (state) {
            // Another thread must be able to take the state lock while ffmpeg runs.
            lock_probe = std::async(std::launch::async, [s = state] { (void)s->lock(); });
            lock_free_during_version =
                lock_probe.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        }
        return "5.1-test";
    }
    std::expected<void, std::string> process_video(const FakeDetector&, const VideoJob& job,
                                                   Sender<ProgressEvent>& progress) {
        video_jobs.push_back(job);
        struct stat st {};
        // Notes the inode of the folder the driver holds open, or 0 if it passed none. A test can
        // then tell whether the clip's folder is the same one the copies go into.
        video_output_folders.push_back(
            job.output_dir && ::fstat(job.output_dir->get(), &st) == 0 ? st.st_ino : 0);
        // The Ok script sends a start and a finish, Fail returns an error whose reason is empty
        // after the colon, and Panic leaves through the panic machinery instead of returning an
        // error.
        switch (videos[job.video.filename().native()]) {
        case VideoScript::Ok:
            progress.send(ProgressEvent::VideoStarted{3, job.video.native()});
            progress.send(ProgressEvent::VideoFinished{});
            return {};
        case VideoScript::Fail:
            return std::unexpected("Failed to parse resolution: ");
        case VideoScript::Panic:
            panic("decoder blew up");
        }
        return {};
    }
};

// Events as short words, for comparing orders.
std::string word(const ProgressEvent& e) {
    // Only Status keeps its text. File names are dropped, because the listing order is up to the
    // file system and the expected sequences must not depend on it; run collects the names
    // separately.
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, ProgressEvent::Status>) return "S:" + v.text;
            if constexpr (std::is_same_v<T, ProgressEvent::Checking>) return "C";
            if constexpr (std::is_same_v<T, ProgressEvent::FileDone>) return "D";
            if constexpr (std::is_same_v<T, ProgressEvent::Finished>) return "END";
            if constexpr (std::is_same_v<T, ProgressEvent::VideoStarted>) return "VS";
            if constexpr (std::is_same_v<T, ProgressEvent::VideoFrame>) return "VF";
            if constexpr (std::is_same_v<T, ProgressEvent::VideoFinished>) return "VE";
            return "?";
        },
        e.value);
}

// What a finished run leaves behind: its result, the event words in sending order, and the names
// from the Checking events in that same order.
struct Run {
    std::expected<void, RunError> result;
    std::vector<std::string> events;
    std::vector<std::string> checking_names;
};

Run run(FakeServices& services, const Args& args, SharedAppState& state) {
    // Nothing is received until run_with has returned, so the channel must be unbounded: with a
    // limited one the driver could block on a send with nobody reading.
    auto [tx, rx] = unbounded_channel<ProgressEvent>();
    services.state = &state;
    Run r{run_with(services, args, state, std::move(tx)), {}, {}};
    // Takes events until none is left. By then the run is over, so an empty queue means the end
    // and not a pause.
    while (auto e = rx.try_recv()) {
        r.events.push_back(word(*e));
        if (auto c = std::get_if<ProgressEvent::Checking>(&e->value))
            r.checking_names.push_back(c->name);
    }
    return r;
}

std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    // Splits at white space, so runs of spaces and a trailing one, as in event lists built in a
    // loop, give no empty words.
    std::istringstream in(s);
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

std::set<std::string> tree(const fs::path& root) {
    // Lists regular files only, as paths relative to the root, so an empty folder does not show
    // and needs a check of its own. A root that does not exist gives an empty set, not an
    // exception.
    std::set<std::string> out;
    if (!fs::exists(root)) return out;
    for (auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) out.insert(fs::relative(e.path(), root).native());
    return out;
}

std::string file_text(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), {});
}

// The two status lines that open a run. A run that fails over its folders sends these and nothing
// more, so tests compare its events with this list alone.
const std::vector<std::string> kStart = {"S:Initializing detector...", "S:Scanning files..."};

std::vector<std::string> with_start(const std::string& rest) {
    // The opening lines contain spaces and would be torn apart by split, so they are put in front
    // as whole words.
    auto v = kStart;
    for (auto& w : split(rest))
        v.push_back(w);
    return v;
}

} // namespace

TEST(Driver, NoMediaFound) {
    TempDir dir;
    touch(dir.path() / "notes.txt");
    SharedAppState state;
    FakeServices services;
    Args args;
    args.input_dir = dir.path().native();
    // The same index twice shows that the list reaches the detector as given, without being sorted
    // or made unique.
    args.gpus = std::vector<std::uint64_t>{0, 0};
    auto r = run(services, args, state);
    ASSERT_TRUE(r.result);
    // With no pictures or videos the run still ends properly: the end event is sent, the output
    // folder exists and the state is marked done.
    EXPECT_EQ(r.events, with_start("END"));
    EXPECT_EQ(services.threshold, 0.75f);
    EXPECT_EQ(services.gpus, args.gpus);
    EXPECT_TRUE(services.lock_free_during_version);
    auto s = state.lock();
    EXPECT_EQ(s->input_path, fs::canonical(dir.path()).native());
    EXPECT_EQ(s->output_path, (fs::canonical(dir.path()) / "_output").native());
    EXPECT_TRUE(fs::is_directory(dir.path() / "_output"));
    EXPECT_EQ(s->device_name, "CPU");
    // The count comes from the detector's models, 1 here, although two indices were asked for.
    EXPECT_EQ(s->device_count, 1u);
    EXPECT_EQ(s->ffmpeg_version, "5.1-test");
    EXPECT_EQ(s->total_files, 0u);
    EXPECT_TRUE(s->done);
}

TEST(Driver, OutputFolderThatCannotBeMadeEndsTheRunQuietly) {
    TempDir dir;
    touch(dir.path() / "a.jpg");
    touch(dir.path() / "blocker");
    SharedAppState state;
    FakeServices services;
    Args args;
    args.input_dir = dir.path().native();
    // The parent of the wanted folder is a plain file, so creating the folder has to fail,
    // whatever rights the process has.
    args.output_dir = (dir.path() / "blocker" / "out").native();
    auto r = run(services, args, state);
    ASSERT_FALSE(r.result);
    // No end event follows, and the state keeps its initial values: the paths, the file count and
    // the done mark must not be set by a run that never got its folders.
    EXPECT_EQ(r.events, kStart);
    auto s = state.lock();
    EXPECT_EQ(s->total_files, 0u);
    EXPECT_FALSE(s->done);
    EXPECT_TRUE(s->input_path.empty());
}

TEST(Driver, MissingInputFolderFailsTheRunAndIsNotCreated) {
    TempDir dir;
    touch(dir.path() / "file.jpg");
    fs::create_directories(dir.path() / "in");
    // Makes the temporary folder the current one. If an empty name were taken as the current
    // folder, the run would write here, where the checks below see it.
    test::CurrentDir cd(dir.path());
    struct Case {
        std::string input;
        std::optional<std::string> output;
    } cases[] = {
        {(dir.path() / "new").native(), (dir.path() / "out").native()},
        {"", (dir.path() / "out").native()},
        {"", std::nullopt},
        // An empty output name would be the current folder.
        {(dir.path() / "in").native(), ""},
        // A file as input needs an output folder of its own.
        {(dir.path() / "file.jpg").native(), std::nullopt},
    };
    for (const auto& c : cases) {
        SharedAppState state;
        FakeServices services;
        Args args;
        args.input_dir = c.input;
        args.output_dir = c.output;
        auto r = run(services, args, state);
        ASSERT_FALSE(r.result) << c.input;
        EXPECT_EQ(r.events, kStart);
        // The listing shows files only, so the folders a run might have made are checked one by
        // one after it.
        EXPECT_EQ(tree(dir.path()), std::set<std::string>{"file.jpg"}) << c.input;
        EXPECT_FALSE(fs::exists(dir.path() / "new"));
        EXPECT_FALSE(fs::exists(dir.path() / "out"));
        EXPECT_FALSE(fs::exists(dir.path() / "_output"));
        EXPECT_FALSE(state.lock()->done);
        if (c.input.ends_with(".jpg")) {
            // The message has to name the option that would help, since a file has no folder
            // inside it to hold a default output.
            EXPECT_NE(r.result.error().message().find("-o"), std::string::npos);
        }
    }
}

// As root permissions do not bind, so each run is made by the unprivileged user in a child.
TEST(Driver, FoldersThatCannotBeReadAreEntriesAndAnUnreadableInputFailsTheRun) {
    TempDir dir;
    const fs::path in = dir.path() / "in", shut = dir.path() / "shut";
    touch(in / "a.jpg");
    touch(in / "closed" / "b.jpg");
    touch(in / "closed" / "c.jpg");
    touch(in / "z" / "d.jpg");
    touch(shut / "e.jpg");
    const auto open_to_all = fs::perms::all;
    // The child has to pass through these folders and create its output below them, so they are
    // opened to every user before single rights are taken away.
    for (const fs::path& p : {dir.path(), in, in / "z", dir.path() / "shut"})
        fs::permissions(p, open_to_all);
    fs::permissions(in / "closed", fs::perms::none);
    // Listed by no one, yet entered and written by anyone.
    fs::permissions(shut, fs::perms::all & ~(fs::perms::owner_read | fs::perms::group_read |
                                             fs::perms::others_read));
    // In the first case the closed folder gets an entry with its error, yet is not counted as a
    // file: a.jpg and d.jpg make 2 of 2, with three entries listed.
    struct Case {
        fs::path input;
        std::optional<fs::path> output;
        std::string report;
    } cases[] = {
        {in, dir.path() / "out",
         "2 of 2 files\n" + (in / "a.jpg").native() + ": not flagged\n" + (in / "closed").native() +
             ": Failed to read folder: Permission denied\n" + (in / "z" / "d.jpg").native() +
             ": not flagged\n"},
        {shut, std::nullopt, "run error: " + shut.native() + ": Permission denied"},
        {shut, dir.path() / "out2", "run error: " + shut.native() + ": Permission denied"},
    };
    for (const auto& c : cases) {
        // The result travels back as text, since objects filled in the child process do not reach
        // the parent. The checks then run in the parent, where GoogleTest can count them.
        auto report = test::run_unprivileged([&]() -> std::expected<std::string, std::string> {
            SharedAppState state;
            FakeServices services;
            Args args;
            args.input_dir = c.input.native();
            if (c.output) args.output_dir = c.output->native();
            auto r = run(services, args, state);
            if (!r.result) return "run error: " + r.result.error().message();
            auto s = state.lock();
            std::set<std::string> entries; // the listing order is the file system's
            for (const auto& e : s->processed)
                entries.insert(e.name + ": " + (e.is_error() ? *e.error_text() : "not flagged"));
            std::string text = std::to_string(s->processed_files) + " of " +
                               std::to_string(s->total_files) + " files\n";
            for (const auto& e : entries)
                text += e + "\n";
            return text;
        });
        ASSERT_TRUE(report) << report.error();
        EXPECT_EQ(*report, c.report);
    }
    // A run that cannot read its input makes no output folder.
    EXPECT_FALSE(fs::exists(shut / "_output"));
    EXPECT_FALSE(fs::exists(dir.path() / "out2"));
    // Gives the owner access again, without which a user other than root could not list or delete
    // what is inside.
    fs::permissions(in / "closed", fs::perms::owner_all);
}

TEST(Driver, InputThatIsAFileIsScannedAlone) {
    TempDir dir;
    touch(dir.path() / "photo.jpg", "p");
    touch(dir.path() / "other.jpg");
    SharedAppState state;
    FakeServices services;
    services.flagged = {"photo.jpg"};
    Args args;
    // The neighbour other.jpg must stay out: a file as input stands for itself and not for its
    // folder. The output folder is named because a file input has no default one.
    args.input_dir = (dir.path() / "photo.jpg").native();
    args.output_dir = (dir.path() / "out").native();
    ASSERT_TRUE(run(services, args, state).result);
    EXPECT_EQ(state.lock()->total_files, 1u);
    EXPECT_EQ(tree(dir.path() / "out").size(), 1u);
}

TEST(Driver, OnlyVideos) {
    TempDir dir;
    touch(dir.path() / "a.mp4");
    SharedAppState state;
    FakeServices services;
    services.videos = {{"a.mp4", VideoScript::Ok}};
    Args args;
    args.input_dir = dir.path().native();
    // An unusual value, so that finding 7 in the job shows it was passed on from the arguments.
    args.frame_padding = 7;
    auto r = run(services, args, state);
    ASSERT_TRUE(r.result);
    EXPECT_EQ(r.events, with_start("C VS VE D END"));
    ASSERT_EQ(services.video_jobs.size(), 1u);
    EXPECT_EQ(services.video_jobs[0].frame_padding, 7u);
    EXPECT_FALSE(services.video_jobs[0].share_cores);
    EXPECT_EQ(services.video_jobs[0].batch_size, 1u);
    // The clip goes into the folder the run opened for the copies.
    ASSERT_EQ(services.video_output_folders.size(), 1u);
    // Excludes the 0 that stands for a missing or unreadable folder; otherwise two failures would
    // satisfy the comparison that follows.
    EXPECT_NE(services.video_output_folders[0], 0u);
    EXPECT_EQ(services.video_output_folders[0], inode(dir.path() / "_output"));
    auto s = state.lock();
    EXPECT_EQ(s->processed_files, 1u);
    EXPECT_TRUE(s->processed.empty()); // its entry comes from VideoFinished
    EXPECT_TRUE(s->done);
}

TEST(Driver, FailedAndPanickedVideosGetErrorEntriesAndTheRunGoesOn) {
    TempDir dir;
    touch(dir.path() / "bad.mkv");
    SharedAppState state;
    FakeServices services;
    services.videos = {{"bad.mkv", VideoScript::Fail}};
    Args args;
    args.input_dir = dir.path().native();
    touch(dir.path() / "sub" / "boom.avi");
    // Holds the hook that was installed before, despite its name. The silent one is in force only
    // during the run, so the planned panic prints nothing and later tests get the usual hook back.
    auto silent = take_panic_hook();
    set_panic_hook(silent_panic_hook());
    services.videos["boom.avi"] = VideoScript::Panic;
    auto r = run(services, args, state);
    set_panic_hook(std::move(silent));
    ASSERT_TRUE(r.result);
    // Each failed video still gets its Checking and FileDone, without start and finish events
    // between them, and the run reaches its end event.
    EXPECT_EQ(r.events, with_start("C D C D END"));
    auto s = state.lock();
    ASSERT_EQ(s->processed.size(), 2u);
    std::set<std::string> errors;
    // Reads the error alternative of the outcome, which throws if an entry holds something else,
    // so a wrongly successful entry cannot slip through. A set is used because the listing order
    // is open.
    for (auto& e : s->processed)
        errors.insert(std::get<1>(e.outcome));
    EXPECT_EQ(errors,
              (std::set<std::string>{"Video processing failed: Failed to parse resolution: ",
                                     "Video processing panicked"}));
    EXPECT_EQ(s->processed_files, 2u);
}

TEST(Driver, BatchesModelsAndEventOrder) {
    // All Checking events of a batch come before its FileDone events, and the model index restarts
    // with each batch. For 2 models, batch 5 and 7 images the batches hold 5 and 2, so the indices
    // are 0 1 0 1 0, then 0 1. Without a batch size, the number of models is the batch size.
    struct Case {
        std::size_t models;
        std::optional<std::uint64_t> batch;
        std::size_t images;
        std::string events;
        std::vector<std::uint64_t> indices; // by image number
    } cases[] = {
        {1, std::nullopt, 3, "C D C D C D", {0, 0, 0}},
        {2, std::nullopt, 3, "C C D D C D", {0, 1, 0}},
        {2, 5, 7, "C C C C C D D D D D C C D D", {0, 1, 0, 1, 0, 0, 1}},
        {1, 5, 3, "C C C D D D", {0, 0, 0}},
        {1, 2, 3, "C C D D C D", {0, 0, 0}},
        {2, 1, 2, "C D C D", {0, 0}},
        {2, 100, 3, "C C C D D D", {0, 1, 0}},
        {1, std::nullopt, 9, "C D C D C D C D C D C D C D C D C D", {0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // One folder per image keeps the walk order irrelevant: the driver keeps scan order,
        // and each image is named by its position in that order afterwards.
        for (std::size_t i = 0; i < c.images; ++i)
            touch(dir.path() / ("img" + std::to_string(i) + ".png"));
        SharedAppState state;
        FakeServices services;
        services.models = c.models;
        // The first images of a batch take longest, so passes running side by side finish in the
        // wrong order and the driver has to restore scan order in its reports.
        services.staggered = true;
        Args args;
        args.input_dir = dir.path().native();
        args.batch_size = c.batch;
        auto r = run(services, args, state);
        ASSERT_TRUE(r.result);
        EXPECT_EQ(r.events, with_start(c.events + " END")) << c.models << " models";
        // Prepared and not yet taken, and taken by a pass that has not begun: one in turn, up to
        // the batch side by side.
        const std::uint64_t batch = c.batch.value_or(c.models);
        // Side by side needs both a batch of two or more and two or more models; otherwise one
        // pass runs at a time. With 2 models and batch 5, five waiting images are allowed on top
        // of the limit for working ahead.
        const std::size_t passes = batch < 2 || c.models < 2 ? 1 : static_cast<std::size_t>(batch);
        EXPECT_LE(services.most_prepared_ahead,
                  static_cast<int>(image_flow_limits(batch, false).ahead + passes));
        ASSERT_EQ(r.checking_names.size(), c.images);
        for (std::size_t i = 0; i < c.images; ++i) {
            // The listing order is not known beforehand, so the i-th image is whichever one the
            // i-th Checking event named.
            std::string name = fs::path(r.checking_names[i]).filename().native();
            EXPECT_EQ(services.image_index[name], c.indices[i]) << name;
        }
        auto s = state.lock();
        EXPECT_EQ(s->total_files, c.images);
        EXPECT_EQ(s->processed_files, c.images);
        ASSERT_EQ(s->processed.size(), c.images);
        // Entries come in scan order, named like their Checking events.
        for (std::size_t i = 0; i < c.images; ++i)
            EXPECT_EQ(s->processed[i].name, r.checking_names[i]);
    }
}

TEST(Driver, OnTheProcessorABatchRunsSideBySideOnSharesOfTheCores) {
    // Read before any run as the measure for a full share. The expected share is a whole-number
    // division with a floor of 1: with 8 threads, a batch of 4 leaves 2 for each pass, and on a
    // single core it stays 1.
    const int all = vashtralen::processor_threads();
    struct Case {
        std::optional<std::uint64_t> batch;
        std::string events;
        int threads; // each pass's processor threads
    } cases[] = {
        {std::nullopt, "C D C D C D C D", all},
        {1, "C D C D C D C D", all},
        {2, "C C D D C C D D", std::max(1, all / 2)},
        {4, "C C C C D D D D", std::max(1, all / 4)},
    };
    for (const auto& c : cases) {
        TempDir dir;
        for (int i = 0; i < 4; ++i)
            touch(dir.path() / ("img" + std::to_string(i) + ".png"));
        SharedAppState state;
        FakeServices services;
        services.processor = true;
        Args args;
        args.input_dir = dir.path().native();
        args.batch_size = c.batch;
        auto r = run(services, args, state);
        ASSERT_TRUE(r.result);
        EXPECT_EQ(r.events, with_start(c.events + " END"));
        for (const auto& [name, threads] : services.image_threads) {
            EXPECT_EQ(threads, c.threads) << name;
            // There is one model, so all passes of a batch use index 0, unlike a batch spread over
            // several models.
            EXPECT_EQ(services.image_index[name], 0u) << name;
        }
        // On a single core the share equals the full count and nothing is asserted. Elsewhere the
        // 50 ms passes overlap long enough for two to be seen running at once.
        if (c.threads < all) {
            EXPECT_GE(services.most_running, 2);
        }
        // The limit ends with its pass.
        EXPECT_EQ(vashtralen::processor_threads(), all);
    }
    // Videos are told to share the cores the same way.
    TempDir dir;
    touch(dir.path() / "clip.mp4");
    SharedAppState state;
    FakeServices services;
    services.processor = true;
    Args args;
    args.input_dir = dir.path().native();
    ASSERT_TRUE(run(services, args, state).result);
    ASSERT_EQ(services.video_jobs.size(), 1u);
    // The video half of the same rule: the job carries the detector's answer to shares_cores,
    // which the earlier video test saw as false.
    EXPECT_TRUE(services.video_jobs[0].share_cores);
}

TEST(Driver, ImagesBeforeVideosAndErrorsRecorded) {
    TempDir dir;
    touch(dir.path() / "v.mp4");
    touch(dir.path() / "a.jpg");
    touch(dir.path() / "broken.png");
    SharedAppState state;
    FakeServices services;
    services.image_errors = {{"broken.png", "Failed to open image: bad data"}};
    services.videos = {{"v.mp4", VideoScript::Ok}};
    Args args;
    args.input_dir = dir.path().native();
    auto r = run(services, args, state);
    ASSERT_TRUE(r.result);
    // The two images may come in either order, so the words stay the same; what is fixed is that
    // both are done before the video's Checking.
    EXPECT_EQ(r.events, with_start("C D C D C VS VE D END"));
    EXPECT_EQ(fs::path(r.checking_names.back()).filename(), "v.mp4");
    auto s = state.lock();
    // Three files but two entries: the driver adds none for a video that went well.
    ASSERT_EQ(s->processed.size(), 2u);
    for (auto& e : s->processed) {
        // The error text must arrive exactly as detection gave it, without a prefix added by the
        // driver.
        if (fs::path(e.name).filename() == "broken.png")
            EXPECT_EQ(std::get<1>(e.outcome), "Failed to open image: bad data");
        else
            EXPECT_FALSE(e.flagged());
    }
}

// Names that differ only in bytes that are not UTF-8 are different files: each is judged and
// copied from its own bytes, and only what is shown is made text.
TEST(Driver, NamesThatAreNotUtf8AreOpenedByTheirBytes) {
    const std::vector<std::string> names = {
        "caf\xe9.jpg",         // Latin-1 e acute
        "caf\xe8.jpg",         // Latin-1 e grave
        "caf\xef\xbf\xbd.jpg", // what both look like as text
        "dir\xe9/a.png",       // in a folder whose name is not UTF-8
        "dir\xef\xbf\xbd/a.png",
    };
    TempDir dir;
    const fs::path in = dir.path() / "in", out = dir.path() / "out";
    std::set<std::string> contents;
    for (const auto& name : names) {
        // The content repeats the name byte for byte, so each file is recognisable by what it
        // holds even where two names look alike as text.
        touch(in / name, "bytes of " + name);
        contents.insert("bytes of " + name);
    }
    SharedAppState state;
    FakeServices services;
    // Flags go by file name, and a.png lies in two folders, so one entry here stands for two
    // pictures and all five are flagged.
    services.flagged = {"caf\xe9.jpg", "caf\xe8.jpg", "caf\xef\xbf\xbd.jpg", "a.png"};
    Args args;
    args.input_dir = in.native();
    args.output_dir = out.native();
    ASSERT_TRUE(run(services, args, state).result);
    for (const auto& name : names)
        EXPECT_EQ(services.seen_by_path[(in / name).native()], "bytes of " + name) << name;
    // Compares contents and not names, as the names of the copies are made text and may coincide.
    // A lost picture or one copied twice in place of another would leave a content missing.
    std::set<std::string> copied;
    for (const auto& copy : tree(out))
        copied.insert(file_text(out / copy));
    EXPECT_EQ(copied, contents);
    auto s = state.lock();
    ASSERT_EQ(s->processed.size(), names.size());
    for (const auto& e : s->processed) {
        EXPECT_TRUE(e.flagged()) << e.name;
        // The entries are what is shown to the user, so they must be valid text although the files
        // were opened by their raw names.
        EXPECT_TRUE(is_valid_utf8(e.name)) << e.name;
    }
}

TEST(Driver, SizeClassesCopyNamesAndNumbering) {
    TempDir dir;
    const fs::path in = dir.path() / "in";
    touch(in / "beach.jpg", "top");
    touch(in / "holiday" / "image.JPG", "upper");
    touch(in / "holiday" / "w.png", "w");
    touch(in / "x" / "big.png", "big");
    touch(in / "x" / "mid.png", "mid");
    touch(in / "x" / "unknown size.gif", "u");
    touch(in / "x" / "clean.png", "c");
    touch(in / "a:b" / "c?d.webp", "q");
    // In turn, and side by side with earlier images of a batch answering later.
    for (const bool side_by_side : {false, true}) {
        SCOPED_TRACE(side_by_side ? "side by side" : "in turn");
        std::error_code ec;
        // Clears the copies of the first round, which would otherwise take names and add files to
        // the tree compared below.
        fs::remove_all(in / "_output", ec);
        SharedAppState state;
        FakeServices services;
        if (side_by_side) {
            // Two models with a batch of 3, and the staggered waits, make later pictures finish
            // first. Numbers and entries must still follow the scan.
            services.models = 2;
            services.staggered = true;
        }
        services.flagged = {"beach.jpg", "image.JPG",        "w.png",   "big.png",
                            "mid.png",   "unknown size.gif", "c?d.webp"};
        // The class follows the number of pixels. 999 x 1000 is 999,000 and small, 1000 x 1000
        // reaches a million and is medium, 1999 x 2000 is 3,998,000 and still medium, 2000 x 2000
        // reaches four million and is large. 4000 x 999 shows that one long side does not make a
        // picture large, and the gif without a size has to land in medium.
        services.sizes = {{"beach.jpg", {999, 1000}}, {"image.JPG", {1000, 1000}},
                          {"w.png", {1999, 2000}},    {"big.png", {2000, 2000}},
                          {"mid.png", {4000, 999}},   {"clean.png", {10, 10}},
                          {"c?d.webp", {1, 1}}};
        Args args;
        if (side_by_side) args.batch_size = 3;
        {
            // The current folder is changed for the run alone, since the input is left at its
            // default and must mean the folder with the pictures.
            test::CurrentDir cd(in);
            auto r = run(services, args, state); // input "."
            ASSERT_TRUE(r.result);
        }
        // Numbers follow the order of the copies, which is the scan order.
        std::vector<std::string> order;
        {
            auto s = state.lock();
            // Pictures that are not flagged get no copy and use up no number, so clean.png is left
            // out of the count.
            for (auto& e : s->processed)
                if (e.flagged()) order.push_back(fs::path(e.name).filename().native());
            EXPECT_EQ(s->processed.size(), 8u);
        }
        std::map<std::string, std::string> expected_dir = {
            {"beach.jpg", "small"}, {"image.JPG", "medium"}, {"w.png", "medium"},
            {"big.png", "large"},   {"mid.png", "medium"},   {"unknown size.gif", "medium"},
            {"c?d.webp", "small"}};
        // The name starts with the picture's folder. With the input given as a bare dot, beach.jpg
        // has no folder name to use and becomes unknown_beach. Characters such as the colon and
        // the question mark turn into underscores, as in a_b_c_d.
        std::map<std::string, std::string> expected_stem = {
            {"beach.jpg", "unknown_beach"}, {"image.JPG", "holiday_image"},
            {"w.png", "holiday_w"},         {"big.png", "x_big"},
            {"mid.png", "x_mid"},           {"unknown size.gif", "x_unknown size"},
            {"c?d.webp", "a_b_c_d"}};
        std::set<std::string> want;
        for (std::size_t i = 0; i < order.size(); ++i) {
            const std::string& f = order[i];
            // Drops the leading dot and keeps the letter case, since the copy of image.JPG must
            // still end in .JPG.
            std::string ext = fs::path(f).extension().native().substr(1);
            want.insert(expected_dir[f] + "/" + expected_stem[f] + "_" + std::to_string(i + 1) +
                        "." + ext);
        }
        EXPECT_EQ(tree(in / "_output"), want);
        // The copy holds the image's bytes; the extension keeps its letter case.
        for (auto& w : want)
            if (w.ends_with(".JPG")) {
                std::ifstream f(in / "_output" / w);
                std::string content((std::istreambuf_iterator<char>(f)), {});
                EXPECT_EQ(content, "upper");
            }
    }
}

TEST(Driver, TwoRunsIntoOneOutputFolderKeepEveryCopy) {
    TempDir dir;
    touch(dir.path() / "A" / "trip" / "beach.jpg", "first");
    touch(dir.path() / "B" / "trip" / "beach.jpg", "second");
    const fs::path out = dir.path() / "out";
    // The third run repeats the first, so the same bytes are copied again under a third name: a
    // copy is kept even if an equal one is already there.
    for (const char* input : {"A", "B", "A"}) {
        SharedAppState state;
        FakeServices services;
        services.flagged = {"beach.jpg"};
        services.sizes = {{"beach.jpg", {10, 10}}};
        Args args;
        args.input_dir = (dir.path() / input).native();
        args.output_dir = out.native();
        ASSERT_TRUE(run(services, args, state).result);
        EXPECT_FALSE(state.lock()->run_error);
    }
    // Each run numbers from 1 again; a taken name gets _1, _2 before the extension.
    EXPECT_EQ(file_text(out / "small" / "trip_beach_1.jpg"), "first");
    EXPECT_EQ(file_text(out / "small" / "trip_beach_1_1.jpg"), "second");
    EXPECT_EQ(file_text(out / "small" / "trip_beach_1_2.jpg"), "first");
}

// A flagged image whose copy cannot be made: the entry stays flagged and says why, nothing is
// written anywhere else, and the run ends as failed once every file is done.
TEST(Driver, PlantedLinksAndFilesInTheOutputFolderAreRefused) {
    TempDir dir;
    const fs::path in = dir.path() / "t";
    const fs::path victim = dir.path() / "victim";
    touch(in / "b.jpg", "b");
    touch(in / "m.jpg", "m");
    touch(in / "l.jpg", "l");
    fs::create_directories(victim);
    fs::create_directories(in / "_output");
    // One obstacle for each size class: a link to an existing folder, a plain file, and a dangling
    // link. Following the last one could create a folder inside victim, which is why both the
    // folder and that name are checked afterwards.
    fs::create_directory_symlink(victim, in / "_output" / "small");
    touch(in / "_output" / "medium", "a plain file");
    fs::create_symlink(victim / "nothing", in / "_output" / "large"); // dangling
    SharedAppState state;
    FakeServices services;
    services.flagged = {"b.jpg", "m.jpg", "l.jpg"};
    // 100, 1,000,000 and 9,000,000 pixels send one picture into each of the three classes, so each
    // obstacle is met once.
    services.sizes = {{"b.jpg", {10, 10}}, {"m.jpg", {1000, 1000}}, {"l.jpg", {3000, 3000}}};
    Args args;
    args.input_dir = in.native();
    // The result is a success even though the copies fail; the failure is carried by run_error in
    // the state, next to the done mark.
    ASSERT_TRUE(run(services, args, state).result);
    EXPECT_TRUE(fs::is_empty(victim));
    EXPECT_FALSE(fs::exists(victim / "nothing"));
    EXPECT_EQ(file_text(in / "_output" / "medium"), "a plain file");
    auto s = state.lock();
    std::map<std::string, std::string> errors;
    for (auto& e : s->processed) {
        // The verdict of the detection and the failure of the copy are kept apart: the entry
        // remains flagged and holds the reason in a field of its own.
        EXPECT_TRUE(e.flagged()) << e.name;
        if (e.flagged_error) errors[fs::path(e.name).filename()] = *e.flagged_error;
    }
    EXPECT_EQ(errors, (std::map<std::string, std::string>{
                          {"b.jpg", "Copy failed: small in the output folder is a link or not a "
                                    "folder"},
                          {"m.jpg", "Copy failed: medium in the output folder is a link or not "
                                    "a folder"},
                          {"l.jpg", "Copy failed: large in the output folder is a link or not a "
                                    "folder"},
                      }));
    EXPECT_TRUE(s->done);
    ASSERT_TRUE(s->run_error);
    // Which picture comes first depends on the listing, so only the start of the message is
    // compared.
    EXPECT_TRUE(s->run_error->starts_with("3 flagged images could not be copied, first: "))
        << *s->run_error;
}

// A small file system of our own, for the full and read-only cases (needs the right to mount).
class SmallFs {
  public:
    explicit SmallFs(const fs::path& at) : at_(at) {
        fs::create_directories(at);
        // A memory file system of 64 KiB is mounted over the new folder. The command fails without
        // the needed rights; mounted_ then stays false, and the destructor leaves the folder
        // alone.
        auto r = run_captured("mount", {"-t", "tmpfs", "-o", "size=64k", "tmpfs", at.native()});
        mounted_ = r && r->status.success();
    }
    ~SmallFs() {
        if (mounted_) (void)run_captured("umount", {at_.native()});
    }
    bool mounted() const { return mounted_; }
    bool make_read_only() {
        // Changes the existing mount in place, so what was written before is still there when
        // writing stops being possible.
        auto r = run_captured("mount", {"-o", "remount,ro", at_.native()});
        return r && r->status.success();
    }

  private:
    fs::path at_;
    bool mounted_ = false;
};

TEST(Driver, CopyOntoAFullOrReadOnlyFileSystemFailsTheRun) {
    TempDir dir;
    const fs::path in = dir.path() / "in";
    // 200 KiB cannot fit into the 64 KiB file system, while the one byte of tiny.jpg can, provided
    // the failed copy gives its space back.
    touch(in / "huge.jpg", std::string(200 * 1024, 'x'));
    touch(in / "tiny.jpg", "t");
    // Declared after the temporary folder and so destroyed before it: the mount is gone by the
    // time the folder around it is dealt with.
    SmallFs out(dir.path() / "out");
    if (!out.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    {
        SharedAppState state;
        FakeServices services;
        services.flagged = {"huge.jpg", "tiny.jpg"};
        services.sizes = {{"huge.jpg", {10, 10}}, {"tiny.jpg", {10, 10}}};
        Args args;
        args.input_dir = in.native();
        args.output_dir = (dir.path() / "out").native();
        ASSERT_TRUE(run(services, args, state).result);
        // The partial copy is gone; the small one made it.
        auto copies = tree(dir.path() / "out");
        ASSERT_EQ(copies.size(), 1u);
        // The number at the end depends on which picture was listed first, so only the part before
        // it is compared.
        EXPECT_TRUE(copies.begin()->starts_with("small/in_tiny_")) << *copies.begin();
        auto s = state.lock();
        ASSERT_EQ(s->processed.size(), 2u);
        for (auto& e : s->processed) {
            EXPECT_TRUE(e.flagged());
            if (e.name.ends_with("huge.jpg"))
                EXPECT_EQ(e.flagged_error, "Copy failed: No space left on device");
            else
                EXPECT_FALSE(e.flagged_error);
        }
        ASSERT_TRUE(s->run_error);
        // With a single failure the message names the picture and its reason in full, unlike the
        // count and first example used for several.
        EXPECT_EQ(*s->run_error,
                  "1 flagged image could not be copied: " + (in / "huge.jpg").native() +
                      ": Copy failed: No space left on device");
    }
    ASSERT_TRUE(out.make_read_only());
    {
        SharedAppState state;
        FakeServices services;
        services.flagged = {"tiny.jpg"};
        // Four million pixels make the picture large, a class whose folder the first run did not
        // create. Making that folder is what fails, which is why the error names it.
        services.sizes = {{"tiny.jpg", {2000, 2000}}};
        Args args;
        args.input_dir = in.native();
        args.output_dir = (dir.path() / "out").native();
        ASSERT_TRUE(run(services, args, state).result);
        auto s = state.lock();
        ASSERT_EQ(s->processed.size(), 2u);
        for (auto& e : s->processed) {
            if (e.name.ends_with("tiny.jpg")) {
                EXPECT_EQ(e.flagged_error, "Copy failed: large: Read-only file system");
            }
        }
        EXPECT_TRUE(s->run_error);
    }
}

// The output folder in use is never scanned, whatever its name and however it is reached; when
// it is the input folder itself, only the folders the run writes into are left out.
TEST(Driver, TheOutputFolderInUseIsNotScanned) {
    // The first run leaves two copies in the output folder. If the second run scanned them it
    // would count 4 files instead of 2, so each case fails visibly if its folder is not
    // recognised.
    struct Case {
        const char* what;
        const char* output; // below the temporary folder
        std::size_t files;  // found by the second of two runs that flag everything
    } cases[] = {
        {"inside the tree under another name", "in/results", 2},
        {"deeper, named like a picture folder", "in/trip/x.jpg", 2},
        {"reached by a link from outside", "link", 2},
        {"the input folder itself", "in", 2},
        {"outside the tree", "elsewhere", 2},
    };
    for (const auto& c : cases) {
        TempDir dir;
        touch(dir.path() / "in" / "a.png");
        touch(dir.path() / "in" / "trip" / "b.jpg");
        fs::create_directories(dir.path() / "in" / "results");
        // The link leads to in/results from outside the scanned tree, so the paths do not match as
        // text and the folder has to be recognised by what it is.
        fs::create_directory_symlink(dir.path() / "in" / "results", dir.path() / "link");
        for (int run_number = 1; run_number <= 2; ++run_number) {
            SharedAppState state;
            FakeServices services;
            services.flagged = {"a.png", "b.jpg"};
            Args args;
            args.input_dir = (dir.path() / "in").native();
            args.output_dir = (dir.path() / c.output).native();
            ASSERT_TRUE(run(services, args, state).result) << c.what;
            EXPECT_EQ(state.lock()->total_files, c.files) << c.what << ", run " << run_number;
        }
        // Two copies from each run, none of a copy.
        EXPECT_EQ(tree(dir.path() / c.output / "medium").size(), 4u) << c.what;
    }
}

// A picture swapped under its name, before it is opened or between its detection and its copy:
// the run never follows a link, never waits on a FIFO or a device, never copies more than the
// file held when it was opened, and never widens the file's permissions.
TEST(Driver, APictureSwappedUnderItsNameNeverReachesTheCopy) {
    // The first moment is reached through on_version, which the driver calls once the scan has
    // listed the picture; the second through after_detection, when the picture is already open.
    enum class When { BeforeOpen, AfterDetection };
    struct Case {
        const char* what;
        When when;
        std::function<void(const fs::path& picture, const fs::path& secret)> swap;
        std::string error; // the entry's error when the swap comes before the open
    };
    // An empty target stands for the secret file, whose path is not known until the test has made
    // its folder.
    auto replace_by_link = [](const fs::path& to) {
        return [to](const fs::path& p, const fs::path& secret) {
            fs::remove(p);
            fs::create_symlink(to.empty() ? secret : to, p);
        };
    };
    // Opening a FIFO for reading normally waits until somebody opens it for writing, which nobody
    // does here, so a plain open by path would hang the run.
    auto replace_by_fifo = [](const fs::path& p, const fs::path&) {
        fs::remove(p);
        ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
    };
    // Appends 1 MiB to the same file instead of replacing it. The open descriptor would see the
    // new bytes, so only the size noted at the open keeps them out of the copy.
    auto grow = [](const fs::path& p, const fs::path&) {
        std::ofstream(p, std::ios::binary | std::ios::app) << std::string(1 << 20, 'z');
    };
    const std::string link_error = "Failed to open image: the file is a link, not followed";
    const Case cases[] = {
        {"link to a private file", When::BeforeOpen, replace_by_link({}), link_error},
        {"FIFO", When::BeforeOpen, replace_by_fifo,
         "Failed to open image: the file is a FIFO, not a regular file"},
        {"link to /dev/zero", When::BeforeOpen, replace_by_link("/dev/zero"), link_error},
        {"link to a private file", When::AfterDetection, replace_by_link({}), ""},
        {"FIFO", When::AfterDetection, replace_by_fifo, ""},
        {"link to /dev/zero", When::AfterDetection, replace_by_link("/dev/zero"), ""},
        {"file grown in place", When::AfterDetection, grow, ""},
    };
    // The mask can only be read by setting it, so it is set to 0 and put back at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + (c.when == When::BeforeOpen ? " before" : " after"));
        TempDir dir;
        const fs::path in = dir.path() / "pics";
        const fs::path picture = in / "a.png";
        const fs::path secret = dir.path() / "secret.png";
        touch(picture, "picture bytes");
        touch(secret, "secret bytes");
        // Both files are private to their owner, so a copy with wider rights would be noticed
        // below, whichever of the two it came from.
        fs::permissions(picture, fs::perms::owner_read | fs::perms::owner_write);
        fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
        SharedAppState state;
        FakeServices services;
        services.flagged = {"a.png"};
        services.sizes = {{"a.png", {10, 10}}};
        // The scan has listed the picture by now; the images come right after.
        if (c.when == When::BeforeOpen)
            services.on_version = [&] { c.swap(picture, secret); };
        else
            services.after_detection = [&](const fs::path& p) { c.swap(p, secret); };
        Args args;
        args.input_dir = in.native();
        auto r = run(services, args, state); // returns: nothing waited on the FIFO
        ASSERT_TRUE(r.result);
        auto s = state.lock();
        ASSERT_EQ(s->processed.size(), 1u);
        const auto copies = tree(in / "_output");
        if (c.when == When::BeforeOpen) {
            EXPECT_EQ(std::get<1>(s->processed[0].outcome), c.error);
            EXPECT_TRUE(copies.empty());
            // The refusal must come at the open, before a single byte of the replacement has been
            // prepared for detection.
            EXPECT_TRUE(services.seen_bytes.empty()) << "detection never saw it";
            continue;
        }
        EXPECT_TRUE(s->processed[0].flagged());
        EXPECT_FALSE(s->processed[0].flagged_error);
        EXPECT_FALSE(s->run_error);
        // Detection saw the original through the open descriptor, and the copy must hold the same
        // bytes although the name now leads elsewhere.
        EXPECT_EQ(services.seen_bytes["a.png"], "picture bytes");
        EXPECT_EQ(services.sized_bytes["a.png"], "picture bytes");
        ASSERT_EQ(copies, std::set<std::string>{"small/pics_a_1.png"});
        const fs::path copy = in / "_output" / "small" / "pics_a_1.png";
        EXPECT_EQ(file_text(copy), "picture bytes");
        struct stat st {};
        ASSERT_EQ(::stat(copy.c_str(), &st), 0);
        // Starts from the picture's own 0600 and takes away what the process mask forbids; the
        // rights of the link's target or the FIFO must not appear.
        EXPECT_EQ(st.st_mode & 07777, 0600 & ~mask);
    }
}

TEST(Driver, CopiesKeepTheSourcesPermissionsAndNeverWidenThem) {
    // A fixed mask makes the expected modes independent of the environment; the old one is put
    // back at the end.
    const mode_t mask = ::umask(022);
    struct Case {
        // The copy gets the read and write bits of the source less the mask: 0755 loses its
        // execute bits and becomes 0644, 0666 loses the write bits for group and others, and 0400
        // stays as it is.
        mode_t source, copy;
    } cases[] = {{0644, 0644}, {0600, 0600}, {0755, 0644}, {0666, 0644}, {0400, 0400}};
    for (const auto& c : cases) {
        TempDir dir;
        touch(dir.path() / "in" / "a.jpg", "a");
        ASSERT_EQ(::chmod((dir.path() / "in" / "a.jpg").c_str(), c.source), 0);
        SharedAppState state;
        FakeServices services;
        services.flagged = {"a.jpg"};
        Args args;
        args.input_dir = (dir.path() / "in").native();
        ASSERT_TRUE(run(services, args, state).result);
        struct stat st {};
        // The size is unknown, so the copy is looked for in medium.
        ASSERT_EQ(::stat((dir.path() / "in" / "_output" / "medium" / "in_a_1.jpg").c_str(), &st),
                  0);
        EXPECT_EQ(st.st_mode & 07777, c.copy) << std::oct << c.source;
    }
    ::umask(mask);
}

// The default output folder planted as a link ends the run before anything is written; a link
// the user names with -o is the user's choice.
TEST(Driver, DefaultOutputFolderThatIsALinkEndsTheRun) {
    TempDir dir;
    const fs::path in = dir.path() / "in";
    const fs::path victim = dir.path() / "victim";
    touch(in / "a.jpg", "a");
    touch(in / "v.mp4", "v");
    fs::create_directories(victim);
    // The link stands exactly where the default output folder would be, so a run that followed it
    // would write into victim.
    fs::create_directory_symlink(victim, in / "_output");
    {
        SharedAppState state;
        FakeServices services;
        services.flagged = {"a.jpg"};
        Args args;
        args.input_dir = in.native();
        auto r = run(services, args, state);
        ASSERT_FALSE(r.result);
        EXPECT_EQ(r.result.error().code, output_link_error());
        EXPECT_NE(r.result.error().message().find("_output is a link"), std::string::npos);
        EXPECT_TRUE(fs::is_empty(victim));
        // The run must stop before any file is handled, so the video must not have been started
        // and the count of processed files stays 0.
        EXPECT_TRUE(services.video_jobs.empty());
        EXPECT_EQ(state.lock()->processed_files, 0u);
    }
    {
        SharedAppState state;
        FakeServices services;
        services.flagged = {"a.jpg"};
        Args args;
        args.input_dir = in.native();
        // The same link as before, but this time named in the arguments: now it is followed, and
        // the copy appears in the folder it leads to.
        args.output_dir = (in / "_output").native();
        ASSERT_TRUE(run(services, args, state).result);
        EXPECT_EQ(tree(victim), std::set<std::string>{"medium/in_a_1.jpg"});
    }
}

// Every name the program makes fits the file-name limit, cut at a character boundary, whatever
// the folder and the stem hold and however high the numbers go.
TEST(Driver, GeneratedNamesFitTheFileNameLimit) {
    auto repeat = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i)
            out += s;
        return out;
    };
    const std::string cjk = "\xe6\xbc\xa2";       // 3 bytes
    const std::string emoji = "\xf0\x9f\x98\x80"; // 4 bytes
    // Lengths count in bytes: 60 characters of 3 bytes are 180, and 63 of 4 bytes are 252, so
    // folder and stem together go far beyond one file name. The mixed widths make a cut at a fixed
    // byte fall inside a character for some of them.
    const std::pair<std::string, std::string> names[] = {
        {repeat(cjk, 60), repeat(cjk, 60)},
        {repeat(emoji, 63), repeat(emoji, 62)},
        {repeat("a", 255), repeat("b", 251)},
        {"x", repeat(emoji, 62)},
        {repeat(cjk, 2) + "a", repeat("\xc3\xa9", 120)},
    };
    for (const auto& [folder, stem] : names) {
        for (std::uint64_t n : {std::uint64_t{1}, std::numeric_limits<std::uint64_t>::max()}) {
            NameParts name = copy_name(fs::path("/t") / folder / (stem + ".jpeg"), n);
            // Adds the longest suffix for a taken name, 11 bytes up to 4294967295, to a stem that
            // already ends in the copy's number. The stem has to leave room for it from the start,
            // even when the number itself has 20 digits.
            const std::string longest = name.stem + "_4294967295." + name.ext;
            EXPECT_LE(longest.size(), kFileNameLimit) << folder.size() << " " << stem.size();
            EXPECT_TRUE(is_valid_utf8(name.stem));
            std::string number(1, '_'); // appended: GCC 12 flags "_" + string with -Wrestrict
            number += std::to_string(n);
            // Shortening must take bytes from the folder and stem parts, never from the number
            // that tells the copies apart.
            EXPECT_TRUE(name.stem.ends_with(number));
            EXPECT_EQ(name.ext, "jpeg");
        }
        auto clip = clip_name(fs::path("/t") / folder / (stem + ".webm"));
        // A clip name can be refused, so its presence is checked before it is used; it has to keep
        // the same reserve for a suffix.
        ASSERT_TRUE(clip);
        EXPECT_LE((clip->stem + "_4294967295." + clip->ext).size(), kFileNameLimit);
        EXPECT_TRUE(is_valid_utf8(clip->stem));
    }
    // A run with such a folder and stem keeps every copy, numbered ones too.
    TempDir dir;
    const std::string folder = repeat(cjk, 60), stem = repeat(cjk, 60);
    touch(dir.path() / "in" / folder / (stem + ".jpg"), "p");
    const fs::path out = dir.path() / "out";
    // The second run makes the same name again and needs the suffix, so both the shortened name
    // and its reserve are tried on a real file system.
    for (int run_number = 0; run_number < 2; ++run_number) {
        SharedAppState state;
        FakeServices services;
        services.flagged = {stem + ".jpg"};
        Args args;
        args.input_dir = (dir.path() / "in").native();
        args.output_dir = out.native();
        ASSERT_TRUE(run(services, args, state).result);
        auto s = state.lock();
        ASSERT_EQ(s->processed.size(), 1u);
        EXPECT_FALSE(s->processed[0].flagged_error) << *s->processed[0].flagged_error;
        EXPECT_FALSE(s->run_error);
    }
    EXPECT_EQ(tree(out).size(), 2u);
}

// While an image's pass runs, the next image is being prepared and the flagged one before it is
// copied: the stand-in detector waits for both (for a bounded time) and notes when they never came.
TEST(Driver, TheNextImageIsPreparedAndTheLastCopiedWhileAPassRuns) {
    TempDir dir;
    const std::size_t n = 4;
    SharedAppState state;
    FakeServices services;
    for (std::size_t i = 0; i < n; ++i) {
        const std::string name = "img" + std::to_string(i) + ".png";
        touch(dir.path() / name, name);
        services.flagged.insert(name);
    }
    std::vector<std::string> missed;
    // Ready means that the next picture has been prepared and all earlier ones copied. For the
    // third of four, at position 2, that takes more than 3 prepared and exactly 2 copies; the last
    // picture has no successor to wait for.
    services.on_detection = [&](const fs::path& p) {
        auto ready = [&] {
            std::size_t position = 0, prepared = 0;
            {
                // Possible because the fake calls this hook with its mutex free. The lock ends
                // before the output folder is listed, so preparations are not held up by it.
                std::lock_guard lock(services.mutex);
                prepared = services.prepared_order.size();
                position = static_cast<std::size_t>(std::find(services.prepared_order.begin(),
                                                              services.prepared_order.end(),
                                                              p.filename().native()) -
                                                    services.prepared_order.begin());
            }
            return (position + 1 == n || prepared > position + 1) &&
                   tree(dir.path() / "_output").size() == position;
        };
        // Gives up after three seconds. A driver that prepares or copies only between passes then
        // fails the test with a list of names instead of hanging it.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (!ready() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!ready()) missed.push_back(p.filename().native());
    };
    Args args;
    args.input_dir = dir.path().native();
    auto r = run(services, args, state);
    ASSERT_TRUE(r.result);
    EXPECT_TRUE(missed.empty()) << missed.size() << " passes ran alone, first " << missed[0];
    EXPECT_EQ(r.events, with_start("C D C D C D C D END"));
    EXPECT_EQ(tree(dir.path() / "_output").size(), n);
}

// On the processor, where a pass in turn takes every core, the next images are prepared side by
// side between passes and never beside one; the passes run on the run's own thread.
TEST(Driver, OnTheProcessorImagesArePreparedBetweenPassesSideBySide) {
    // One pass at a time on a quiet processor; on a busy one, three images of batches of one side
    // by side, reported exactly as one at a time.
    for (const std::size_t side_by_side : {1u, 3u}) {
        SCOPED_TRACE(side_by_side);
        TempDir dir;
        // More than two full windows of prepared images, so the driver has to refill its stock
        // while the run goes on. The number is odd whatever the limit is, so (n + 1) / 2 pictures
        // are even-numbered and flagged.
        const std::size_t n = 2 * image_flow_limits(1, true).ahead + 3;
        SharedAppState state;
        FakeServices services;
        services.processor = true;
        services.side_by_side = side_by_side;
        // Long enough for preparations to overlap each other, and for an overlap with a pass to be
        // noticed.
        services.prepare_ms = 20;
        for (std::size_t i = 0; i < n; ++i) {
            const std::string name = "img" + std::to_string(i) + ".png";
            touch(dir.path() / name, name);
            if (i % 2 == 0) services.flagged.insert(name);
        }
        // Number 3 is odd and so not flagged, which lets the error be told apart: it must change
        // this one entry and neither the order nor the other results.
        services.image_errors["img3.png"] = "Detection failed: no";
        Args args;
        args.input_dir = dir.path().native();
        std::string events;
        for (std::size_t i = 0; i < n; ++i)
            events += "C D ";
        // The same event list is expected for both settings, so running three passes at once must
        // not show in the reports.
        auto r = run(services, args, state);
        ASSERT_TRUE(r.result);
        EXPECT_EQ(r.events, with_start(events + "END"));
        if (side_by_side == 1) {
            EXPECT_EQ(services.prepared_beside_pass, 0);
            EXPECT_EQ(services.most_running, 1);
            // A single thread id, that of the caller of run, shows that no pass was moved to a
            // worker thread.
            EXPECT_EQ(services.pass_threads, std::set<std::thread::id>{std::this_thread::get_id()});
        } else if (std::thread::hardware_concurrency() > 1) {
            EXPECT_GT(services.most_running, 1);
        }
        // With a single hardware thread nothing can be demanded here, since the driver may then
        // have no second worker to prepare with.
        if (std::thread::hardware_concurrency() > 1) {
            EXPECT_GT(services.most_preparing, 1);
        }
        auto s = state.lock();
        ASSERT_EQ(s->processed.size(), n);
        for (std::size_t i = 0; i < n; ++i) {
            const auto& e = s->processed[i];
            EXPECT_EQ(e.name, r.checking_names[i]);
            const std::string name = fs::path(e.name).filename().native();
            // Skips the letters img, and stoi stops at the dot, so img12.png gives 12. The number
            // and not the position decides what is expected, as the listing order is open.
            const int number = std::stoi(name.substr(3));
            EXPECT_EQ(e.is_error(), number == 3) << name;
            EXPECT_EQ(e.flagged(), number % 2 == 0) << name;
        }
        EXPECT_EQ(tree(dir.path() / "_output").size(), (n + 1) / 2);
    }
}

// A batch larger than the descriptors the process may open: fewer images are in flight at once,
// and every image is judged and copied.
TEST(Driver, ABatchBeyondTheOpenFileLimitLosesNoImage) {
    std::size_t open = 0;
    for (auto& e : fs::directory_iterator("/proc/self/fd")) {
        (void)e;
        // The count includes the descriptor of this very listing, which is closed again
        // afterwards, so the limit below is generous by one.
        ++open;
    }
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit low = saved;
    // Leaves about 40 descriptors for a batch of 64, so a driver that opened the whole batch at
    // once would run out. Only the soft limit is lowered, which is why the process may raise it
    // again.
    low.rlim_cur = open + 40;
    // The test means nothing if the process already has a limit this low, so that counts as a
    // failure instead of passing unnoticed.
    ASSERT_LT(low.rlim_cur, saved.rlim_cur);
    for (const bool processor : {false, true}) {
        SCOPED_TRACE(processor ? "side by side" : "in turn");
        TempDir dir;
        SharedAppState state;
        FakeServices services;
        services.processor = processor;
        const std::size_t n = 100;
        for (std::size_t i = 0; i < n; ++i) {
            const std::string name = "img" + std::to_string(i) + ".jpg";
            touch(dir.path() / name, name);
            services.flagged.insert(name);
        }
        Args args;
        args.input_dir = dir.path().native();
        args.batch_size = 64;
        // The low limit covers the run alone. It is lifted before the checks, which need
        // descriptors themselves to list the output folder.
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        auto r = run(services, args, state);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
        ASSERT_TRUE(r.result);
        auto s = state.lock();
        ASSERT_EQ(s->processed.size(), n);
        for (auto& e : s->processed) {
            EXPECT_TRUE(e.flagged()) << e.name;
            EXPECT_FALSE(e.flagged_error) << e.name << ": " << *e.flagged_error;
        }
        EXPECT_FALSE(s->run_error);
        // One copy for each of the 100 pictures: a picture that could not be opened would have an
        // error entry, and one that could not be copied would be missing here.
        EXPECT_EQ(tree(dir.path() / "_output").size(), n);
    }
}
