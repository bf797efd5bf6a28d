// vantor-poll's poll plan as a person or a script meets it, against
// vantor-sim: holes split out, statuses that say what is known, stations
// that go down and come back, periodic variables, commands while polling and
// writes that are followed to their outcome while blocks give up.
#include "support/poll_on_sim.h"

#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

#include <csignal>
#include <cstring>

namespace vantor::test {
namespace {

QJsonObject ValueNamed(const QJsonObject &cycle, const QString &name) {
    for (const QJsonValue &value : cycle.value(QLatin1String("values")).toArray())
        if (value.toObject().value(QLatin1String("name")).toString() == name)
            return value.toObject();
    ADD_FAILURE() << "no value " << name.toStdString();
    return {};
}

QString Status(const QJsonObject &value) { return value.value(QLatin1String("status")).toString(); }

// vantor-poll with --commands, talked to line by line.
class CommandSession {
  public:
    CommandSession(const SimProcess &sim, const QStringList &args) {
        process_.start(kPoll, LinkArgs(sim) + args + QStringList{QStringLiteral("--commands")});
        EXPECT_TRUE(process_.waitForStarted(10000));
    }
    ~CommandSession() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished();
        }
    }
    void Send(const QString &line) { process_.write((line + QLatin1Char('\n')).toUtf8()); }
    void SendBytes(const QByteArray &line) { process_.write(line + '\n'); }
    // The next answer line; empty if none came.
    QString Next() {
        while (!out_.contains(QLatin1Char('\n')) && process_.waitForReadyRead(20000))
            out_ += QString::fromLocal8Bit(process_.readAllStandardOutput());
        const int end = static_cast<int>(out_.indexOf(QLatin1Char('\n')));
        if (end < 0)
            return {};
        const QString line = out_.left(end);
        out_.remove(0, end + 1);
        return line;
    }
    QJsonObject NextJson() { return QJsonDocument::fromJson(Next().toUtf8()).object(); }
    // Asks for the status until `wanted` holds for it, a bounded number of times.
    QJsonObject StatusUntil(const std::function<bool(const QJsonObject &)> &wanted) {
        QJsonObject status;
        for (int i = 0; i < 500; ++i) {
            Send(QStringLiteral("status"));
            status = NextJson();
            if (wanted(status))
                break;
            QThread::msleep(10);
        }
        return status;
    }
    // Ends the input; the run ends once every command is answered.
    int Finish() {
        process_.closeWriteChannel();
        EXPECT_TRUE(process_.waitForFinished(20000));
        out_ += QString::fromLocal8Bit(process_.readAllStandardOutput());
        return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
    }
    QString Rest() const { return out_; }

  private:
    QProcess process_;
    QString out_;
};

// A failing block costs a few milliseconds, not a time-out and a late guard:
// the blocks here fail with exception replies, which end an exchange at once.
// The time-out only bounds an answer that a busy machine holds up; at 10 ms
// one such answer under TSan was taken for a time-out, which broke the run of
// exception replies that splits a hole out.
const QStringList kFast = Split("--timeout 1000 --late-guard 0");

// ---- statuses of values over holes, split or not ----

struct HoleCase {
    const char *what;
    const char *simArgs;
    const char *pollArgs;
    std::vector<std::pair<const char *, const char *>> statuses; // name, status in the last cycle
};

std::ostream &operator<<(std::ostream &out, const HoleCase &c) { return out << c.what; }

class Holes : public ::testing::TestWithParam<HoleCase> {};

TEST_P(Holes, EachValueShowsWhatIsKnownOfIt) {
    const HoleCase &c = GetParam();
    SimProcess sim(SimOptions(c.simArgs));
    const ToolRun run = PollOn(sim, Split(c.pollArgs) + Split("--cycles 6 --json") + kFast);
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    const QList<QJsonObject> cycles = JsonLines(run.out);
    ASSERT_FALSE(cycles.isEmpty());
    for (const auto &expected : c.statuses) {
        const QJsonObject value = ValueNamed(cycles.last(), QLatin1String(expected.first));
        EXPECT_EQ(Status(value), QLatin1String(expected.second)) << expected.first;
        EXPECT_EQ(value.value(QLatin1String("age_ms")).isNull(),
                  Status(value) == QLatin1String("none") ||
                      Status(value) == QLatin1String("bad-address"))
            << expected.first;
    }
}

