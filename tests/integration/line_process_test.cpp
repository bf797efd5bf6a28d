// vantor-poll's line against vantor-sim's bus faults, as processes: replies
// that end at once, misbehaving stations, late replies that must not swap
// values, and a prompt stop.
#include "support/poll_on_sim.h"

#include <QtCore/QRegularExpression>

#include <csignal>

namespace vantor::test {
namespace {

QJsonObject ValueOf(const QJsonObject &cycle, const char *name) {
    for (const QJsonValue &value : cycle.value(QLatin1String("values")).toArray())
        if (value.toObject().value(QLatin1String("name")).toString() == QLatin1String(name))
            return value.toObject();
    return {};
}

qint64 Exceptions02(const QJsonObject &o) {
    return Int(o.value(QLatin1String("exceptions")).toObject(), "2");
}

// An exception reply ends at once: with a response time of a minute, a run
// that waited for it would not end in the tool's time.
TEST(ExceptionReply, EndsAtOnceAndIsCountedPerStationAndVariable) {
    SimProcess sim(SimOptions("--static --wire-timing --hole 1:3:100-109"));
    // b is word 100, in the hole; a is word 500, too far for a block with b.
    const ToolRun run = PollOn(sim, Split("--var name=a,area=3,address=1000 --var name=b,area=3,"
                                          "address=200 --timeout 60000 --cycles 3 --json"));
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    const QJsonObject last = JsonLines(run.out).last();
    ExpectCountersAddUp(last);
    const QJsonObject station = StationOf(last, 1);
    EXPECT_EQ(Int(station, "timeouts"), 0);
    EXPECT_GT(Exceptions02(station), 0);
    EXPECT_GT(Exceptions02(ValueOf(last, "b")), 0);
    EXPECT_EQ(Exceptions02(ValueOf(last, "a")), 0);
    EXPECT_EQ(ValueOf(last, "a").value(QLatin1String("status")).toString(), QLatin1String("good"));
}

// Behind a USB adapter that hands replies over in 62-byte packets and holds
// the last one back for 16 ms, with the default options, a 123-word block's
// reply is never cut and no exchange fails.
TEST(UsbAdapter, LongRepliesComeWholeWithTheDefaultOptions) {
    SimProcess sim(SimOptions("--static --wire-timing --usb-latency 16 --usb-packet 62"));
    const ToolRun run = PollOn(sim, Split("--var name=long,area=3,address=0,count=123 --var "
                                          "name=short,area=3,address=1000,count=4 --cycles 10 "
                                          "--json"));
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    const QJsonObject last = JsonLines(run.out).last();
    ExpectCountersAddUp(last);
    EXPECT_EQ(Int(last, "requests"), 20);
    EXPECT_EQ(Int(last, "replies"), 20);
    EXPECT_EQ(ValueOf(last, "long").value(QLatin1String("status")).toString(),
              QLatin1String("good"));
}

// A station that answers wrongly at a reserved word never gives the
// variable there a value; the variable beside it is polled as ever.
struct Misbehaving {
    const char *name;
    const char *variable; // the variable "bad"
    const char *extra;    // more vantor-poll options
    int exitCode;
    bool readable; // reads of it are answered well
};

void PrintTo(const Misbehaving &c, std::ostream *os) { *os << c.name; }

class ReservedWord : public ::testing::TestWithParam<Misbehaving> {};

TEST_P(ReservedWord, TheWrongReplyIsRefusedAndCounted) {
    const Misbehaving &c = GetParam();
    SimProcess sim(SimOptions("--static"));
    const ToolRun run =
        PollOn(sim, Split("--var name=good,area=3,address=0 --cycles 3 --json "
                          "--retries 0 --timeout 50 --var") +
                        QStringList{QString::fromLatin1(c.variable)} + Split(c.extra));
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err.toStdString();
    const QList<QJsonObject> cycles = JsonLines(run.out);
    ASSERT_FALSE(cycles.isEmpty()) << run.err.toStdString();
    const QJsonObject last = cycles.last();
    ExpectCountersAddUp(last);
    EXPECT_GT(Int(StationOf(last, 1), "rejected"), 0);
    EXPECT_NE(ValueOf(last, "bad").value(QLatin1String("age_ms")).isNull(), c.readable);
    EXPECT_EQ(ValueOf(last, "good").value(QLatin1String("status")).toString(),
              QLatin1String("good"));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ReservedWord,
    ::testing::Values(Misbehaving{"wrong_station", "name=bad,area=3,address=40000", "", 0, false},
                      Misbehaving{"wrong_function", "name=bad,area=3,address=40400", "", 0, false},
                      Misbehaving{"wrong_byte_count", "name=bad,area=3,address=40800", "", 0,
                                  false},
                      // word 20600: read well, but a write's echo is wrong
                      Misbehaving{"wrong_write_echo", "name=bad,area=3,address=41200",
                                  "--write bad=5", 5, true}));

// The trace has a line of the line's decisions that begins so and gives
// its reason (a pattern) after it.
bool TraceHasLine(const QString &trace, const char *begins, const char *reason) {
    const QRegularExpression line(QStringLiteral("^\\d+\\.\\d{6} line st1 ") +
                                      QRegularExpression::escape(QLatin1String(begins)) +
                                      QStringLiteral(".*") + QLatin1String(reason),
                                  QRegularExpression::MultilineOption);
    return line.match(trace).hasMatch();
}

// Block a is always answered 150 ms late by a station that queues requests;
// block b, with the same reply length, comes right behind it. A late reply
// of a's must never be shown as b's value, nor b's as a's; the guard learns
// to catch the late replies, and the trace tells each of the line's
// decisions with its reason.
TEST(LateReplies, NeverShowOneBlocksValuesForAnother) {
    SimProcess sim(SimOptions("--static --delay-ms 150"));
    const QStringList vars =
        Split("--var name=a,area=3,address=41600 --var name=b,area=3,address=200");
    ASSERT_EQ(PollOn(sim, vars + Split("--write a=1 --write b=4660 --timeout 1000")).exitCode, 0);
    const ToolRun run =
        PollOn(sim, vars + Split("--timeout 50 --retries 1 --cycles 5 --json --trace"));
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    const QList<QJsonObject> cycles = JsonLines(run.out);
    ASSERT_FALSE(cycles.isEmpty());
    for (const QJsonObject &cycle : cycles) {
        ExpectCountersAddUp(cycle);
        for (const char *name : {"a", "b"}) {
            const QJsonObject v = ValueOf(cycle, name);
            const double shown = v.value(QLatin1String("values")).toArray().at(0).toDouble();
            if (!v.value(QLatin1String("age_ms")).isNull()) {
                EXPECT_EQ(shown, *name == 'a' ? 1 : 4660) << name;
            }
        }
    }
    EXPECT_GT(Int(StationOf(cycles.last(), 1), "late_replies"), 0);
    EXPECT_EQ(ValueOf(cycles.last(), "b").value(QLatin1String("status")).toString(),
              QLatin1String("good"));
    const char *const decisions[][2] = {
        {"guard up to ", "before sending: the last request timed out"},
        {"guard 50.000 ms -> ", ": a late reply ended .* after the time-out that began the watch"},
        {"threw away 01 04 02 ", ": .*late reply"},
    };
    for (const auto &decision : decisions)
        EXPECT_TRUE(TraceHasLine(run.err, decision[0], decision[1])) << decision[0] << '\n'
                                                                     << run.err.toStdString();
}

// With --timeout auto a station's time-out is the default one until it has
// answered 20 times, then learnt from its latency, a few milliseconds here;
// a reply that comes 150 ms late (one in 200) lengthens it to cover such a
// reply. The health shows the time-out and its age; a fixed time-out shows
// none of it.
TEST(LearntTimeout, IsShownAndALateReplyLengthensItToCoverTheReply) {
    SimProcess sim(SimOptions("--static --wire-timing --delay 0.005 --delay-ms 150 --seed 2"));
    const QStringList var = Split("--var name=a,area=3,address=0");
    const ToolRun run = PollOn(sim, var + Split("--timeout auto --duration 3 --json --trace"));
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    const QList<QJsonObject> cycles = JsonLines(run.out);
    ASSERT_GT(cycles.size(), 20);
    const QJsonObject first = StationOf(cycles.first(), 1);
    EXPECT_EQ(first.value(QLatin1String("timeout_ms")).toDouble(), 200);
    EXPECT_FALSE(first.value(QLatin1String("timeout_learnt")).toBool());
    EXPECT_FALSE(first.contains(QLatin1String("timeout_changed_ms_ago")));
    const QJsonObject learnt = StationOf(cycles.at(20), 1);
    EXPECT_TRUE(learnt.value(QLatin1String("timeout_learnt")).toBool());
    // Below the lateness even on a slow, loaded machine: a p99 under 37 ms.
    EXPECT_LT(learnt.value(QLatin1String("timeout_ms")).toDouble(), 150);
    EXPECT_TRUE(learnt.contains(QLatin1String("timeout_changed_ms_ago")));
    const QJsonObject last = StationOf(cycles.last(), 1);
    EXPECT_GE(Int(last, "late_replies"), 1);
    EXPECT_GE(last.value(QLatin1String("timeout_ms")).toDouble(), 150);
    EXPECT_LE(last.value(QLatin1String("timeout_ms")).toDouble(), 1000);
    EXPECT_TRUE(TraceHasLine(run.err, "time-out ", ": learnt from its latency's p99 of "));
    EXPECT_TRUE(TraceHasLine(run.err, "time-out ", ": a late reply came .* after the time-out"));

    const ToolRun fixed = PollOn(sim, var + Split("--cycles 3 --json"));
    ASSERT_EQ(fixed.exitCode, 0) << fixed.err.toStdString();
    const QJsonObject station = StationOf(JsonLines(fixed.out).last(), 1);
    EXPECT_FALSE(station.contains(QLatin1String("timeout_ms")));
    EXPECT_FALSE(station.contains(QLatin1String("timeout_learnt")));
}

// Both TCP links against the simulator: RTU frames to its --tcp port, and
// Modbus TCP to its --modbus-tcp port (libmodbus's TCP server): a write
// lands, and the cycles read it back good.
class OverTcp : public ::testing::TestWithParam<TcpServe> {};

TEST_P(OverTcp, AWriteLandsAndTheCyclesReadItBack) {
    SimProcess sim(SimOptions("--static --stations 1,2"), GetParam());
    const ToolRun run =
        RunTool(kPoll, QStringList{QStringLiteral("--device"), LinkOf(sim)} +
                           Split("--multi-station --var name=a,station=2,area=3,address=200 "
                                 "--var name=b,station=1,area=3,address=10,count=3 --write a=4660 "
                                 "--cycles 3 --json"));
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    const QList<QJsonObject> cycles = JsonLines(run.out);
    ASSERT_FALSE(cycles.isEmpty());
    const QJsonObject last = cycles.last();
    ExpectCountersAddUp(last);
    const QJsonObject a = ValueOf(last, "a");
    EXPECT_EQ(a.value(QLatin1String("status")).toString(), QLatin1String("good"));
    EXPECT_EQ(a.value(QLatin1String("values")).toArray().at(0).toDouble(), 4660);
    EXPECT_EQ(ValueOf(last, "b").value(QLatin1String("status")).toString(), QLatin1String("good"));
    EXPECT_EQ(Int(StationOf(last, 1), "timeouts"), 0);
}

INSTANTIATE_TEST_SUITE_P(Links, OverTcp,
                         ::testing::Values(TcpServe::RtuFrames, TcpServe::ModbusTcp),
                         [](const ::testing::TestParamInfo<TcpServe> &info) {
                             return info.param == TcpServe::RtuFrames ? "RtuFrames" : "ModbusTcp";
                         });

// RTU frames over TCP carry no transaction number either: late replies are
// caught as on the serial line, and never shown as another block's values.
TEST(LateReplies, OverTcpNeverShowOneBlocksValuesForAnother) {
    SimProcess sim(SimOptions("--static --delay-ms 150"), TcpServe::RtuFrames);
    const QStringList link{QStringLiteral("--device"), LinkOf(sim)};
    const QStringList vars =
        Split("--var name=a,area=3,address=41600 --var name=b,area=3,address=200");
    ASSERT_EQ(
        RunTool(kPoll, link + vars + Split("--write a=1 --write b=4660 --timeout 1000")).exitCode,
        0);
    const ToolRun run = RunTool(kPoll, link + vars +
                                           Split("--timeout 40 --link-latency 10 --retries 1 "
                                                 "--cycles 5 --json --trace"));
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    const QList<QJsonObject> cycles = JsonLines(run.out);
    ASSERT_FALSE(cycles.isEmpty());
    for (const QJsonObject &cycle : cycles) {
        ExpectCountersAddUp(cycle);
        for (const char *name : {"a", "b"}) {
            const QJsonObject v = ValueOf(cycle, name);
            if (!v.value(QLatin1String("age_ms")).isNull()) {
                EXPECT_EQ(v.value(QLatin1String("values")).toArray().at(0).toDouble(),
                          *name == 'a' ? 1 : 4660)
                    << name;
            }
        }
    }
    EXPECT_GT(Int(StationOf(cycles.last(), 1), "late_replies"), 0);
    // The time-out is the response time and the link's latency.
    EXPECT_TRUE(TraceHasLine(run.err, "guard 50.000 ms -> ", ": a late reply ended"))
        << run.err.toStdString();
}

// Six blocks of four words, each word a value of its own: the variables,
// and the writes that put the values in place.
QStringList SixBlockVariables() {
    QStringList vars;
    for (int block = 0; block < 6; ++block)
        vars << QStringLiteral("--var")
             << QStringLiteral("name=b%1,area=3,address=%2,count=4").arg(block).arg(800 * block);
    return vars;
}

QStringList SixBlockWrites() {
    QStringList writes;
    for (int block = 0; block < 6; ++block) {
        QStringList values;
        for (int word = 0; word < 4; ++word)
            values << QString::number(10 * block + word + 1);
        writes << QStringLiteral("--write")
               << QStringLiteral("b%1=%2").arg(block).arg(values.join(QLatin1Char(',')));
    }
    return writes;
}

// Every value shown good in every cycle holds its own block's words; the
// number of them shown.
int ExpectEveryGoodValueFromItsBlock(const QList<QJsonObject> &cycles) {
    int shown = 0;
    for (const QJsonObject &cycle : cycles) {
        ExpectCountersAddUp(cycle);
        for (const QJsonValue &value : cycle.value(QLatin1String("values")).toArray()) {
            const QJsonObject v = value.toObject();
            if (v.value(QLatin1String("status")).toString() != QLatin1String("good"))
                continue;
            ++shown;
            const int block = v.value(QLatin1String("name")).toString().mid(1).toInt();
            const QJsonArray words = v.value(QLatin1String("values")).toArray();
            for (int word = 0; word < 4; ++word)
                EXPECT_EQ(words.at(word).toInt(), 10 * block + word + 1)
                    << "b" << block << " in cycle " << Int(cycle, "cycles");
        }
    }
    return shown;
}

// Six blocks from a station that answers a fifth of the requests 6.5
// time-outs late and queues or drops what comes meanwhile: every reply
// looks like every other block's, yet no value is ever shown good with
// another block's data. The trace tells the syncs and the owed replies
// thrown away.
class SixBlocks : public ::testing::TestWithParam<const char *> {};

TEST_P(SixBlocks, NoValueIsEverShownWithAnotherBlocksData) {
    SimProcess sim(SimOptions(
        (std::string("--static --delay 0.2 --delay-ms 65 --seed 3 --busy ") + GetParam()).c_str()));
    const QStringList vars = SixBlockVariables();
    ASSERT_EQ(PollOn(sim, vars + SixBlockWrites() + Split("--timeout 1000")).exitCode, 0);
    const ToolRun run = PollOn(sim, vars + Split("--timeout 10 --cycles 30 --json --trace"));
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    const QList<QJsonObject> cycles = JsonLines(run.out);
    ASSERT_FALSE(cycles.isEmpty());
    EXPECT_GT(ExpectEveryGoodValueFromItsBlock(cycles), 0);
    EXPECT_GT(Int(StationOf(cycles.last(), 1), "late_replies"), 0);
    EXPECT_GT(Int(StationOf(cycles.last(), 1), "syncs"), 0);
    EXPECT_TRUE(TraceHasLine(run.err, "sync 01 04 ", "before the request: replies of 04/13 bytes"))
        << run.err.toStdString();
    // An owed reply is thrown away while a sync waits, or, on a slower
    // machine, already in the silence before it: either way, never taken.
    EXPECT_TRUE(TraceHasLine(run.err, "threw away 01 04 08 ",
                             ": (a reply owed to an earlier request|bytes on the line before the "
                             "request)"))
        << run.err.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Busy, SixBlocks, ::testing::Values("queue", "drop"),
                         [](const auto &info) { return std::string(info.param); });

// The six blocks over both TCP links, from a server that answers a fifth of
// the requests 3 to 8 time-outs late, each reply late by its own amount, and
// queues or drops what comes meanwhile: no value is ever shown good with
// another block's data. RTU frames over TCP carry no transaction number and
// need the line's syncs; Modbus TCP throws a late reply away by its
// transaction number and needs none.
struct TcpLateCase {
    const char *name;
    TcpServe serve;
    const char *busy;
};

void PrintTo(const TcpLateCase &c, std::ostream *os) { *os << c.name; }

class SixBlocksOverTcp : public ::testing::TestWithParam<TcpLateCase> {};

TEST_P(SixBlocksOverTcp, NoValueIsEverShownWithAnotherBlocksData) {
    const TcpLateCase &c = GetParam();
    SimProcess sim(SimOptions((std::string("--static --delay 0.2 --delay-ms 45-120 --seed 3 "
                                           "--busy ") +
                               c.busy)
                                  .c_str()),
                   c.serve);
    const QStringList vars = SixBlockVariables();
    ASSERT_EQ(PollOn(sim, vars + SixBlockWrites() + Split("--timeout 1000")).exitCode, 0);
    const ToolRun run =
        PollOn(sim, vars + Split("--timeout 10 --link-latency 5 --cycles 30 --json --trace"));
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    const QList<QJsonObject> cycles = JsonLines(run.out);
    ASSERT_FALSE(cycles.isEmpty());
    EXPECT_GT(ExpectEveryGoodValueFromItsBlock(cycles), 0);
    const QJsonObject station = StationOf(cycles.last(), 1);
    EXPECT_GT(Int(station, "late_replies"), 0);
    if (c.serve == TcpServe::ModbusTcp) {
        EXPECT_EQ(Int(station, "syncs"), 0);
        EXPECT_TRUE(TraceHasLine(run.err, "threw away ",
                                 ": a late reply, transaction \\d+ where "
                                 "\\d+ is awaited"))
            << run.err.toStdString();
    } else {
        EXPECT_GT(Int(station, "syncs"), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Links, SixBlocksOverTcp,
    ::testing::Values(TcpLateCase{"RtuFramesQueue", TcpServe::RtuFrames, "queue"},
                      TcpLateCase{"RtuFramesDrop", TcpServe::RtuFrames, "drop"},
                      TcpLateCase{"ModbusTcpQueue", TcpServe::ModbusTcp, "queue"},
                      TcpLateCase{"ModbusTcpDrop", TcpServe::ModbusTcp, "drop"}),
    [](const auto &info) { return std::string(info.param.name); });

// SIGTERM ends the wait for a reply at once, not when its minute is up.
TEST(Stop, SigtermEndsTheWaitInFlightWithTheSummary) {
    SilentPty pty;
    QProcess poll;
    poll.start(kPoll,
               QStringList{QStringLiteral("--device"), pty.Path(), QStringLiteral("--var"),
                           QStringLiteral("name=a,area=3,address=0"), QStringLiteral("--timeout"),
                           QStringLiteral("60000"), QStringLiteral("--trace")});
    poll.setReadChannel(QProcess::StandardError);
    QString err;
    while (!err.contains(QLatin1String(" tx st1 ")) && poll.waitForReadyRead(10000))
        err += QString::fromLocal8Bit(poll.readAllStandardError());
    ASSERT_TRUE(err.contains(QLatin1String(" tx st1 "))) << err.toStdString();
    ::kill(static_cast<pid_t>(poll.processId()), SIGTERM);
    ASSERT_TRUE(poll.waitForFinished(10000)) << "still waiting for the reply";
    EXPECT_EQ(poll.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(poll.exitCode(), 1); // no station answered
    EXPECT_TRUE(QString::fromLocal8Bit(poll.readAllStandardOutput())
                    .contains(QLatin1String("summary after ")));
}

} // namespace
} // namespace vantor::test
