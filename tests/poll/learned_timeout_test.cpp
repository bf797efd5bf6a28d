// A station's time-out learnt from its latencies and its late replies: the
// rule, its bounds, the floor of a request, and when a learnt one changes.
#include "engine/learned_timeout.h"

#include <gtest/gtest.h>

#include <vector>

namespace vantor::poll {
namespace {

using std::chrono::microseconds;

microseconds Ms(double ms) { return microseconds(static_cast<long long>(ms * 1000)); }

// One thing the station showed: the p99 of its latencies at a learning, or
// a late reply's lateness after the time-out.
struct Step {
    enum Kind { P99, Late } kind;
    double ms;
};

struct RuleCase {
    const char *what;
    int maxMs;
    std::vector<Step> steps;
    double timeoutMs;
    bool learnt;
    int lastChange; // the step that last changed the time-out; -1: none did
};

void PrintTo(const RuleCase &c, std::ostream *os) { *os << c.what; }

class TimeoutRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(TimeoutRule, GivesTheTimeOutOfWhatTheStationShowed) {
    const RuleCase &c = GetParam();
    LearnedTimeout timeout({true, Ms(200), Ms(c.maxMs)});
    const Clock::time_point start = Clock::now();
    int lastChange = -1;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const Clock::time_point at = start + std::chrono::seconds(i + 1);
        const bool changed = c.steps[i].kind == Step::P99
                                 ? timeout.Learn(Ms(c.steps[i].ms), at)
                                 : timeout.LateReply(Ms(c.steps[i].ms), at);
        if (changed)
            lastChange = static_cast<int>(i);
    }
    EXPECT_EQ(timeout.Value(), Ms(c.timeoutMs));
    EXPECT_EQ(timeout.Learnt(), c.learnt);
    EXPECT_EQ(lastChange, c.lastChange);
    if (c.lastChange < 0)
        EXPECT_FALSE(timeout.ChangedAt());
    else
        EXPECT_EQ(timeout.ChangedAt(), start + std::chrono::seconds(c.lastChange + 1));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TimeoutRule,
    ::testing::Values(
        RuleCase{"nothing learnt yet: the first time-out", 1000, {}, 200, false, -1},
        RuleCase{"a first longer than the max starts at the max", 50, {}, 50, false, -1},
        RuleCase{"a quick station: p99 and 10 ms", 1000, {{Step::P99, 1}}, 11, true, 0},
        RuleCase{"no latency at all: the 10 ms margin", 1000, {{Step::P99, 0}}, 10, true, 0},
        RuleCase{"a slower one: four times its p99", 1000, {{Step::P99, 5}}, 20, true, 0},
        RuleCase{"where both agree", 1000, {{Step::P99, 10.0 / 3}}, 13.333, true, 0},
        RuleCase{"bounded by the max", 1000, {{Step::P99, 300}}, 1000, true, 0},
        RuleCase{"a higher max lets it grow", 5000, {{Step::P99, 300}}, 1200, true, 0},
        RuleCase{"learnt equal to the first one, it is learnt all the same",
                 1000,
                 {{Step::P99, 50}},
                 200,
                 true,
                 0},
        RuleCase{"less than an eighth more is not taken",
                 1000,
                 {{Step::P99, 1}, {Step::P99, 2}},
                 11,
                 true,
                 0},
        RuleCase{"less than an eighth less is not taken",
                 1000,
                 {{Step::P99, 5}, {Step::P99, 4.6}},
                 20,
                 true,
                 0},
        RuleCase{"an eighth more is", 1000, {{Step::P99, 1}, {Step::P99, 2.5}}, 12.5, true, 1},
        RuleCase{"and it shrinks when the latencies do",
                 1000,
                 {{Step::P99, 5}, {Step::P99, 1}},
                 11,
                 true,
                 1},
        RuleCase{"a late reply to the first time-out teaches nothing",
                 1000,
                 {{Step::Late, 30}},
                 200,
                 false,
                 -1},
        RuleCase{"a late reply lengthens a learnt one to cover it with a quarter more",
                 1000,
                 {{Step::P99, 1}, {Step::Late, 9}},
                 25,
                 true,
                 1},
        RuleCase{"and it stays covered when learnt again from quick latencies",
                 1000,
                 {{Step::P99, 1}, {Step::Late, 9}, {Step::P99, 1}},
                 25,
                 true,
                 1},
        RuleCase{"latencies that need more than the late reply win",
                 1000,
                 {{Step::P99, 1}, {Step::Late, 9}, {Step::P99, 10}},
                 40,
                 true,
                 2},
        RuleCase{"a late reply to the lengthened one lengthens it again",
                 1000,
                 {{Step::P99, 1}, {Step::Late, 9}, {Step::Late, 1}},
                 32.5,
                 true,
                 2},
        RuleCase{"its cover is bounded by the max",
                 1000,
                 {{Step::P99, 1}, {Step::Late, 900}},
                 1000,
                 true,
                 1},
        RuleCase{"a reply later than the max is no lesson",
                 1000,
                 {{Step::P99, 1}, {Step::Late, 995}},
                 11,
                 true,
                 0}));

TEST(LearnedTimeout, IsLearntAtTheTwentiethAnswerAndEveryTwentiethAfter) {
    const struct {
        uint64_t answers;
        bool due;
    } cases[] = {{0, false},  {1, false},  {19, false}, {20, true},
                 {21, false}, {39, false}, {40, true},  {400, true}};
    for (const auto &c : cases)
        EXPECT_EQ(LearnedTimeout::Due(c.answers), c.due) << c.answers;
}

// A request's time-out leaves room for its reply's wire time at the least.
TEST(LearnedTimeout, ARequestGetsTheFloorOfFiveMsAndItsReplysWireTime) {
    const struct {
        int maxMs;
        double p99Ms;
        double wireMs;
        double requestMs;
    } cases[] = {
        {1000, 1, 2, 11},  // the learnt one is longer
        {1000, 1, 10, 15}, // a long reply: 5 ms and its wire time
        {3, 1, 0, 5},      // the floor wins over the max
        {3, 1, 4, 9},      // and so does the wire time
    };
    for (const auto &c : cases) {
        LearnedTimeout timeout({true, Ms(200), Ms(c.maxMs)});
        timeout.Learn(Ms(c.p99Ms), Clock::now());
        EXPECT_EQ(timeout.For(Ms(c.wireMs)), Ms(c.requestMs))
            << c.maxMs << " ms max, " << c.wireMs << " ms wire";
    }
}

} // namespace
} // namespace vantor::poll
