/*
 * Exercises the video frame loop and the keep rule beneath it without a real model or video.
 * Numbered one-pixel frames go in through a closed channel, a scripted detector answers for each
 * one, and a sink notes which numbers come out, so every expectation is a plain list of frame
 * numbers. The loop tests share one helper that fills the input, runs the loop to its end and then
 * drains the progress events. The keep-rule tests feed a frame queue by hand instead, calling the
 * writer after each push and once more at the end to flush what still waits.
 */
#include "console/src/processor/video.hpp"

#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <string>
#include <vector>

using namespace vashtralen;
using namespace vashtralen::processor;

namespace {

// One-pixel frames that carry their own number in their bytes.
std::uint64_t number_of(std::span<const std::uint8_t> bytes) {
    // Reads the low byte first: frame 300 is stored as 44, 1, 0 and comes back as 44 + 256. Three
    // bytes carry 24 bits, so numbers stay distinct below 16777216. The span must hold at least
    // three bytes, since indexing is unchecked.
    return std::uint64_t{bytes[0]} | std::uint64_t{bytes[1]} << 8 | std::uint64_t{bytes[2]} << 16;
}

// The number is stored twice, in the pixels and in frame_number, because the detector and the sink
// see only bytes while progress events carry the field.
RawFrame frame(std::uint64_t n) {
    RawFrame f;
    f.image.width = 1;
    f.image.height = 1;
    f.image.pixels = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                      static_cast<std::uint8_t>(n >> 16)};
    f.frame_number = n;
    return f;
}

struct Call {
    std::uint64_t frame;
    int index; // -1: a model drawn at random
    // Orders by frame alone, so two calls for the same frame compare as equal and may end up in
    // either order after sorting.
    bool operator<(const Call& o) const { return frame < o.frame; }
};

// Flags the frames it is told to; records every detection it is asked for.
struct ScriptedDetector {
    std::set<std::uint64_t> flagged;
    std::set<std::uint64_t> errors;
    // Detections of one batch can run on several threads at once, so both records are appended
    // under this mutex. They are mutable because the detect methods are const.
    mutable std::mutex mutex;
    mutable std::vector<Call> calls;
    mutable std::vector<int> threads; // processor threads each detection had

    std::expected<bool, std::string> answer(const RgbImage& image, int index) const {
        const std::uint64_t n = number_of(image.pixels);
        {
            std::lock_guard lock(mutex);
            // Both records grow under the same lock, so calls[i] and threads[i] always describe
            // the same detection. Recording comes before the answer is chosen, so a detection that
            // ends in an error is counted too.
            calls.push_back({n, index});
            threads.push_back(vashtralen::processor_threads());
        }
        // Errors are looked up first, so a frame listed in both sets fails instead of being
        // flagged.
        if (errors.count(n)) return std::unexpected("Unexpected output shape");
        return flagged.count(n) != 0;
    }
    std::expected<bool, std::string> detect_at(const RgbImage& image, std::uint64_t i) const {
        return answer(image, static_cast<int>(i));
    }
    std::expected<bool, std::string> detect_any(const RgbImage& image) const {
        return answer(image, -1);
    }
    // Sorts a copy, leaving calls in arrival order and still aligned with threads. It takes no
    // lock, so call it only once the loop has returned.
    std::vector<Call> sorted_calls() const {
        auto c = calls;
        std::sort(c.begin(), c.end());
        return c;
    }
};

// Expects one whole frame per write and keeps only the number read from its first three bytes.
struct RecordingSink {
    std::vector<std::uint64_t> written;
    std::optional<std::size_t> fail_at; // the write with this position fails
    std::expected<void, std::error_code> write_all(std::span<const std::uint8_t> data) {
        // The count of successful writes is the position of the next one: with fail_at 1 the first
        // write is recorded and the second fails. A failed write is not recorded, so the count
        // stays put and later writes would fail as well.
        if (fail_at && written.size() == *fail_at)
            return std::unexpected(std::make_error_code(std::errc::broken_pipe));
        written.push_back(number_of(data));
        return {};
    }
};

struct LoopResult {
    std::expected<std::uint64_t, std::error_code> total;
    std::vector<std::uint64_t> written;
    std::vector<std::uint64_t> event_frames;
    // A subset of event_frames: the frames reported as flagged, whether by a detection or by the
    // skip that follows one.
    std::vector<std::uint64_t> flagged_events;
};