const char *const kHoleVars =
    "--var name=a,area=3,address=0,count=4 --var name=h,area=3,address=20 "
    "--var name=c,area=3,address=40";

INSTANTIATE_TEST_SUITE_P(
    Statuses, Holes,
    ::testing::Values(
        HoleCase{"the hole is split out and marked, the others update",
                 "--static --hole 1:3:10",
                 kHoleVars,
                 {{"a", "good"}, {"h", "bad-address"}, {"c", "good"}}},
        HoleCase{"without splitting no value of the block is known",
                 "--static --hole 1:3:10",
                 "--no-split --var name=a,area=3,address=0,count=4 --var name=h,area=3,address=20 "
                 "--var name=c,area=3,address=40",
                 {{"a", "none"}, {"h", "none"}, {"c", "none"}}},
        HoleCase{"a value over two blocks, one of them failing, is not known",
                 "--static --hole 1:3:5",
                 "--no-split --max-units 4 --var name=wide,area=3,address=0,count=6 "
                 "--var name=one,area=3,address=2",
                 {{"wide", "none"}, {"one", "good"}}}));

TEST(Holes, BadAddressCarriesItsExceptionInTheTableLines) {
    SimProcess sim(SimOptions("--static --hole 1:3:10"));
    const ToolRun run = PollOn(sim, Split(kHoleVars) + Split("--cycles 6") + kFast);
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    const QString last = run.out.mid(run.out.lastIndexOf(QLatin1String("cycle 6:")));
    EXPECT_TRUE(last.contains(QLatin1String("\nh station=1 address=3:20 uint16=0 hex=0x0000 "
                                            "read=04:30027 write=06:40027 "
                                            "age=never bad address (exception 02)\n")))
        << last.toStdString();
    EXPECT_TRUE(last.contains(QLatin1String(" good\nh "))) << last.toStdString();
}

// ---- periods ----

TEST(Periods, APeriodicVariableIsReadOnceNotInEveryCycle) {
    SimProcess sim(SimOptions("--static"));
    // Far apart, so that in the cycle they would be two blocks.
    const ToolRun run = PollOn(sim, Split("--var name=fast,area=3,address=0 "
                                          "--var name=slow,area=3,address=2000,period_ms=600000 "
                                          "--cycles 30 --json"));
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    const QJsonObject last = JsonLines(run.out).last();
    EXPECT_EQ(Status(ValueNamed(last, QStringLiteral("slow"))), QStringLiteral("good"));
    EXPECT_EQ(Int(StationOf(last, 1), "requests"), 31); // 30 blocks and one read
}

// Cycles paced by --interval start on the period's grid, so a variable whose
// period is the interval is read in every one of them. The interval is long
// enough that no cycle of two exchanges overruns it on a busy machine: a
// cycle that does starts the next one late, off the grid, and the variable
// then keeps its own period rather than the cycles.
TEST(Periods, APeriodOfTheIntervalIsReadInEveryCycle) {
    SimProcess sim(SimOptions("--static"));
    const ToolRun run = PollOn(sim, Split("--var name=fast,area=3,address=0 "
                                          "--var name=slow,area=3,address=2000,period_ms=500 "
                                          "--cycles 5 --interval 500 --json"));
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(Int(StationOf(JsonLines(run.out).last(), 1), "requests"), 10);
}

// ---- runs with nothing in the cyclic list ----

// Every variable periodic, or the only one split out as a bad address: a
// cycle is what was due, and a bounded run still ends.
struct EmptyCycleCase {
    const char *what;
    const char *simArgs;
    const char *pollArgs;
    const char *lastLine; // opens the plain output's last cycle
};

std::ostream &operator<<(std::ostream &out, const EmptyCycleCase &c) { return out << c.what; }

class NothingCyclic : public ::testing::TestWithParam<EmptyCycleCase> {};

