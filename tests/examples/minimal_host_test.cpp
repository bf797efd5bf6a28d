// examples/minimal_host run as its user would run it: against the simulated
// PLC over a pseudo-terminal, with values the reference host put there, on a
// line whose bytes all arrive at once and on one paced like a real line (where
// a reply ended too early would be cut short), and on lines where every reply
// is lost, late, refused, cut short or damaged, which the example must report
// with the driver's failure code for it.
#include "support/sim_process.h"
#include "support/tool_process.h"

namespace vantor::test {
namespace {

const QString kMinimalHost = QStringLiteral(MINIMAL_HOST_PATH);
const QString kPoll = QStringLiteral(VANTOR_POLL_PATH);
const QString kLibrary = QStringLiteral(VANTOR_LIBRARY_PATH);
const QString kBaud = QStringLiteral("115200");

ToolRun RunExample(const SimProcess &sim, const QString &baud = kBaud) {
    return RunTool(kMinimalHost, {QString::fromStdString(sim.Link()), baud, kLibrary});
}

struct GoodLine {
    const char *name;
    const char *baud;
    std::vector<std::string> simOptions;
};

class MinimalHost : public ::testing::TestWithParam<GoodLine> {};

TEST_P(MinimalHost, PrintsWhatThePlcHoldsAfterEachOfThreeCycles) {
    const QString baud = QString::fromLatin1(GetParam().baud);
    std::vector<std::string> args{"--baud", GetParam().baud, "--static"};
    args.insert(args.end(), GetParam().simOptions.begin(), GetParam().simOptions.end());
    SimProcess sim(args);
    const ToolRun written =
        RunTool(kPoll, QString::fromLatin1("--device %1 --baud %2 --parity none "
                                           "--var name=level,area=3,address=0 "
                                           "--var name=pump,area=1,address=0.5 "
                                           "--var name=alarm,area=2,address=1.2 "
                                           "--write level=4660 --write pump=1 --write alarm=1")
                           .arg(QString::fromStdString(sim.Link()), baud)
                           .split(QLatin1Char(' ')));
    ASSERT_EQ(written.exitCode, 0) << written.err.toStdString();

    const ToolRun run = RunExample(sim, baud);
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(run.out.toStdString(), "cycle 1: level=4660 pump=1 alarm=1\n"
                                     "cycle 2: level=4660 pump=1 alarm=1\n"
                                     "cycle 3: level=4660 pump=1 alarm=1\n");
}

INSTANTIATE_TEST_SUITE_P(
    Lines, MinimalHost,
    ::testing::Values(GoodLine{"AtOnce", "115200", {}},
                      // Each reply character comes when it would on a real line at 2400
                      // baud: the reply's rest must be waited for, not taken as its end.
                      // A low rate, so that the simulator, held up on a busy machine,
                      // still sends the next character within the example's silence.
                      GoodLine{"PacedAt2400", "2400", {"--wire-timing"}}),
    [](const ::testing::TestParamInfo<GoodLine> &info) { return std::string(info.param.name); });

struct LineFault {
    const char *name;
    std::vector<std::string> simOptions;
    int resultCode; // what every block is given up with
};

class MinimalHostOnAFaultyLine : public ::testing::TestWithParam<LineFault> {};

TEST_P(MinimalHostOnAFaultyLine, ReportsEachGiveUpWithItsResultCodeAndFails) {
    std::vector<std::string> args{"--baud", kBaud.toStdString(), "--static"};
    args.insert(args.end(), GetParam().simOptions.begin(), GetParam().simOptions.end());
    SimProcess sim(args);
    const ToolRun run = RunExample(sim);
    EXPECT_EQ(run.exitCode, 1);
    // The three blocks in the order of the cyclic list: areas 1, 2 and 3.
    const QString expected = QStringLiteral("gave up: station 1 area 1 address 0, result %1\n"
                                            "gave up: station 1 area 2 address 8, result %1\n"
                                            "gave up: station 1 area 3 address 0, result %1\n")
                                 .arg(GetParam().resultCode);
    EXPECT_EQ(run.out.toStdString(), expected.toStdString());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, MinimalHostOnAFaultyLine,
    ::testing::Values(LineFault{"NoReply", {"--drop", "1"}, 41},
                      // Each reply comes after the time-out; taken for the answer to the
                      // retry, it would make every request succeed.
                      LineFault{"LateReply", {"--delay", "1", "--delay-ms", "300"}, 41},
                      // A Modbus exception reply is 5 bytes long, never the length asked for.
                      LineFault{"ExceptionReply", {"--exception", "1"}, 71},
                      // A reply cut short ends with the silence after its last byte.
                      LineFault{"TruncatedReply", {"--truncate", "1"}, 71},
                      LineFault{"DamagedReply", {"--corrupt", "1"}, 11}),
    [](const ::testing::TestParamInfo<LineFault> &info) { return std::string(info.param.name); });

} // namespace
} // namespace vantor::test
