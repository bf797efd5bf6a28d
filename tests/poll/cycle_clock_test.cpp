// Where a cycle ends and how long it took, as tables of what the poll loop
// tells the clock, with the times in milliseconds.
#include "engine/cycle_clock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantor::poll {
namespace {

const BlockKey kA{1, 3, 0, 8};
const BlockKey kB{1, 3, 100, 8};
const BlockKey kC{2, 3, 0, 4};

struct Tick {
    enum class Kind { List, FirstTry, Done, Restart } kind;
    int atMs = 0;
    bool cyclic = false; // FirstTry: of `key`; Done: the request done was
    BlockKey key{};      // FirstTry's block
    NextRequest next{};  // Done
    int cycleMs = -1;    // Done: the cycle that ended, -1 none
    bool empty = false;  // List
};

Tick List(bool empty = false) { return {Tick::Kind::List, 0, false, {}, {}, -1, empty}; }
Tick First(int atMs, BlockKey key) { return {Tick::Kind::FirstTry, atMs, true, key}; }
Tick FirstOneShot(int atMs) { return {Tick::Kind::FirstTry, atMs, false, {}}; }
Tick Done(int atMs, bool cyclic, NextRequest next, int cycleMs = -1) {
    return {Tick::Kind::Done, atMs, cyclic, {}, next, cycleMs};
}
Tick Restart(int atMs) { return {Tick::Kind::Restart, atMs}; }
NextRequest Next(BlockKey key) { return {true, key}; }
const NextRequest kNextOneShot{true, std::nullopt};
const NextRequest kNothingNext{false, std::nullopt};

struct CycleCase {
    const char *name;
    std::vector<Tick> ticks;
};

class CycleClockCase : public ::testing::TestWithParam<CycleCase> {};

TEST_P(CycleClockCase, EndsCyclesWhereTheTableSays) {
    CycleClock clock;
    const auto at = [](int ms) { return Clock::time_point{} + std::chrono::milliseconds(ms); };
    int index = 0;
    for (const Tick &t : GetParam().ticks) {
        switch (t.kind) {
        case Tick::Kind::List:
            clock.ListReplaced(t.empty);
            break;
        case Tick::Kind::FirstTry:
            clock.FirstTry(t.cyclic ? std::optional<BlockKey>(t.key) : std::nullopt, at(t.atMs));
            break;
        case Tick::Kind::Restart:
            clock.Restart(at(t.atMs));
            break;
        case Tick::Kind::Done: {
            const auto length = clock.Done(t.cyclic, t.next, at(t.atMs));
            const int ms =
                length ? int(std::chrono::duration_cast<std::chrono::milliseconds>(*length).count())
                       : -1;
            EXPECT_EQ(ms, t.cycleMs) << "tick " << index;
            break;
        }
        }
        ++index;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CycleClockCase,
    ::testing::Values(
        // The cycle ends when the block that opened it is next again.
        CycleCase{"TwoBlocksRotate",
                  {List(), First(0, kA), Done(10, true, Next(kB)), First(10, kB),
                   Done(25, true, Next(kA), 25), First(25, kA), Done(30, true, Next(kB)),
                   First(30, kB), Done(50, true, Next(kA), 25)}},
        CycleCase{"OneBlockIsACycleEachTime",
                  {List(), First(0, kA), Done(8, true, Next(kA), 8), First(8, kA),
                   Done(20, true, Next(kA), 12)}},
        // A one-shot read between cyclic blocks is part of the cycle it falls in.
        CycleCase{"OneShotsInBetweenStayInTheCycle",
                  {List(), First(0, kA), Done(5, true, kNextOneShot), FirstOneShot(5),
                   Done(9, false, Next(kA), 9)}},
        // A retried opener does not end the cycle: nothing cyclic was done yet.
        CycleCase{"TheOpenerAloneEndsNothing", {List(), First(0, kA), Done(3, false, Next(kA))}},
        // A new list: its first block opens the next cycle, whose time counts
        // from the old one's start, so the failures that changed it stay in.
        CycleCase{"ANewListKeepsTheTimeOfTheCycleInProgress",
                  {List(), First(0, kA), Done(10, true, Next(kB)), List(), First(10, kC),
                   Done(30, true, Next(kC), 30)}},
        // Nothing cyclic: a cycle is what was due, timed from its first request.
        CycleCase{"NothingCyclicEndsWhenNothingIsDue",
                  {List(true), FirstOneShot(100), Done(110, false, kNextOneShot), FirstOneShot(110),
                   Done(130, false, kNothingNext, 30), FirstOneShot(500),
                   Done(520, false, kNothingNext, 20)}},
        // After a pause between cycles, the next cycle counts from its end.
        CycleCase{"ARestartAfterAPause",
                  {List(), First(0, kA), Done(10, true, Next(kA), 10), Restart(100), First(100, kA),
                   Done(112, true, Next(kA), 12)}},
        // Before cyclic polling starts, one-shot requests make no cycles.
        CycleCase{"NoCyclesBeforeAList",
                  {FirstOneShot(0), Done(5, false, kNothingNext), FirstOneShot(5),
                   Done(9, false, kNothingNext)}}),
    [](const ::testing::TestParamInfo<CycleCase> &info) { return std::string(info.param.name); });

} // namespace
} // namespace vantor::poll