TEST_P(NothingCyclic, ABoundedRunEnds) {
    const EmptyCycleCase &c = GetParam();
    SimProcess sim(SimOptions(c.simArgs));
    const ToolRun run = PollOn(sim, Split(c.pollArgs) + kFast, 20000);
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    const int last = run.out.lastIndexOf(QLatin1String(c.lastLine));
    ASSERT_GE(last, 0) << run.out.toStdString();
    // By then every variable has been read (or found to be a bad address).
    EXPECT_FALSE(run.out.mid(last).contains(QLatin1String("no value yet")))
        << run.out.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NothingCyclic,
    ::testing::Values(EmptyCycleCase{"--once with every variable periodic reads each once",
                                     "--static",
                                     "--once --var name=p,area=3,address=0,period_ms=600000 "
                                     "--var name=q,area=3,address=2000,period_ms=600000",
                                     "cycle 1:"},
                      EmptyCycleCase{"--cycles with every variable periodic", "--static",
                                     "--cycles 3 --var name=p,area=3,address=0,period_ms=20",
                                     "cycle 3:"},
                      EmptyCycleCase{"--cycles with the only variable split out as a bad address",
                                     "--static --hole 1:3:10",
                                     "--cycles 2 --var name=h,area=3,address=20", "cycle 2:"}));

TEST(NothingCyclic, CommandsEndWithTheirInput) {
    SimProcess sim(SimOptions("--static"));
    CommandSession session(sim, Split("--var name=p,area=3,address=0,period_ms=600000"));
    session.Send(QStringLiteral("write p=4"));
    EXPECT_EQ(session.Next(), QStringLiteral("ok write p=4"));
    EXPECT_EQ(session.Finish(), 0);
}

// ---- commands ----

struct CommandCase {
    const char *command;
    const char *answer; // the plain answer starts so
    // The JSON answer: of this command, ok or not, or an error about this line.
    const char *jsonCommand; // nullptr for an error
    bool ok;
};

const CommandCase kCommands[] = {
    {"write w=5", "ok write w=5", "write", true},
    {"read w", "ok read w = 5 (0x0005) good, age ", "read", true},
    {"status", "ok status cycle ", "status", true},
    {"frob", "error: unknown command \"frob\" (use write NAME=VALUE, read NAME or status)", nullptr,
     false},
    {"read nosuch", "error: no variable named \"nosuch\"", nullptr, false},
    {"write w=x", "error: \"x\" is not a uint16 value", nullptr, false},
    {"write in=1", "error: \"in\" is in area 0, which is read-only", nullptr, false},
    {"write w", "error: write takes NAME=VALUE", nullptr, false},
    {"status now", "error: status takes nothing after it", nullptr, false},
};

bool Answers(const CommandCase &c, const QString &answer, bool json) {
    if (!json)
        return answer.startsWith(QLatin1String(c.answer));
    const QJsonObject o = QJsonDocument::fromJson(answer.toUtf8()).object();
    if (c.jsonCommand == nullptr)
        return o.value(QLatin1String("line")).toString() == QLatin1String(c.command) &&
               o.value(QLatin1String("error"))
                   .toString()
                   .startsWith(QLatin1String(c.answer).mid(int(std::strlen("error: "))));
    const bool read = QLatin1String(c.jsonCommand) == QLatin1String("read");
    return o.value(QLatin1String("command")).toString() == QLatin1String(c.jsonCommand) &&
           o.value(QLatin1String("ok")).toBool() == c.ok &&
           (!read || o.value(QLatin1String("values")).toArray().at(0).toInt() == 5);
}

int CommandOfAnswer(const QString &answer, bool json) {
    for (int i = 0; i < static_cast<int>(std::size(kCommands)); ++i)
        if (Answers(kCommands[i], answer, json))
            return i;
    return -1;
}

class Commands : public ::testing::TestWithParam<bool> {};

