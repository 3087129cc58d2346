// Drawing a long run's screen and applying a burst of frame events.
#include "console/src/app.hpp"
#include "console/src/term/terminal.hpp"
#include "console/src/ui.hpp"

#include <benchmark/benchmark.h>

using namespace vashtralen;

namespace {

// Builds the state that both drawing benchmarks render: 100,000 of 150,000 files done, their
// entries still in the list, and one video under way. The status view is off.
AppState big_state() {
    AppState s;
    s.status_visible = false;
    s.device_name = "CPU";
    s.device_count = 1;
    s.ffmpeg_version = "5.1";
    s.input_path = "/media/input";
    s.output_path = "/media/input/_output";
    s.total_files = 150000;
    s.processed_files = 100000;
    s.processed.reserve(100000);
    for (int i = 0; i < 100000; ++i) {
        std::string name = "/media/input/folder" + std::to_string(i % 97) + "/picture_" +
                           std::to_string(i) + ".jpg";
        // The test by 7 comes first, so an index such as 21, divisible by both 7 and 3, becomes an
        // error. Index 9 gives a true verdict and index 10 a false one.
        s.processed.push_back(i % 7 == 0   ? ProcessedEntry::error(name, "Detection failed: x")
                              : i % 3 == 0 ? ProcessedEntry::verdict(name, true)
                                           : ProcessedEntry::verdict(name, false));
    }
    // The start lies 60 seconds back, so that 4,500 frames done agree with the rate of 75.0 (4500
    // / 60).
    s.current_video = VideoProgress{"/media/input/videos/holiday.mp4",       90000, 4500, 12,
                                    Clock::now() - std::chrono::seconds(60), 75.0};
    return s;
}

void BM_DrawFrame(benchmark::State& st) {
    AppState s = big_state();
    term::Buffer buf(term::Rect{0, 0, 200, 60});
    for (auto _ : st) {
        // The same buffer serves each iteration, so the cost of clearing it belongs to the
        // measured time.
        buf.reset();
        term::Frame f(buf);
        ui::draw(f, s);
        benchmark::DoNotOptimize(buf.cells().data());
    }
}
BENCHMARK(BM_DrawFrame)->Unit(benchmark::kMicrosecond);

// The whole frame as the event loop does it: draw, diff against the last frame, write.
class NullIo : public term::TerminalIo {
  public:
    // Sums what the terminal writes over the whole benchmark; the counter at the end divides it by
    // the iterations.
    std::size_t bytes = 0;
    term::IoResult<> write(std::string_view b) override {
        bytes += b.size();
        return {};
    }
    term::IoResult<> flush() override { return {}; }
    term::IoResult<term::Size> size() override { return term::Size{200, 60}; }
    term::IoResult<bool> poll_event(std::chrono::milliseconds) override { return false; }
    term::IoResult<term::Event> read_event() override {
        return std::unexpected(std::make_error_code(std::errc::io_error));
    }
};

void BM_TerminalFrame(benchmark::State& st) {
    AppState s = big_state();
    NullIo io;
    auto terminal = term::Terminal::create(io);
    std::uint64_t frame = 4500;
    for (auto _ : st) {
        s.current_video->frames_done = ++frame; // one changing row, as during a video
        auto r = (*terminal)->draw([&](term::Frame& f) { ui::draw(f, s); });
        benchmark::DoNotOptimize(r);
    }
    // kAvgIterations divides the total by the iteration count: 5,000 bytes over 10 iterations show
    // as 500.
    st.counters["bytes/frame"] =
        benchmark::Counter(double(io.bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TerminalFrame)->Unit(benchmark::kMicrosecond);

// 100,000 frame events queued, then drained as the event loop does: one lock per event.
void BM_ApplyFrameBurst(benchmark::State& st) {
    for (auto _ : st) {
        st.PauseTiming();
        // Draining empties the channel and changes the state, so each iteration needs new ones,
        // built while the clock is paused.
        SharedState state = make_shared_state();
        auto [tx, rx] = unbounded_channel<ProgressEvent>();
        auto [vtx, vrx] = unbounded_channel<bool>();
        // This event has to go first: the read after the drain needs current_video to be set.
        tx.send(ProgressEvent::VideoStarted{200000, "clip.mp4"});
        for (std::uint64_t f = 1; f <= 100000; ++f)
            tx.send(ProgressEvent::VideoFrame{f, f % 5 == 0});
        st.ResumeTiming();
        drain_messages(*state, rx, vrx);
        benchmark::DoNotOptimize(state->lock()->current_video->frames_done);
    }
}
// The count is fixed because the library would otherwise choose it from the timed part alone,
// while each iteration also queues 100,001 events off the clock.
BENCHMARK(BM_ApplyFrameBurst)->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace

BENCHMARK_MAIN();