// Runs the loop on the calling thread over frames 1 to `frames`. The whole input is queued and the
// channel closed beforehand, so the loop meets the end of the video instead of waiting for more.
LoopResult run_loop(const ScriptedDetector& det, std::uint64_t frames, std::uint64_t batch,
                    std::uint64_t padding, std::uint64_t devices = 1,
                    std::optional<std::size_t> fail_at = std::nullopt, bool share_cores = false) {
    auto [tx, rx] = unbounded_channel<RawFrame>();
    for (std::uint64_t n = 1; n <= frames; ++n)
        tx.send(frame(n));
    tx.close();
    auto [ptx, prx] = unbounded_channel<ProgressEvent>();
    RecordingSink sink;
    sink.fail_at = fail_at;
    // The settings take devices before padding, while this helper's parameters have padding before
    // devices. All are plain integers, so a mix-up would compile.
    VideoSettings<ScriptedDetector> settings{det, batch, devices, padding, share_cores};
    // The loop runs inside this initializer, so the sink is complete only afterwards and its
    // record is copied on the next line.
    LoopResult r{frame_loop(settings, rx, sink, ptx), {}, {}, {}};
    r.written = sink.written;
    ptx.close();
    // Events are read only after the loop has returned, which works because the channel is
    // unbounded and sending never waits for a reader.
    while (auto e = prx.try_recv()) {
        auto& f = std::get<ProgressEvent::VideoFrame>(e->value);
        r.event_frames.push_back(f.frame_number);
        if (f.flagged) r.flagged_events.push_back(f.frame_number);
    }
    return r;
}

// Both ends are included, and the result is empty when a is greater than b, as in range(1, 0).
std::vector<std::uint64_t> range(std::uint64_t a, std::uint64_t b) {
    std::vector<std::uint64_t> v;
    for (auto i = a; i <= b; ++i)
        v.push_back(i);
    return v;
}

// Keeps duplicates, so comparing the result with a range shows that each frame was detected
// exactly once.
std::vector<std::uint64_t> detected_frames(const ScriptedDetector& det) {
    std::vector<std::uint64_t> v;
    for (auto& c : det.sorted_calls())
        v.push_back(c.frame);
    return v;
}

} // namespace

// With eight cores, batches of 1, 2 and 4 should see 8, 4 and 2 threads per detection. The lower
// bound of one matters when the batch is larger than the core count: two cores shared by four
// would otherwise give zero.
TEST(FrameLoop, OnTheProcessorOneModelsBatchRunsOnSharesOfTheCores) {
    const int all = vashtralen::processor_threads();
    for (std::uint64_t batch : {1, 2, 4}) {
        ScriptedDetector det;
        auto r = run_loop(det, 8, batch, 1, 1, std::nullopt, true);
        ASSERT_TRUE(r.total);
        EXPECT_EQ(r.written, std::vector<std::uint64_t>{});
        EXPECT_EQ(detected_frames(det), range(1, 8));
        // A batch of one stays on all cores with a model drawn at random; larger batches go to
        // the pool, position modulo the model count, each pass on its share.
        const int want = batch == 1 ? all : std::max(1, all / static_cast<int>(batch));
        for (std::size_t i = 0; i < det.calls.size(); ++i) {
            EXPECT_EQ(det.calls[i].index, batch == 1 ? -1 : 0) << batch;
            EXPECT_EQ(det.threads[i], want) << batch;
        }
    }
    // The share must not outlive the loop: the calling thread has its full count again.
    EXPECT_EQ(vashtralen::processor_threads(), all);
}

// Frame 5 is found in batch 3 (frames 5 and 6), and padding 2 then covers batch 4. The windows of
// 5, 7 and 8 are 1 to 6, 3 to 8 and 4 to 9, which join into 1 to 9. Frame 6 was examined and not
// flagged, so its event stays unflagged although the frame is written.
TEST(FrameLoop, PaddingTwoBatchTwoDetectionAtFive) {
    ScriptedDetector det;
    det.flagged = {5};
    auto r = run_loop(det, 12, 2, 2);
    ASSERT_TRUE(r.total);
    EXPECT_EQ(*r.total, 9u);
    EXPECT_EQ(r.written, range(1, 9));
    EXPECT_EQ(r.event_frames, range(1, 12));
    EXPECT_EQ(r.flagged_events, (std::vector<std::uint64_t>{5, 7, 8}));
    // Batch 4 (frames 7 and 8) is counted flagged without detection.
    EXPECT_EQ(detected_frames(det), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 9, 10, 11, 12}));
}

