#include "tensor/tensor.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <omp.h>
#include <optional>
#include <thread>

#if defined(__linux__)
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <sched.h>
#include <string>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <unistd.h>
#endif

namespace vashtralen {

namespace {

#if defined(__linux__)

// Cores the process may run on, and whether that is the whole machine (the kernel's count of
// runnable tasks is for the whole machine).
std::pair<int, bool> usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int online = get_nprocs();
    if (sched_getaffinity(0, sizeof set, &set) != 0) return {online, true};
    const int mine = CPU_COUNT(&set);
    return {mine, mine >= online};
}

// Tasks running or waiting for a core on the whole machine, this process's included.
std::optional<int> runnable_tasks() {
    std::ifstream f("/proc/stat");
    std::string line;
    while (std::getline(f, line))
        if (line.starts_with("procs_running ")) return std::atoi(line.c_str() + 14);
    return std::nullopt;
}

// This process's threads that are running or waiting for a core.
int own_runnable_threads() {
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return 1;
    int n = 0;
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/stat");
        std::string stat;
        std::getline(f, stat);
        // The state follows the name, which is in parentheses and may hold anything.
        const auto close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'R') ++n;
    }
    closedir(dir);
    return std::max(n, 1);
}

// Runnable tasks of other programs, if the system tells: the least of a few readings a moment
// apart, so that a task that runs only briefly does not count.
std::optional<double> measure_others_runnable() {
    const auto [cores, whole_machine] = usable_cores();
    (void)cores;
    if (!whole_machine) return std::nullopt;
    std::optional<int> least;
    for (int i = 0; i < 3; ++i) {
        if (i) std::this_thread::sleep_for(std::chrono::microseconds(500));
        const auto all = runnable_tasks();
        if (!all) return std::nullopt;
        const int others = std::max(0, *all - own_runnable_threads());
        least = least ? std::min(*least, others) : others;
    }
    return *least;
}

// The last reading while it is fresh: a scan asks how many passes to run side by side and then,
// for each of them, how many threads to take, all within a moment.
std::optional<double> others_runnable() {
    using Clock = std::chrono::steady_clock;
    static std::mutex mutex;
    static Clock::time_point taken;
    static std::optional<double> last;
    std::lock_guard lock(mutex);
    const auto now = Clock::now();
    if (taken == Clock::time_point{} || now - taken > std::chrono::milliseconds(100)) {
        last = measure_others_runnable();
        taken = Clock::now();
    }
    return last;
}

// The kernel's sched_attr up to its first version's end (glibc 2.36 wraps neither call).
struct SchedAttr {
    std::uint32_t size;
    std::uint32_t policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime;
    std::uint64_t deadline;
    std::uint64_t period;
};
static_assert(sizeof(SchedAttr) == 48);

constexpr std::uint32_t kSchedOther = 0, kSchedBatch = 3;
constexpr std::uint64_t kResetOnFork = 0x01;

// The calling thread's scheduling record, where the kernel gives it.
std::optional<SchedAttr> own_sched_attr() {
    SchedAttr attr{};
    if (::syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) != 0) return std::nullopt;
    return attr;
}

#else

std::pair<int, bool> usable_cores() {
    return {static_cast<int>(std::max(1u, std::thread::hardware_concurrency())), true};
}

std::optional<double> others_runnable() {
    return std::nullopt;
}

#endif

// Where the machine is shared, the pass's threads take short turns on their cores: a thread that
// lost its core to another program then gets it back within a short turn of that program's,
// rather than a full one, and each layer waits that much less for its last thread. Set from the
// calling thread over the team the next pass will use; each thread asks the kernel only when its
// own setting changes.
void set_team_turns(int threads, bool short_turns) {
    thread_local int set_threads = 0;
    thread_local bool set_short = false;
    if (short_turns == set_short && (threads <= set_threads || !short_turns)) return;
    const int team = std::max(threads, set_threads);
#pragma omp parallel num_threads(team)
    {
        thread_local bool mine = false;
        if (mine != short_turns) {
            detail::request_short_turns(short_turns);
            mine = short_turns;
        }
    }
    set_threads = team;
    set_short = short_turns;
}

} // namespace