TEST_P(Commands, EachGetsOneAnswerLineAndTheRunGoesOn) {
    const bool json = GetParam();
    SimProcess sim(SimOptions("--static"));
    CommandSession session(
        sim, Split("--var name=w,area=3,address=40 --var name=in,area=0,address=0.0") +
                 (json ? QStringList{QStringLiteral("--json")} : QStringList{}));
    for (const CommandCase &c : kCommands)
        session.Send(QLatin1String(c.command));
    std::vector<int> answered(std::size(kCommands), 0);
    for (std::size_t i = 0; i < std::size(kCommands); ++i) {
        const QString answer = session.Next();
        const int command = CommandOfAnswer(answer, json);
        ASSERT_GE(command, 0) << "unexpected answer: " << answer.toStdString();
        ++answered[static_cast<std::size_t>(command)];
    }
    for (std::size_t i = 0; i < std::size(kCommands); ++i)
        EXPECT_EQ(answered[i], 1) << kCommands[i].command;
    EXPECT_EQ(session.Finish(), 0);
    EXPECT_TRUE(session.Rest().isEmpty()) << session.Rest().toStdString();
}

INSTANTIATE_TEST_SUITE_P(PlainAndJson, Commands, ::testing::Values(false, true));

// A NUL byte would end the line's text early: "write w=5<NUL>xyz" would write
// 5. The whole line is refused, and the variable keeps what it had.
TEST(Commands, ALineWithANulByteIsRefusedWhole) {
    SimProcess sim(SimOptions("--static"));
    CommandSession session(sim, Split("--var name=w,area=3,address=40"));
    session.Send(QStringLiteral("write w=7"));
    EXPECT_EQ(session.Next(), QStringLiteral("ok write w=7"));
    session.SendBytes(QByteArray("write w=5\0xyz", 13));
    EXPECT_EQ(session.Next(), QStringLiteral("error: the line holds a NUL byte"));
    session.Send(QStringLiteral("read w"));
    EXPECT_TRUE(session.Next().startsWith(QLatin1String("ok read w = 7 ")));
    EXPECT_EQ(session.Finish(), 0);
}

// A bit field's write reads its register before it writes it; a read asked
// after it still shows what the write left, and two writes to one register
// keep each other's bits.
TEST(Commands, AReadAfterAWriteOfBitsOfARegisterShowsWhatItLeft) {
    SimProcess sim(SimOptions("--static"));
    CommandSession session(sim,
                           Split("--var name=w,area=3,address=40 "
                                 "--var name=run,area=3,address=40,bit=0,writable_bit=true "
                                 "--var name=mode,area=3,address=40,bits=4:4,writable_bit=true"));
    for (const char *line :
         {"write w=0x00F0", "write run=1", "write mode=3", "read mode", "read w"})
        session.Send(QLatin1String(line));
    EXPECT_EQ(session.Next().toStdString(), "ok write w=0x00F0");
    EXPECT_EQ(session.Next().toStdString(), "ok write run=1");
    EXPECT_EQ(session.Next().toStdString(), "ok write mode=3");
    EXPECT_TRUE(session.Next().startsWith(QLatin1String("ok read mode = 3 (0x0031) good")));
    EXPECT_TRUE(session.Next().startsWith(QLatin1String("ok read w = 49 (0x0031) good")));
    EXPECT_EQ(session.Finish(), 0);
}

// Between cycles the run waits, but commands are still answered at once, and
// the end of the input still ends the run.
TEST(Commands, AreServedInThePauseBetweenCycles) {
    SimProcess sim(SimOptions("--static"));
    CommandSession session(sim, Split("--var name=w,area=3,address=40 --interval 3600000"));
    session.Send(QStringLiteral("write w=9"));
    EXPECT_EQ(session.Next(), QStringLiteral("ok write w=9"));
    session.Send(QStringLiteral("read w"));
    EXPECT_TRUE(session.Next().startsWith(QLatin1String("ok read w = 9 (0x0009) good")));
    EXPECT_EQ(session.Finish(), 0);
}