// The hit at 10 flags the next four frames unseen. The first window starts at 10 - 8 = 2 and the
// last, for frame 14, ends at 14 + 3 = 17.
TEST(FrameLoop, BatchOneSkipsThePaddingAfterADetection) {
    ScriptedDetector det;
    det.flagged = {10};
    auto r = run_loop(det, 30, 1, 4);
    EXPECT_EQ(r.flagged_events, range(10, 14));
    EXPECT_EQ(r.written, range(2, 17));
    auto detected = detected_frames(det);
    std::vector<std::uint64_t> expected = range(1, 10);
    auto rest = range(15, 30);
    expected.insert(expected.end(), rest.begin(), rest.end());
    EXPECT_EQ(detected, expected);
}

// Frame 11 lies in batch 10 to 12. A padding of 4 is used up by batches of three, so 13 to 15
// leaves 1 and 16 to 18 is still skipped whole: six frames, not four. The output runs from 11 - 8
// = 3 to 18 + 3 = 21.
TEST(FrameLoop, SkipRunsOutInWholeBatches) {
    ScriptedDetector det;
    det.flagged = {11};
    auto r = run_loop(det, 30, 3, 4);
    EXPECT_EQ(r.flagged_events, (std::vector<std::uint64_t>{11, 13, 14, 15, 16, 17, 18}));
    EXPECT_EQ(r.written, range(3, 21));
    for (auto n : detected_frames(det))
        EXPECT_TRUE(n < 13 || n > 18) << n;
}

TEST(FrameLoop, ZeroPaddingWritesExactlyTheFlaggedFramesAndNeverSkips) {
    ScriptedDetector det;
    det.flagged = {3, 4, 9};
    auto r = run_loop(det, 12, 2, 0);
    EXPECT_EQ(r.written, (std::vector<std::uint64_t>{3, 4, 9}));
    EXPECT_EQ(detected_frames(det), range(1, 12));
}

TEST(FrameLoop, NoFramesNoEventsNothingWritten) {
    ScriptedDetector det;
    auto r = run_loop(det, 0, 2, 4);
    ASSERT_TRUE(r.total);
    EXPECT_EQ(*r.total, 0u);
    EXPECT_TRUE(r.event_frames.empty());
    EXPECT_TRUE(det.calls.empty());
}

// The window of frame 3 would reach from before frame 1 to frame 6, so it is cut at both ends of
// the video.
TEST(FrameLoop, VideoShorterThanTheWindow) {
    ScriptedDetector det;
    det.flagged = {3};
    auto r = run_loop(det, 4, 1, 4);
    EXPECT_EQ(r.written, range(1, 4));
}

// A failed detection does not stop the loop either: frames 3 to 6 are still examined.
TEST(FrameLoop, DetectionErrorIsNotFlaggedAndStartsNoSkip) {
    ScriptedDetector det;
    det.errors = {2};
    auto r = run_loop(det, 6, 1, 2);
    EXPECT_TRUE(r.flagged_events.empty());
    EXPECT_TRUE(r.written.empty());
    EXPECT_EQ(detected_frames(det), range(1, 6));
}

// Frame 7 forms a batch of its own after 1 to 3 and 4 to 6. With padding 1 its window starts at 7
// - 2 = 5 and ends at 7.
TEST(FrameLoop, ShortLastBatchIsDetected) {
    ScriptedDetector det;
    det.flagged = {7};
    auto r = run_loop(det, 7, 3, 1);
    EXPECT_EQ(r.event_frames, range(1, 7));
    EXPECT_EQ(r.written, range(5, 7));
}

