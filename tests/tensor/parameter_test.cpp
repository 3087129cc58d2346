/*
 * Tests how a parameter gets its id and its value. An id is built from eight random bytes. A value
 * comes either from an initialiser that runs at the first read, once even with several threads
 * reading, or from a load that replaces it. The state is checked along the way.
 */
#include "reference.hpp"
#include "tensor/parameter.hpp"

#include <atomic>
#include <thread>

namespace vashtralen::test {
namespace {

TEST(ParameterId, FirstDrawnByteIsLeastSignificant) {
    thread_rng().seed(42);
    std::uint64_t want = 0;
    for (int i = 0; i < 8; ++i)
        want |= std::uint64_t(random_byte()) << (8 * i);
    // Seeding again replays the same eight bytes for the id; bytes 1, 2 and then zeros would give
    // 0x0201.
    thread_rng().seed(42);
    EXPECT_EQ(ParameterId::random().value(), want);
    EXPECT_NE(ParameterId::random(), ParameterId::random());
}

TEST(Parameter, InitialisedOnceUnderConcurrentFirstReads) {
    std::atomic<int> runs{0};
    Parameter<Cpu> p(cpu(), {2, 3}, [&](const Device<Cpu>& d) {
        runs.fetch_add(1);
        // Keeps the initialiser running long enough for the other threads to ask for the value
        // meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return T::uniform({2, 3}, 1.0f, d);
    });
    EXPECT_EQ(p.state(), ParameterState::Deferred);
    EXPECT_EQ(runs.load(), 0);
    std::vector<std::thread> threads;
    // Sized before the threads start, so each writes its own slot without a lock.
    std::vector<T> seen(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] { seen[i] = p.value(); });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(p.state(), ParameterState::Initialised);
    for (const auto& s : seen)
        EXPECT_EQ(s.storage(), seen[0].storage());
    EXPECT_EQ(p.value().storage(), seen[0].storage());
    EXPECT_EQ(runs.load(), 1);
}

TEST(Parameter, LoadReplacesIdAndDropsInitialiser) {
    bool ran = false;
    Parameter<Cpu> p(ParameterId(7), cpu(), {4}, [&](const Device<Cpu>& d) {
        ran = true;
        return T::zeros({4}, d);
    });
    EXPECT_EQ(p.id(), ParameterId(7));
    // Loading before any read means the initialiser must not run, even when the value is read
    // afterwards.
    p.load(ParameterId(99), T::from_vector({1, 2, 3, 4}, {4}, cpu()));
    EXPECT_EQ(p.state(), ParameterState::Loaded);
    EXPECT_EQ(p.id(), ParameterId(99));
    EXPECT_EQ(p.value().to_vector(), (std::vector<float>{1, 2, 3, 4}));
    EXPECT_FALSE(ran);
    Parameter<Cpu> moved = std::move(p);
    EXPECT_EQ(moved.id(), ParameterId(99));
}

TEST(Parameter, InitialiserOfTheWrongShapePanicsAndStaysDeferred) {
    Parameter<Cpu> p(cpu(), {4}, [](const Device<Cpu>& d) { return T::zeros({5}, d); });
    expect_panic([&] { return p.value(); }, {"[5]", "[4]"});
    // A failed initialisation must not count as done.
    EXPECT_EQ(p.state(), ParameterState::Deferred);
}

} // namespace
} // namespace vashtralen::test