// --read and --write go first; the commands on the input are still served
// after them, not dropped because no --cycles or --duration was given.
TEST(Commands, AreServedAfterTheOneShotRequests) {
    SimProcess sim(SimOptions("--static"));
    CommandSession session(sim, Split("--var name=w,area=3,address=40 --write w=3 --read w"));
    session.Send(QStringLiteral("write w=4"));
    EXPECT_EQ(session.Next(), QStringLiteral("wrote w = 3 (0x0003)"));
    EXPECT_EQ(session.Next(), QStringLiteral("w = 3 (0x0003)"));
    EXPECT_EQ(session.Next(), QStringLiteral("ok write w=4"));
    session.Send(QStringLiteral("read w"));
    EXPECT_TRUE(session.Next().startsWith(QLatin1String("ok read w = 4 (0x0004) good")));
    EXPECT_EQ(session.Finish(), 0);
}

// ---- a station that goes down and comes back ----

QString StateOf(const QJsonObject &status, int station) {
    return StationOf(status, station).value(QLatin1String("state")).toString();
}

TEST(DeadStation, IsDemotedWritesFailAtOnceAndItComesBackWithItsBlocks) {
    // Station 2 is down from the start until SIGUSR1 turns it up.
    SimProcess sim(SimOptions("--static --stations 1,2 --down 2:0-100000"));
    CommandSession session(sim,
                           Split("--multi-station --json --timeout 20 --retries 0 --probe-first 20 "
                                 "--probe-max 40 --var name=a,station=1,area=3,address=0 "
                                 "--var name=b,station=2,area=3,address=8"));
    QJsonObject status =
        session.StatusUntil([](const QJsonObject &s) { return StateOf(s, 2) == "offline"; });
    ASSERT_EQ(StateOf(status, 2), QStringLiteral("offline"));
    EXPECT_TRUE(StationOf(status, 2).contains(QLatin1String("since_ms")));
    EXPECT_TRUE(StationOf(status, 2).contains(QLatin1String("next_probe_ms")));
    EXPECT_EQ(Status(ValueNamed(status, QStringLiteral("b"))), QStringLiteral("offline"));
    EXPECT_EQ(StateOf(status, 1), QStringLiteral("online"));

    session.Send(QStringLiteral("write b=3"));
    const QJsonObject failed = session.NextJson();
    EXPECT_FALSE(failed.value(QLatin1String("ok")).toBool());
    EXPECT_EQ(failed.value(QLatin1String("failure")).toString(), QStringLiteral("station offline"));

    ASSERT_EQ(kill(sim.Pid(), SIGUSR1), 0);
    status = session.StatusUntil([](const QJsonObject &s) {
        return Status(ValueNamed(s, QStringLiteral("b"))) == QLatin1String("good");
    });
    EXPECT_EQ(StateOf(status, 2), QStringLiteral("online"));
    EXPECT_EQ(Status(ValueNamed(status, QStringLiteral("b"))), QStringLiteral("good"));
    session.Send(QStringLiteral("write b=3"));
    EXPECT_TRUE(session.NextJson().value(QLatin1String("ok")).toBool());
    EXPECT_EQ(session.Finish(), 0);
}

// ---- writes while a block gives up in every cycle ----

TEST(Writes, EveryWriteIsAnsweredAndTheLastAcknowledgedIsInThePlc) {
    // The hole's block is given up in every cycle, and in single-station
    // mode each give-up purges every write the driver holds.
    SimProcess sim(SimOptions("--static --hole 1:3:100"));
    CommandSession session(sim, Split("--no-split --json --var name=w,area=3,address=40 "
                                      "--var name=h,area=3,address=200") +
                                    kFast);
    const int writes = 60;
    for (int i = 1; i <= writes; ++i)
        session.Send(QStringLiteral("write w=%1").arg(i));
    int lastOk = 0;
    int answers = 0;
    for (int i = 1; i <= writes; ++i) {
        const QJsonObject answer = session.NextJson();
        ASSERT_EQ(answer.value(QLatin1String("command")).toString(), QStringLiteral("write"));
        ++answers;
        if (answer.value(QLatin1String("ok")).toBool())
            lastOk = std::max(lastOk, answer.value(QLatin1String("value")).toString().toInt());
    }
    EXPECT_EQ(answers, writes);
    session.Send(QStringLiteral("read w"));
    const QJsonObject read = session.NextJson();
    EXPECT_EQ(read.value(QLatin1String("values")).toArray().at(0).toInt(), lastOk);
    session.Send(QStringLiteral("status"));
    const QJsonObject station = StationOf(session.NextJson(), 1);
    EXPECT_EQ(Int(station, "writes_queued"), writes);
    EXPECT_EQ(Int(station, "writes_acknowledged") + Int(station, "writes_failed"), writes);
    EXPECT_GT(Int(station, "writes_requeued"), 0);
    EXPECT_GT(Int(station, "give_ups"), 0);
    EXPECT_EQ(session.Finish(), 0);
}