// OpenMP keeps the thread count per calling thread, and oneDNN and our own loops read it there.
int processor_threads() {
    return omp_get_max_threads();
}

int processor_thread_share(std::size_t passes) {
    const auto n = static_cast<std::size_t>(processor_threads());
    return static_cast<int>(std::max<std::size_t>(1, n / std::max<std::size_t>(1, passes)));
}

namespace detail {

int pass_threads(int limit, int cores, double others) {
    limit = std::max(1, limit);
    const bool every_core = limit == cores;
    cores = std::max(limit, cores);
    // A pass on a share of the cores meets that share of the other work.
    const double mine = others * limit / cores;
    // While the other work leaves at least half of the share free, the pass keeps off its cores:
    // a thread of the pass that waits for a core holds up every layer. Beyond that, fewer threads
    // would only shrink the pass's share of a machine it must share anyway. There, one thread more
    // than the cores makes libgomp wait with a short spin (its rule for more threads than CPUs):
    // its long default spin would burn, at each of the pass's barriers, the time slices that the
    // threads still working need.
    if (mine > limit / 2.0) return every_core ? limit + 1 : limit;
    const int step = (limit + 7) / 8;
    const int give_up = static_cast<int>(std::lround(mine));
    const int steps = (give_up + step - 1) / step;
    return std::max((limit + 1) / 2, limit - steps * step);
}

std::size_t passes_at_once(std::size_t busy_passes, int threads, int cores, double others) {
    if (others <= cores / 2.0) return 1;
    const auto most = static_cast<std::size_t>(std::max(1, threads / 2));
    return std::clamp<std::size_t>(busy_passes, 1, most);
}

bool request_short_turns(bool short_turns) {
#if defined(__linux__)
    // Whether this thread's reset-on-fork flag is one this request added.
    thread_local bool added_reset = false;
    auto read = own_sched_attr();
    if (!read) return false;
    SchedAttr attr = *read;
    // Real-time and idle policies and a raised priority are the user's choice; leave them be.
    if (attr.policy != kSchedOther && attr.policy != kSchedBatch) return false;
    if (short_turns && attr.nice < 0) return false;
    // The policy and nice value just read go back unchanged; only the turn length differs
    // (0 is the kernel's default). Threads and processes started from a thread with short turns
    // would inherit them: the reset-on-fork flag starts them with the default (it changes nothing
    // else at a nice value of 0 or more).
    attr.size = sizeof attr;
    attr.flags &= kResetOnFork;
    if (short_turns) {
        added_reset = added_reset || !(attr.flags & kResetOnFork);
        attr.flags |= kResetOnFork;
    } else if (added_reset) {
        attr.flags &= ~kResetOnFork;
    }
    attr.runtime = short_turns ? kShortTurnNs : 0;
    if (::syscall(SYS_sched_setattr, 0, &attr, 0) != 0) return false;
    if (!short_turns) added_reset = false;
    return true;
#else
    (void)short_turns;
    return false;
#endif
}

std::uint64_t turn_length_ns() {
#if defined(__linux__)
    const auto attr = own_sched_attr();
    return attr ? attr->runtime : 0;
#else
    return 0;
#endif
}

} // namespace detail

std::size_t processor_passes_at_once(std::size_t busy_passes) {
    const auto others = others_runnable();
    if (!others) return 1;
    return detail::passes_at_once(busy_passes, processor_threads(), usable_cores().first, *others);
}

int processor_threads_for_next_pass() {
    const int limit = processor_threads();
    const auto others = others_runnable();
    if (!others) return limit;
    const int threads = detail::pass_threads(limit, usable_cores().first, *others);
    set_team_turns(threads, *others >= 1);
    return threads;
}

ProcessorThreadLimit::ProcessorThreadLimit(int threads) : previous_(omp_get_max_threads()) {
    omp_set_num_threads(std::max(1, threads));
}

ProcessorThreadLimit::~ProcessorThreadLimit() {
    omp_set_num_threads(previous_);
}

} // namespace vashtralen
