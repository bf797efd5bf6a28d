// vantor-poll as a process: every kind of bad input gets a message naming
// the problem and its own exit code, never a crash.
#include "support/tool_process.h"

#include <QtCore/QFile>

#include <sys/stat.h>

namespace vantor::test {
namespace {

const QString kPoll = QStringLiteral(VANTOR_POLL_PATH);
const QString kVar = QStringLiteral("name=a,area=3,address=0");

struct BadInput {
    const char *args; // %DEV: a pseudo-terminal nobody answers on; %DIR: a scratch folder
                      // (in the message too)
    int exitCode;
    const char *message;
};

class PollBadInput : public ::testing::TestWithParam<BadInput> {};

TEST_P(PollBadInput, GetsAMessageAndItsExitCode) {
    SilentPty pty;
    QTemporaryDir dir;
    QFile malformed(dir.filePath(QStringLiteral("malformed.json")));
    ASSERT_TRUE(malformed.open(QIODevice::WriteOnly));
    malformed.write(
        "{\"variables\": [\n  {\"name\": \"a\", \"area\": 3,\n   \"address\": \"0\",}\n]}\n");
    malformed.close();
    QFile badKey(dir.filePath(QStringLiteral("badkey.json")));
    ASSERT_TRUE(badKey.open(QIODevice::WriteOnly));
    badKey.write(R"({"variables": [{"name": "a", "area": 3, "adress": "0"}]})");
    badKey.close();
    QFile badScale(dir.filePath(QStringLiteral("badscale.json")));
    ASSERT_TRUE(badScale.open(QIODevice::WriteOnly));
    badScale.write(R"({"variables": [{"name": "a", "area": 3, "address": "0", "scale": 0}]})");
    badScale.close();
    QFile badTemplate(dir.filePath(QStringLiteral("meter.json")));
    ASSERT_TRUE(badTemplate.open(QIODevice::WriteOnly));
    badTemplate.write(R"({"variables": [{"name": "a", "area": 3, "adress": "0"}]})");
    badTemplate.close();
    QFile instance(dir.filePath(QStringLiteral("instance.json")));
    ASSERT_TRUE(instance.open(QIODevice::WriteOnly));
    instance.write(R"({"variables": [{"device": "m3", "template": "meter.json", "station": 3}]})");
    instance.close();

    QString line = QString::fromLatin1(GetParam().args);
    line.replace(QLatin1String("%DEV"), pty.Path()).replace(QLatin1String("%DIR"), dir.path());
    const ToolRun run = RunTool(kPoll, line.split(QLatin1Char(' '), Qt::SkipEmptyParts));
    EXPECT_EQ(run.exitCode, GetParam().exitCode) << run.err.toStdString();
    EXPECT_TRUE(run.err.startsWith(QLatin1String("vantor-poll: "))) << run.err.toStdString();
    const QString message =
        QString::fromLatin1(GetParam().message).replace(QLatin1String("%DIR"), dir.path());
    EXPECT_TRUE(run.err.contains(message)) << run.err.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PollBadInput,
    ::testing::Values(
        BadInput{"", 2, "no device given"},
        BadInput{"--device %DEV --baud", 2, "Missing value after '--baud'"},
        BadInput{"--device %DEV --var name=a,area=3,address=0 --frobnicate", 2,
                 "Unknown option 'frobnicate'"},
        BadInput{"--device /dev/ttyNOSUCH7 --var name=a,area=3,address=0", 3,
                 "device /dev/ttyNOSUCH7 does not exist"},
        BadInput{"--device /dev/null --var name=a,area=3,address=0", 3,
                 "/dev/null is not a serial port"},
        BadInput{"--device %DEV --baud 12345 --var name=a,area=3,address=0", 3,
                 "baud rate 12345 is not supported"},
        BadInput{"--device %DEV --vars %DIR/none.json", 2, "cannot read variables file"},
        BadInput{"--device %DEV --vars %DIR/malformed.json", 2, "malformed.json: line 3, column"},
        BadInput{"--device %DEV --vars %DIR/badkey.json", 2,
                 "variables[0] (\"a\"): unknown key \"adress\""},
        BadInput{"--device %DEV --var name=a,area=1,address=12", 2,
                 "\"12\" is not a bit address of the form byte.bit"},
        BadInput{"--device %DEV --var name=a,area=3,address=7", 2, "\"7\" is odd"},
        BadInput{"--device %DEV --var name=a,area=3,address=0 --write a=-1", 2,
                 "\"-1\" is not a uint16 value"},
        BadInput{"--device %DEV --vars %DIR/badscale.json", 2,
                 "variables[0] (\"a\"): key \"scale\" must not be 0"},
        BadInput{"--device %DEV --multi-station --vars %DIR/instance.json", 2,
                 "instance.json: variables[0] (device \"m3\"): %DIR/meter.json: variables[0] "
                 "(\"a\"): unknown key \"adress\""},
        BadInput{"--device %DEV --var name=a,area=3,address=0,bits=9:9", 2,
                 "key \"bits\": bits 9 to 17 do not fit in a uint16"},
        BadInput{"--device %DEV --var name=a,area=3,address=0,scale=0.1 --write a=6600", 2,
                 "--write: 6600 is out of range for \"a\": 0.0 to 6553.5"},
        BadInput{"--device %DEV --var name=a,area=3,address=0,bit=2 --write a=1", 2,
                 "its write is refused unless \"writable_bit\": true"},
        BadInput{"--device %DEV --var name=a,area=3,address=0,type=string,count=1 --write a=abc", 2,
                 "\"abc\" does not fit \"a\""},
        BadInput{"--device %DEV --var name=a,area=3,address=0 --library %DIR/none.so", 4,
                 "cannot load the driver library"},
        BadInput{"--device %DEV --var name=a,area=3,address=0 --library " LIBMODBUS_PATH, 4,
                 "is not the driver library: it has no export"},
        BadInput{"--device %DEV --var name=a,area=3,address=0 --cycles 1 --retries 0 --timeout 20",
                 1, "no station answered"},
        BadInput{"--device %DEV --var name=a,area=3,address=0 --read a --retries 1 --timeout 20", 5,
                 "read of \"a\" failed: gave up on station 1 after 2 tries (no reply)"}));

// The other user cannot be expected to reach the build tree (a clone under a
// private folder), so it runs a copy of the program from a folder it can
// read; the device is refused before any library is looked for.
TEST(PollProcess, PermissionDeniedIsNamed) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the tool as another user";
    SilentPty pty;
    ASSERT_EQ(chmod(pty.Path().toLocal8Bit().constData(), 0600), 0);
    QTemporaryDir dir;
    ASSERT_EQ(chmod(dir.path().toLocal8Bit().constData(), 0755), 0);
    const QString copy = dir.filePath(QStringLiteral("vantor-poll"));
    ASSERT_TRUE(QFile::copy(kPoll, copy));
    const ToolRun run = RunTool(QStringLiteral("setpriv"),
                                {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                 QStringLiteral("--clear-groups"), copy, QStringLiteral("--device"),
                                 pty.Path(), QStringLiteral("--var"), kVar});
    EXPECT_EQ(run.exitCode, 3) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QLatin1String("permission denied opening ") + pty.Path()))
        << run.err.toStdString();
}