// ---- a device's set-up from the variables file ----

// A meter whose register 100 must hold its mode before its values mean
// anything; its value is read back from register 100 itself.
QString SetupFile(const QTemporaryDir &dir) {
    const QString path = dir.filePath(QStringLiteral("meter.json"));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"({"setup": [{"holding_register": 100, "value": 3, "name": "mode"}],
                   "variables": [{"name": "mode_now", "holding_register": 100}]})");
    return path;
}

int Lines(const QString &text, const QString &part) {
    return int(text.split(QLatin1Char('\n')).filter(part).size());
}

TEST(SetupWrites, FromTheFileGoFirstAndAreLoggedOnce) {
    SimProcess sim(SimOptions("--static --tables separate"));
    QTemporaryDir dir;
    const ToolRun run =
        PollOn(sim, {QStringLiteral("--vars"), SetupFile(dir), QStringLiteral("--once"),
                     QStringLiteral("--json"), QStringLiteral("--trace")});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    const QJsonObject cycle = JsonLines(run.out).first();
    EXPECT_EQ(ValueNamed(cycle, QStringLiteral("mode_now"))
                  .value(QLatin1String("values"))
                  .toArray()
                  .at(0)
                  .toInt(),
              3);
    EXPECT_EQ(Int(StationOf(cycle, 1), "setups"), 1);
    EXPECT_EQ(Lines(run.err, QStringLiteral("vantor-poll: station 1: set-up write \"mode\" "
                                            "(holding_register:100 = 3) acknowledged")),
              1)
        << run.err.toStdString();
    const QStringList sent = run.err.split(QLatin1Char('\n')).filter(QStringLiteral(" tx st1 "));
    ASSERT_GE(sent.size(), 2);
    EXPECT_TRUE(sent[0].contains(QLatin1String(" tx st1 01 06 00 64 00 03")))
        << sent[0].toStdString();
    EXPECT_TRUE(sent[1].contains(QLatin1String(" tx st1 01 03 00 64 00 01")))
        << sent[1].toStdString();
}

// Every reply is exception 04: the station answers, its set-up fails in
// every attempt, and it stays retrying without a single read; the failure
// is logged once.
TEST(SetupWrites, AFailedSetUpKeepsTheStationRetryingAndUnread) {
    SimProcess sim(SimOptions("--static --tables separate --exception 1 --exception-code 4"));
    QTemporaryDir dir;
    const ToolRun run = PollOn(sim, QStringList{QStringLiteral("--vars"), SetupFile(dir)} +
                                        Split("--duration 1 --probe-first 100 --json --trace"));
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString(); // an exception is an answer
    const QJsonObject station = StationOf(JsonLines(run.out).last(), 1);
    EXPECT_EQ(station.value(QLatin1String("state")).toString(), QStringLiteral("retrying"));
    EXPECT_EQ(station.value(QLatin1String("reason")).toString(), QStringLiteral("setup failed"));
    EXPECT_TRUE(station.value(QLatin1String("setup_failure"))
                    .toString()
                    .contains(QLatin1String("exception 4")));
    EXPECT_GE(Int(station, "setup_failures"), 3); // at 0, 0.1, 0.3 and 0.7 s
    EXPECT_EQ(Int(station, "setups"), 0);
    EXPECT_EQ(Lines(run.err, QStringLiteral(" tx st1 01 03 ")), 0) << "nothing read";
    EXPECT_EQ(Lines(run.err, QStringLiteral("vantor-poll: station 1: set-up write \"mode\" "
                                            "(holding_register:100 = 3) failed: gave up on "
                                            "station 1 after 3 tries (exception 4")),
              1)
        << run.err.toStdString();
}

} // namespace
} // namespace vantor::test