TEST(FrameLoop, FailedWriteStopsAtOnce) {
    ScriptedDetector det;
    det.flagged = {1};
    auto r = run_loop(det, 40, 1, 1, 1, /*fail_at=*/1);
    ASSERT_FALSE(r.total);
    EXPECT_EQ(r.total.error(), std::make_error_code(std::errc::broken_pipe));
    EXPECT_EQ(r.written, (std::vector<std::uint64_t>{1}));
    // Frame 1 leaves the queue once frames 2 and 3 are detected; frame 2 is the failed write.
    EXPECT_LT(r.event_frames.size(), 10u);
    // However far the loop got, the events are an unbroken run from frame 1.
    EXPECT_EQ(r.event_frames, range(1, r.event_frames.size()));
}

TEST(FrameLoop, ModelsByPositionInTheBatch) {
    {
        ScriptedDetector det;
        run_loop(det, 4, 2, 0, 2);
        // Batch sizes 2 and 4 are multiples of the two models, so the position in the batch modulo
        // 2 equals (frame - 1) modulo 2. In a batch of four, frame 3 is at position 2 and goes to
        // model 0.
        for (auto& c : det.sorted_calls())
            EXPECT_EQ(c.index, static_cast<int>((c.frame - 1) % 2));
    }
    {
        ScriptedDetector det;
        run_loop(det, 8, 4, 0, 2);
        for (auto& c : det.sorted_calls())
            EXPECT_EQ(c.index, static_cast<int>((c.frame - 1) % 2));
    }
    {
        // A one-frame last batch, and a single model, go to a model drawn at random.
        ScriptedDetector det;
        run_loop(det, 3, 2, 0, 2);
        // Frame 3 is alone in the second batch, so it sorts last and must carry the mark of a
        // random draw.
        EXPECT_EQ(det.sorted_calls().back().index, -1);
        ScriptedDetector one;
        run_loop(one, 4, 2, 0, 1);
        for (auto& c : one.calls)
            EXPECT_EQ(c.index, -1);
    }
}

// The keep rule with given flags: each flagged frame k brings in k - 2p .. k + p - 1; the same
// whether the waiting frames are held in memory or, beyond a budget, set aside in a file.
TEST(KeptFrames, WindowAroundGivenFlags) {
    struct Case {
        std::uint64_t frames, p;
        std::set<std::uint64_t> flagged;
    } cases[] = {
        {20, 4, {1}},   {20, 4, {20}}, {40, 4, {5, 18}}, {40, 4, {5, 17}}, {40, 3, {10, 30}},
        {9, 2, {1, 9}}, {30, 1, {15}}, {12, 0, {2, 3}},  {30, 100, {12}},  {60, 7, {3, 30, 31, 58}},
    };
    // Bytes of memory for waiting frames, 3 a frame: all of them, two frames, none.
    for (std::uint64_t budget : {kLookAheadBudget, std::uint64_t{6}, std::uint64_t{0}})
        for (const auto& c : cases) {
            SCOPED_TRACE("budget " + std::to_string(budget));
            FrameQueue queue(queue_capacity(c.p, 1), budget);
            RecordingSink sink;
            // Carried from one call of the writer to the next, so it must start at zero for each
            // video and not be reset between frames.
            std::uint64_t trailing = 0;
            for (std::uint64_t n = 1; n <= c.frames; ++n) {
                queue.push_back(QueuedFrame{frame(n).image.pixels, c.flagged.count(n) != 0});
                ASSERT_TRUE(write_kept_frames(c.p, queue, sink, trailing, false));
                // Whether a frame is kept depends on flags up to 2p frames ahead, so the frame and
                // its look-ahead make 2p + 1 at most.
                EXPECT_LE(queue.size(), 2 * c.p + 1);
                EXPECT_LE(queue.bytes_in_memory(), budget);
            }
            ASSERT_TRUE(write_kept_frames(c.p, queue, sink, trailing, true));
            EXPECT_TRUE(queue.empty());
            EXPECT_FALSE(queue.error());
            // Frames must have gone to the file only if the fullest queue exceeds the budget. For
            // p = 4 that is 9 frames or 27 bytes, more than 6; for p = 0 it is one frame of 3
            // bytes, which fits in 6 but not in 0.
            if (budget < 3 * std::min(c.frames, 2 * c.p + 1)) {
                EXPECT_GT(queue.frames_set_aside(), 0u);
            }
            std::vector<std::uint64_t> expected;
            for (std::uint64_t j = 1; j <= c.frames; ++j) {
                bool keep = false;
                for (auto k : c.flagged) {
                    // Without padding the general window k to k - 1 would be empty, yet the
                    // flagged frame itself is kept, so this case stands apart.
                    if (c.p == 0)
                        keep |= k == j;
                    else
                        keep |= k + c.p >= j + 1 && k <= j + 2 * c.p;
                }
                if (keep) expected.push_back(j);
            }
            EXPECT_EQ(sink.written, expected) << "frames " << c.frames << " p " << c.p;
        }
}