// A script must not take a run whose output was lost for a good one: a
// failed write to standard output ends the run with a message and exit 6.
TEST(PollProcess, LostOutputEndsTheRunWithAMessage) {
    const struct {
        const char *redirect; // of standard output, for sh
        const char *args;
        const char *message;
    } cases[] = {
        {">/dev/full", "--once", "cannot write to standard output: No space left on device"},
        {">/dev/full", "--json --cycles 2", "No space left on device"},
        {">/dev/full", "--help", "No space left on device"},
        {">&-", "--once", "cannot write to standard output: Bad file descriptor"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.redirect << " " << c.args);
        SilentPty pty;
        const QStringList args =
            QStringList{QStringLiteral("-c"),
                        QStringLiteral("exec \"$0\" \"$@\" ") + QLatin1String(c.redirect),
                        kPoll,
                        QStringLiteral("--device"),
                        pty.Path(),
                        QStringLiteral("--var"),
                        kVar,
                        QStringLiteral("--timeout"),
                        QStringLiteral("20"),
                        QStringLiteral("--retries"),
                        QStringLiteral("0")} +
            QString::fromLatin1(c.args).split(QLatin1Char(' '));
        const ToolRun run = RunTool(QStringLiteral("/bin/sh"), args);
        EXPECT_EQ(run.exitCode, 6) << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(QLatin1String(c.message))) << run.err.toStdString();
    }
}

TEST(PollProcess, HelpAndVersionExitCleanly) {
    const ToolRun help = RunTool(kPoll, {QStringLiteral("--help")});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(help.out.contains(QLatin1String("Exit codes:")));
    const ToolRun version = RunTool(kPoll, {QStringLiteral("--version")});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_TRUE(version.out.startsWith(QLatin1String("vantor-poll ")));
}

} // namespace
} // namespace vantor::test
