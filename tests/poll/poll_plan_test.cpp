// The poll plan's decisions as tables: given the variables and what the
// requests came to, which blocks it puts in the cyclic list, which one-shot
// reads it asks for and when, and what status each value gets.
#include "engine/poll_plan.h"
#include "variable_specs.h"

#include <gtest/gtest.h>

#include <functional>

namespace vantor::poll {
namespace {

using std::chrono::milliseconds;

const Clock::time_point kStart{};

Clock::time_point At(int ms) { return kStart + milliseconds(ms); }

// One thing that happened on the line, at a time in milliseconds.
struct Event {
    enum class Kind { CyclicRead, StationEnd } kind;
    BlockKey key; // of a read; its station for a StationEnd
    RequestEnd end;
    int atMs = 0;
};

Event Hole(BlockKey key, int code = 2, int atMs = 0) {
    return {Event::Kind::CyclicRead, key, {EndKind::Exception, code}, atMs};
}
Event Good(BlockKey key, int atMs = 0) {
    return {Event::Kind::CyclicRead, key, {EndKind::Good, 0}, atMs};
}
Event Silent(int station, int atMs = 0) {
    return {Event::Kind::StationEnd, {station, 0, 0, 0}, {EndKind::NoAnswer, 0}, atMs};
}
Event Answers(int station, EndKind end = EndKind::Good, int atMs = 0) {
    return {Event::Kind::StationEnd, {station, 0, 0, 0}, {end, 2}, atMs};
}

void Apply(PollPlan &plan, const std::vector<Event> &events) {
    for (const Event &e : events) {
        if (e.kind == Event::Kind::CyclicRead)
            plan.ReadEnded(e.key, true, e.end, At(e.atMs));
        else
            plan.StationRequestEnded(e.key.station, e.end, At(e.atMs));
    }
}

QStringList Names(const QList<Variable> &vars, const QList<int> &indices) {
    QStringList names;
    for (int i : indices)
        names << vars[i].name;
    return names;
}

struct CyclicCase {
    const char *what;
    std::vector<const char *> vars;
    std::function<void(PlanSettings &)> settings;
    std::vector<Event> events;
    QStringList compiled;
    QList<BlockKey> ready;
};

std::ostream &operator<<(std::ostream &out, const CyclicCase &c) { return out << c.what; }

class CyclicList : public ::testing::TestWithParam<CyclicCase> {};

TEST_P(CyclicList, HoldsWhatThePlanDecided) {
    const CyclicCase &c = GetParam();
    const QList<Variable> vars = Vars(c.vars);
    PlanSettings settings;
    if (c.settings)
        c.settings(settings);
    PollPlan plan(vars, settings, kStart);
    plan.TakeCyclic();
    Apply(plan, c.events);
    const vantor::poll::CyclicList list = plan.TakeCyclic();
    EXPECT_EQ(Names(vars, list.compiled), c.compiled);
    EXPECT_EQ(list.ready, c.ready);
    EXPECT_FALSE(plan.CyclicChanged());
}

// Words 0-3, 10 and 20 of station 1: one compiled block 0+21 over a hole at word 10.
const std::vector<const char *> kHoleVars = {"name=a,station=1,area=3,address=0,count=4",
                                             "name=h,station=1,area=3,address=20",
                                             "name=c,station=1,area=3,address=40"};
const BlockKey kHoleBlock{1, 3, 0, 21};

// Holding registers 100-103, 110 and 120 of station 1: one table block of
// 21 registers over a hole at 110, the first in the local copy.
const std::vector<const char *> kTableHoleVars = {"name=a,holding_register=100,count=4",
                                                  "name=h,holding_register=110",
                                                  "name=c,holding_register=120"};
const BlockKey kTableBlock{1, 3, 0, 21};

INSTANTIATE_TEST_SUITE_P(
    Decisions, CyclicList,
    ::testing::Values(
        CyclicCase{"every variable compiled at first, periodic ones left out",
                   {"name=a,area=3,address=0", "name=s,area=3,address=2,period_ms=5000"},
                   nullptr,
                   {},
                   {"a"},
                   {}},
        CyclicCase{"one cycle of exception 02 is not yet a hole",
                   kHoleVars,
                   nullptr,
                   {Hole(kHoleBlock)},
                   {"a", "h", "c"},
                   {}},
        CyclicCase{"a good reply between two exceptions starts the count again",
                   kHoleVars,
                   nullptr,
                   {Hole(kHoleBlock), Good(kHoleBlock), Hole(kHoleBlock)},
                   {"a", "h", "c"},
                   {}},
        CyclicCase{"two cycles of exception 02: the block's variables halved into ready blocks",
                   kHoleVars,
                   nullptr,
                   {Hole(kHoleBlock), Hole(kHoleBlock)},
                   {},
                   {{1, 3, 0, 4}, {1, 3, 10, 11}}},
        CyclicCase{"exception 03 splits too",
                   kHoleVars,
                   nullptr,
                   {Hole(kHoleBlock, 3), Hole(kHoleBlock, 3)},
                   {},
                   {{1, 3, 0, 4}, {1, 3, 10, 11}}},
        CyclicCase{"other exceptions are no hole",
                   kHoleVars,
                   nullptr,
                   {Hole(kHoleBlock, 4), Hole(kHoleBlock, 4), Hole(kHoleBlock, 6)},
                   {"a", "h", "c"},
                   {}},
        CyclicCase{"a ready block that fails is halved at once; the lone failing one leaves",
                   kHoleVars,
                   nullptr,
                   {Hole(kHoleBlock), Hole(kHoleBlock), Good({1, 3, 0, 4}), Hole({1, 3, 10, 11}),
                    Hole({1, 3, 10, 1})},
                   {},
                   {{1, 3, 0, 4}, {1, 3, 20, 1}}},
        CyclicCase{"--no-split keeps the failing block",
                   kHoleVars,
                   [](PlanSettings &s) { s.split = false; },
                   {Hole(kHoleBlock), Hole(kHoleBlock), Hole(kHoleBlock)},
                   {"a", "h", "c"},
                   {}},
        CyclicCase{
            "splits survive a demotion and a recovery of the station",
            kHoleVars,
            nullptr,
            {Hole(kHoleBlock), Hole(kHoleBlock), Silent(1), Silent(1), Silent(1), Answers(1)},
            {},
            {{1, 3, 0, 4}, {1, 3, 10, 11}}},
        CyclicCase{"bit variables split into byte-aligned blocks of bytes",
                   {"name=a,station=1,area=1,address=0.0", "name=b,station=1,area=1,address=0.5",
                    "name=c,station=1,area=1,address=2.3,count=10"},
                   nullptr,
                   {Hole({1, 1, 0, 5}), Hole({1, 1, 0, 5})},
                   {},
                   {{1, 1, 0, 1}, {1, 1, 0, 4}}},
        CyclicCase{"a long variable split out is cut at max-units",
                   {"name=long,station=1,area=3,address=0,count=10",
                    "name=y,station=1,area=3,address=22", "name=x,station=1,area=3,address=40"},
                   [](PlanSettings &s) { s.maxUnits = 4; },
                   {Hole({1, 3, 8, 4}), Hole({1, 3, 8, 4})},
                   {"x"},
                   {{1, 3, 0, 4}, {1, 3, 4, 4}, {1, 3, 8, 2}, {1, 3, 11, 1}}},
        CyclicCase{"a lone variable failing in a compiled block is a bad address at once",
                   {"name=a,station=1,area=3,address=0", "name=x,station=1,area=3,address=40"},
                   nullptr,
                   {Hole({1, 3, 0, 1}), Hole({1, 3, 0, 1})},
                   {"x"},
                   {}},
        CyclicCase{"table variables are ready blocks from the start, a table in each",
                   {"name=a,holding_register=100,count=4", "name=h,holding_register=110",
                    "name=c,holding_register=120", "name=i,input_register=100"},
                   nullptr,
                   {},
                   {},
                   {kTableBlock, {1, 3, 21, 1}}},
        CyclicCase{"one cycle of exception 02 in a table block is not yet a hole",
                   kTableHoleVars,
                   nullptr,
                   {Hole(kTableBlock)},
                   {},
                   {kTableBlock}},
        CyclicCase{"two cycles of exception 02: the table block halved",
                   kTableHoleVars,
                   nullptr,
                   {Hole(kTableBlock), Hole(kTableBlock)},
                   {},
                   {{1, 3, 0, 4}, {1, 3, 10, 11}}},
        CyclicCase{"a failing half of a table block is halved at once",
                   kTableHoleVars,
                   nullptr,
                   {Hole(kTableBlock), Hole(kTableBlock), Hole({1, 3, 10, 11})},
                   {},
                   {{1, 3, 0, 4}, {1, 3, 10, 1}, {1, 3, 20, 1}}},
        CyclicCase{"--no-split keeps a failing table block",
                   kTableHoleVars,
                   [](PlanSettings &s) { s.split = false; },
                   {Hole(kTableBlock), Hole(kTableBlock), Hole(kTableBlock)},
                   {},
                   {kTableBlock}},
        CyclicCase{"a periodic table variable is left out of its block",
                   {"name=t,holding_register=100", "name=p,holding_register=103,period_ms=500"},
                   nullptr,
                   {},
                   {},
                   {{1, 3, 0, 1}}},
        CyclicCase{"coils in a byte-aligned block of bytes",
                   {"name=a,coil=5", "name=b,coil=20,count=3"},
                   nullptr,
                   {},
                   {},
                   {{1, 1, 0, 3}}},
        CyclicCase{"three give-ups without an answer demote a station, its blocks leave",
                   {"name=a,station=1,area=3,address=0", "name=b,station=2,area=3,address=0"},
                   nullptr,
                   {Silent(2), Silent(2), Silent(2)},
                   {"a"},
                   {}},
        CyclicCase{"an exception is an answer: the count of silent give-ups starts again",
                   {"name=a,station=1,area=3,address=0", "name=b,station=2,area=3,address=0"},
                   nullptr,
                   {Silent(2), Silent(2), Answers(2, EndKind::Exception), Silent(2), Silent(2)},
                   {"a", "b"},
                   {}},
        CyclicCase{"damaged replies neither demote nor count as an answer",
                   {"name=b,station=2,area=3,address=0"},
                   nullptr,
                   {Silent(2), Silent(2), Answers(2, EndKind::Garbled), Silent(2)},
                   {},
                   {}},
        CyclicCase{"the first answer brings a demoted station's blocks back",
                   {"name=a,station=1,area=3,address=0", "name=b,station=2,area=3,address=0"},
                   nullptr,
                   {Silent(2), Silent(2), Silent(2), Answers(2)},
                   {"a", "b"},
                   {}},
        CyclicCase{"--offline-after sets the number of give-ups",
                   {"name=b,station=2,area=3,address=0"},
                   [](PlanSettings &s) { s.demoteAfter = 1; },
                   {Silent(2)},
                   {},
                   {}}));

// Beside table variables the area/address variables are compiled as ever;
// the table block is read where the layout keeps it.
TEST(TableVariables, AreReadWhereTheLayoutKeepsThem) {
    const QList<Variable> vars =
        Vars({"name=w,area=3,address=0", "name=t,holding_register=0,count=2",
              "name=w2,area=3,address=6"});
    PollPlan plan(vars, PlanSettings{}, kStart);
    const vantor::poll::CyclicList list = plan.TakeCyclic();
    EXPECT_EQ(Names(vars, list.compiled), QStringList({"w", "w2"}));
    const int local = plan.Tables().PlaceOf(1).first;
    EXPECT_EQ(list.ready, QList<BlockKey>({{1, 3, local, 2}}));
    EXPECT_EQ(plan.VarsCovering({1, 3, local, 2}), std::vector<int>({1}));
    EXPECT_EQ(plan.VarsCovering({1, 3, 0, 4}), std::vector<int>({0, 2}));
    EXPECT_EQ(plan.ReadBlocksOf(1), QList<BlockKey>({{1, 3, local, 2}}));
}

// Due one-shot reads: what the plan asks for at each moment, given what the
// earlier ones came to.
struct Probe {
    int atMs;        // ask for due reads at this time
    QStringList due; // "name:purpose" expected
    EndKind end;     // each of them then ends so
    int tookMs = 0;  // that long after they were asked for
};

struct DueCase {
    const char *what;
    std::vector<const char *> vars;
    std::vector<Event> before;
    std::vector<Probe> probes;
};

std::ostream &operator<<(std::ostream &out, const DueCase &c) { return out << c.what; }

QString PurposeName(ReadPurpose purpose) {
    switch (purpose) {
    case ReadPurpose::Period:
        return QStringLiteral("period");
    case ReadPurpose::BadAddressProbe:
        return QStringLiteral("bad-address");
    case ReadPurpose::StationProbe:
        break;
    }
    return QStringLiteral("station");
}

class DueReads : public ::testing::TestWithParam<DueCase> {};

TEST_P(DueReads, ComeAtTheirTimes) {
    const DueCase &c = GetParam();
    const QList<Variable> vars = Vars(c.vars);
    PlanSettings settings;
    settings.probeFirst = milliseconds(1000);
    settings.probeMax = milliseconds(4000);
    PollPlan plan(vars, settings, kStart);
    Apply(plan, c.before);
    for (const Probe &probe : c.probes) {
        QStringList due;
        const QList<PlannedRead> reads = plan.TakeDueReads(At(probe.atMs));
        for (const PlannedRead &read : reads)
            due << vars[read.var].name + QLatin1Char(':') + PurposeName(read.purpose);
        EXPECT_EQ(due, probe.due) << "at " << probe.atMs << " ms";
        const int endMs = probe.atMs + probe.tookMs;
        for (const PlannedRead &read : reads) {
            plan.StationRequestEnded(vars[read.var].station, {probe.end, 2}, At(endMs));
            plan.PlannedReadEnded(read, {probe.end, 2}, At(endMs));
        }
    }
}

const std::vector<const char *> kTwoStations = {"name=a,station=1,area=3,address=0",
                                                "name=b,station=2,area=3,address=0",
                                                "name=b2,station=2,area=3,address=8,period_ms=500"};

INSTANTIATE_TEST_SUITE_P(
    Decisions, DueReads,
    ::testing::Values(
        DueCase{"a periodic variable is read at once, then once per period",
                {"name=s,area=3,address=0,period_ms=500"},
                {},
                {{0, {"s:period"}, EndKind::Good},
                 {499, {}, EndKind::Good},
                 {500, {"s:period"}, EndKind::Good},
                 {600, {}, EndKind::Good}}},
        // Cycles paced by --interval start on the period's grid; a period
        // counted from the reply would miss every other one.
        DueCase{"the period runs from when the read was due, not from its reply",
                {"name=s,area=3,address=0,period_ms=500"},
                {},
                {{0, {"s:period"}, EndKind::Good, 3},
                 {500, {"s:period"}, EndKind::Good, 3},
                 {1000, {"s:period"}, EndKind::Good, 3},
                 {1499, {}, EndKind::Good}}},
        DueCase{"a read that took longer than its period is asked for once more, not in a burst",
                {"name=s,area=3,address=0,period_ms=500"},
                {},
                {{0, {"s:period"}, EndKind::Good, 1200},
                 {1200, {"s:period"}, EndKind::Good},
                 {1200, {}, EndKind::Good},
                 {1699, {}, EndKind::Good},
                 {1700, {"s:period"}, EndKind::Good}}},
        DueCase{"a purged read is asked for again at once",
                {"name=s,area=3,address=0,period_ms=500"},
                {},
                {{0, {"s:period"}, EndKind::Dropped}, {1, {"s:period"}, EndKind::Good}}},
        DueCase{"a demoted station is probed after 1, 2, 4, 4 s, with its first variable only",
                kTwoStations,
                {},
                {{0, {"b2:period"}, EndKind::NoAnswer},
                 {500, {"b2:period"}, EndKind::NoAnswer},
                 {1000, {"b2:period"}, EndKind::NoAnswer}, // the third: station 2 demoted
                 {1999, {}, EndKind::NoAnswer},
                 {2000, {"b:station"}, EndKind::NoAnswer},
                 {3999, {}, EndKind::NoAnswer},
                 {4000, {"b:station"}, EndKind::NoAnswer},
                 {8000, {"b:station"}, EndKind::NoAnswer},
                 {11999, {}, EndKind::NoAnswer},
                 {12000, {"b:station"}, EndKind::Good},
                 // back online: the periodic read that waited goes out
                 {12000, {"b2:period"}, EndKind::Good}}},
        DueCase{"a purged probe goes out again at once, then the back-off goes on",
                {"name=a,station=1,area=3,address=0", "name=b,station=2,area=3,address=0"},
                {Silent(2), Silent(2), Silent(2)},
                {{999, {}, EndKind::Good},
                 {1200, {"b:station"}, EndKind::Dropped},
                 {1200, {"b:station"}, EndKind::NoAnswer},
                 {3199, {}, EndKind::Good},
                 {3200, {"b:station"}, EndKind::Good},
                 {900000, {}, EndKind::Good}}},
        DueCase{"a bad address is probed every 60 s until it answers",
                kHoleVars,
                {Hole(kHoleBlock), Hole(kHoleBlock), Hole({1, 3, 10, 11}, 2, 10),
                 Hole({1, 3, 10, 1}, 2, 20)},
                {{60019, {}, EndKind::Exception},
                 {60020, {"h:bad-address"}, EndKind::Exception},
                 {120019, {}, EndKind::Good},
                 {120020, {"h:bad-address"}, EndKind::Good},
                 {300000, {}, EndKind::Good}}}));

// Which stations get no more blocks in this cycle: those that gave up on a
// request for want of an answer, until the cycle ends or they answer.
struct SkipCase {
    const char *what;
    std::vector<Event> events;
    bool cycleEnds; // after the events
    bool skips1;
};

std::ostream &operator<<(std::ostream &out, const SkipCase &c) { return out << c.what; }

class RestOfCycle : public ::testing::TestWithParam<SkipCase> {};

TEST_P(RestOfCycle, IsSkippedByAStationThatDoesNotAnswer) {
    const SkipCase &c = GetParam();
    const QList<Variable> vars =
        Vars({"name=a,station=1,area=3,address=0", "name=b,station=2,area=3,address=0"});
    PollPlan plan(vars, PlanSettings{}, kStart);
    Apply(plan, c.events);
    if (c.cycleEnds)
        plan.CycleEnded();
    EXPECT_EQ(plan.SkipsRestOfCycle(1), c.skips1);
    EXPECT_FALSE(plan.SkipsRestOfCycle(2));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RestOfCycle,
    ::testing::Values(
        SkipCase{"answering", {Answers(1)}, false, false},
        SkipCase{"gave_up_unanswered", {Silent(1)}, false, true},
        SkipCase{"answered_with_an_exception", {Answers(1, EndKind::Exception)}, false, false},
        SkipCase{"gave_up_on_damaged_replies", {Answers(1, EndKind::Garbled)}, false, false},
        SkipCase{"answered_after_giving_up", {Silent(1), Answers(1)}, false, false},
        SkipCase{
            "excepted_after_giving_up", {Silent(1), Answers(1, EndKind::Exception)}, false, false},
        SkipCase{"in_the_next_cycle", {Silent(1)}, true, false},
        SkipCase{"demoted", {Silent(1), Silent(1), Silent(1)}, false, true}),
    [](const auto &info) { return std::string(info.param.what); });

// ---- set-up writes: a station is read only once its set-up went through ----

// Station 1 has a set-up write (t, write-only), station 2 none.
QList<Variable> SetupVars(std::vector<const char *> specs = {}) {
    QList<Variable> vars =
        Vars({"name=a,station=1,area=3,address=0", "name=b,station=2,area=3,address=0",
              "name=t,station=1,holding_register=5"});
    vars[2].writeOnly = true;
    vars << Vars(specs);
    return vars;
}

// At a time: the stations whose set-up TakeDueSetups hands out, how their
// requests and set-ups end, the variables compiled into the cyclic list
// after that, and what happens on the line next.
struct SetupStep {
    int atMs;
    std::vector<int> due;
    EndKind end; // each set-up's requests end so; Good or Exception: it is answered
    bool ok;     // and the set-up ends so
    QStringList cyclic;
    std::vector<Event> after = {};
};

struct SetupCase {
    const char *what;
    std::vector<SetupStep> steps;
};

std::ostream &operator<<(std::ostream &out, const SetupCase &c) { return out << c.what; }

class Setups : public ::testing::TestWithParam<SetupCase> {};

// No station is ever probed with a read: station 2 stays online, and
// station 1's probe is its set-up.
TEST_P(Setups, ComeAtTheirTimesAndHoldTheStationsReads) {
    const QList<Variable> vars = SetupVars();
    PlanSettings settings;
    settings.probeFirst = milliseconds(1000);
    settings.probeMax = milliseconds(4000);
    PollPlan plan(vars, settings, kStart);
    EXPECT_EQ(Names(vars, plan.TakeCyclic().compiled), QStringList({"b"}));
    for (const SetupStep &step : GetParam().steps) {
        EXPECT_EQ(plan.TakeDueSetups(At(step.atMs)), step.due) << "at " << step.atMs << " ms";
        EXPECT_TRUE(plan.TakeDueSetups(At(step.atMs)).empty()) << "handed out twice";
        for (int station : step.due) {
            plan.StationRequestEnded(station, {step.end, 4}, At(step.atMs));
            plan.SetupEnded(station, step.ok, At(step.atMs));
        }
        EXPECT_EQ(Names(vars, plan.TakeCyclic().compiled), step.cyclic) << "at " << step.atMs;
        EXPECT_TRUE(plan.TakeDueReads(At(step.atMs)).isEmpty()) << "at " << step.atMs;
        Apply(plan, step.after);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Decisions, Setups,
    ::testing::Values(
        SetupCase{"a station is read once its set-up went through, the others from the start",
                  {{0, {1}, EndKind::Good, true, {"a", "b"}},
                   {100000, {}, EndKind::Good, true, {"a", "b"}}}},
        SetupCase{"a set-up that fails is tried again after 1, 2, 4, 4 s, the station unread",
                  {{0, {1}, EndKind::Exception, false, {"b"}},
                   {999, {}, EndKind::Good, true, {"b"}},
                   {1000, {1}, EndKind::Exception, false, {"b"}},
                   {2999, {}, EndKind::Good, true, {"b"}},
                   {3000, {1}, EndKind::Exception, false, {"b"}},
                   {7000, {1}, EndKind::Exception, false, {"b"}},
                   {10999, {}, EndKind::Good, true, {"b"}},
                   {11000, {1}, EndKind::Good, true, {"a", "b"}}}},
        // Demoted, it may come back power-cycled.
        SetupCase{"a demoted station's set-up is its probe, with the probe's back-off",
                  {{0,
                    {1},
                    EndKind::Good,
                    true,
                    {"a", "b"},
                    {Silent(1, 100), Silent(1, 100), Silent(1, 100)}},
                   {1099, {}, EndKind::Good, true, {"b"}},
                   {1100, {1}, EndKind::NoAnswer, false, {"b"}},
                   {3099, {}, EndKind::Good, true, {"b"}},
                   {3100, {1}, EndKind::Good, true, {"a", "b"}}}},
        SetupCase{"a probe's set-up that is answered but fails leaves the station unread",
                  {{0,
                    {1},
                    EndKind::Good,
                    true,
                    {"a", "b"},
                    {Silent(1, 100), Silent(1, 100), Silent(1, 100)}},
                   {1100, {1}, EndKind::Exception, false, {"b"}},
                   {3099, {}, EndKind::Good, true, {"b"}},
                   {3100, {1}, EndKind::Good, true, {"a", "b"}}}},
        SetupCase{"unanswered set-ups demote the station, which keeps its first probe",
                  {{0, {1}, EndKind::NoAnswer, false, {"b"}},
                   {1000, {1}, EndKind::NoAnswer, false, {"b"}},
                   {3000, {1}, EndKind::NoAnswer, false, {"b"}}, // the third: demoted
                   {3999, {}, EndKind::Good, true, {"b"}},
                   {4000, {1}, EndKind::NoAnswer, false, {"b"}},
                   {5999, {}, EndKind::Good, true, {"b"}},
                   {6000, {1}, EndKind::Good, true, {"a", "b"}}}}));

// A periodic read of a station that waits for its set-up goes out once the
// set-up went through, not before.
TEST(Setups, HoldAStationsPeriodicReadsUntilTheyWentThrough) {
    const QList<Variable> vars = SetupVars({"name=p,station=1,area=3,address=20,period_ms=500"});
    PollPlan plan(vars, PlanSettings{}, kStart);
    EXPECT_TRUE(plan.TakeDueReads(At(0)).isEmpty());
    EXPECT_TRUE(plan.StationState(1).setupPending);
    EXPECT_EQ(plan.TakeDueSetups(At(0)), std::vector<int>({1}));
    plan.SetupEnded(1, false, At(5));
    EXPECT_TRUE(plan.StationState(1).setupFailed);
    EXPECT_EQ(plan.StationState(1).nextSetup, At(1005));
    EXPECT_TRUE(plan.TakeDueReads(At(600)).isEmpty());
    EXPECT_EQ(plan.TakeDueSetups(At(1005)), std::vector<int>({1}));
    plan.SetupEnded(1, true, At(1010));
    EXPECT_FALSE(plan.StationState(1).setupPending);
    const QList<PlannedRead> due = plan.TakeDueReads(At(1010));
    ASSERT_EQ(due.size(), 1);
    EXPECT_EQ(vars[due[0].var].name, QStringLiteral("p"));
}

// A link that comes back may bring a power-cycled device with it: a station
// that had its set-up gets it again, and is not read until it went through.
TEST(Setups, GoAgainWhenTheLinkComesBack) {
    const QList<Variable> vars = SetupVars();
    PollPlan plan(vars, PlanSettings{}, kStart);
    plan.TakeCyclic();
    ASSERT_EQ(plan.TakeDueSetups(At(0)), std::vector<int>({1}));
    plan.SetupEnded(1, true, At(0));
    EXPECT_EQ(Names(vars, plan.TakeCyclic().compiled), QStringList({"a", "b"}));
    plan.ProbeNow(At(5000));
    EXPECT_TRUE(plan.StationState(1).setupPending);
    EXPECT_EQ(Names(vars, plan.TakeCyclic().compiled), QStringList({"b"}));
    EXPECT_EQ(plan.TakeDueSetups(At(5000)), std::vector<int>({1}));
    plan.SetupEnded(1, true, At(5010));
    EXPECT_EQ(Names(vars, plan.TakeCyclic().compiled), QStringList({"a", "b"}));
}

// A set-up's target is never read: no block reaches it, not even the block
// of a variable of the same table beside it.
TEST(Setups, TargetsAreNeverRead) {
    QList<Variable> vars = Vars({"name=h,holding_register=100", "name=t,holding_register=101"});
    vars[1].writeOnly = true;
    PollPlan plan(vars, PlanSettings{}, kStart);
    plan.TakeDueSetups(At(0));
    plan.SetupEnded(1, true, At(0));
    const vantor::poll::CyclicList list = plan.TakeCyclic();
    EXPECT_TRUE(list.compiled.isEmpty());
    const int local = plan.Tables().PlaceOf(0).first;
    EXPECT_EQ(list.ready, QList<BlockKey>({{1, 3, local, 1}}));
    const int target = plan.Tables().PlaceOf(1).first;
    EXPECT_TRUE(plan.VarsCovering({1, 3, target, 1}).empty());
}

// Statuses: from the oldest of the blocks that cover a value, and the state
// of its station.
TEST(ValueStatus, ComesFromTheOldestBlockCoveringTheValue) {
    // "wide" spans words 2-5, read by two blocks of max-units 4.
    const QList<Variable> vars =
        Vars({"name=wide,station=1,area=3,address=4,count=4", "name=one,station=1,area=3,address=0",
              "name=far,station=2,area=3,address=0"});
    PollPlan plan(vars, PlanSettings{}, kStart);
    const auto status = [&](int var, int atMs) { return plan.StatusOf(var, At(atMs)); };

    EXPECT_EQ(status(0, 0).status, ValueStatus::None);
    plan.ReadEnded({1, 3, 0, 4}, true, {EndKind::Good, 0}, At(100));
    EXPECT_EQ(status(1, 150).status, ValueStatus::Good);
    EXPECT_EQ(*status(1, 150).age, milliseconds(50));
    // Words 2-3 read, 4-5 not: the value is not known yet.
    EXPECT_EQ(status(0, 150).status, ValueStatus::None);
    EXPECT_FALSE(status(0, 150).age);
    plan.ReadEnded({1, 3, 4, 4}, true, {EndKind::Exception, 4}, At(200));
    EXPECT_EQ(status(0, 250).status, ValueStatus::None);
    plan.ReadEnded({1, 3, 4, 4}, true, {EndKind::Good, 0}, At(300));
    EXPECT_EQ(*status(0, 400).age, milliseconds(300)); // words 2-3, read at 100
    plan.ReadEnded({1, 3, 0, 4}, true, {EndKind::Good, 0}, At(500));
    EXPECT_EQ(*status(0, 600).age, milliseconds(300)); // words 4-5, read at 300
    // A one-shot read of the whole value makes all of it fresh.
    plan.ReadEnded({1, 3, 2, 4}, false, {EndKind::Good, 0}, At(700));
    EXPECT_EQ(*status(0, 700).age, milliseconds(0));
}

TEST(ValueStatus, OfflineKeepsTheAgeAndBadAddressTheCode) {
    const QList<Variable> vars = Vars(kHoleVars);
    PollPlan plan(vars, PlanSettings{}, kStart);
    plan.ReadEnded({1, 3, 0, 4}, true, {EndKind::Good, 0}, At(0));
    Apply(plan, {Hole(kHoleBlock, 3), Hole(kHoleBlock, 3), Hole({1, 3, 10, 11}, 3),
                 Hole({1, 3, 10, 1}, 3)});
    EXPECT_EQ(plan.StatusOf(1, At(10)).status, ValueStatus::BadAddress);
    EXPECT_EQ(plan.StatusOf(1, At(10)).exceptionCode, 3);
    Apply(plan, {Silent(1, 50), Silent(1, 60), Silent(1, 70)});
    const VariableStatus offline = plan.StatusOf(0, At(1000));
    EXPECT_EQ(offline.status, ValueStatus::Offline);
    EXPECT_EQ(*offline.age, milliseconds(1000));
    const StationPlanState station = plan.StationState(1);
    EXPECT_TRUE(station.demoted);
    EXPECT_EQ(station.since, At(70));
    EXPECT_EQ(station.nextProbe, At(1070));
}

} // namespace
} // namespace vantor::poll