TEST(KeptFrames, SpecificStretches) {
    auto written = [](std::uint64_t frames, std::uint64_t p, std::set<std::uint64_t> flagged) {
        FrameQueue queue;
        RecordingSink sink;
        std::uint64_t trailing = 0;
        for (std::uint64_t n = 1; n <= frames; ++n) {
            queue.push_back(QueuedFrame{frame(n).image.pixels, flagged.count(n) != 0});
            (void)write_kept_frames(p, queue, sink, trailing, false);
        }
        (void)write_kept_frames(p, queue, sink, trailing, true);
        return sink.written;
    };
    EXPECT_EQ(written(20, 4, {1}), range(1, 4));
    EXPECT_EQ(written(20, 4, {20}), range(12, 20));
    // More than 3p apart: two stretches with a gap; 3p or less: one stretch.
    auto two = written(40, 4, {5, 18});
    // Frame 5 keeps 1 to 8 and frame 18 keeps 10 to 21, which leaves out 9. Moving the second flag
    // to 17 starts its window at 9 and closes the gap.
    EXPECT_EQ(std::count(two.begin(), two.end(), 9), 0);
    auto one = written(40, 4, {5, 17});
    EXPECT_EQ(one, range(1, 20));
}

namespace {

// Faults only in detect_at, so the test passes only if the batch really went through that path.
// The index passed in is a position in the batch, so the frame is recognised by its bytes.
struct FaultingDetector {
    std::expected<bool, std::string> detect_at(const RgbImage& image, std::uint64_t) const {
        if (number_of(image.pixels) == 4) panic("fault on a worker");
        return false;
    }
    std::expected<bool, std::string> detect_any(const RgbImage&) const { return false; }
};

} // namespace

TEST(FrameLoop, FaultOnAWorkerReachesTheCaller) {
    auto [tx, rx] = unbounded_channel<RawFrame>();
    for (std::uint64_t n = 1; n <= 8; ++n)
        tx.send(frame(n));
    tx.close();
    auto [ptx, prx] = unbounded_channel<ProgressEvent>();
    RecordingSink sink;
    FaultingDetector det;
    VideoSettings<FaultingDetector> settings{det, 4, 2, 1};
    // The hook is replaced so that the expected fault prints nothing. It is put back before the
    // first assertion, since a failing ASSERT returns at once and would leave later tests silent.
    auto saved = take_panic_hook();
    set_panic_hook(silent_panic_hook());
    auto r = catch_panic([&] { return frame_loop(settings, rx, sink, ptx); });
    set_panic_hook(std::move(saved));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "fault on a worker");
    EXPECT_FALSE(prx.try_recv()); // the faulting batch reports nothing
}

// Frames that cannot be set aside fail the loop with the cause, and lose nothing silently.
TEST(KeptFrames, AFailureToSetFramesAsideIsAnError) {
    // A file where the folder for the waiting frames should be.
    const std::string not_a_folder = "/proc/self/exe";
    Fd file(::open(not_a_folder.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file);
    // A budget of 3 bytes holds one frame. Frame 1 stays in memory and frame 2 is the first to
    // need the file, which cannot be created beneath something that is not a folder.
    FrameQueue queue(queue_capacity(2, 1), 3, file.get());
    RecordingSink sink;
    std::uint64_t trailing = 0;
    queue.push_back(QueuedFrame{frame(1).image.pixels, true});
    ASSERT_TRUE(write_kept_frames(2, queue, sink, trailing, false));
    queue.push_back(QueuedFrame{frame(2).image.pixels, false});
    ASSERT_TRUE(queue.error());
    EXPECT_EQ(*queue.error(), std::make_error_code(std::errc::not_a_directory));
    // The error stays with the queue, so even the final flush fails and frame 1, flagged and still
    // in memory, is not written.
    auto r = write_kept_frames(2, queue, sink, trailing, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), *queue.error());
    EXPECT_TRUE(sink.written.empty());
}
