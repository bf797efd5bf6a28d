// vantor-poll's reports as processes: whatever thread renders and writes
// them, they come out in the order of the run, between the frames of their
// cycles, and a stop still prints the last cycle's report and the summary; a
// reader of the output that falls behind does not stop the polling at once.
#include "support/poll_on_sim.h"

#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>

#include <chrono>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantor::test {
namespace {

struct ModeCase {
    const char *name;
    const char *options;
};

void PrintTo(const ModeCase &c, std::ostream *os) { *os << c.name; }

const ModeCase kModes[] = {{"Json", "--json"}, {"Plain", ""}};

// What a line of the run's output is: "tx" and "rx" for a frame of the
// trace, "cycle N" for a cycle's report, "summary" for the run's last;
// empty for the rest of a report.
QString Token(const QString &line) {
    if (line.contains(QLatin1String(" tx st")))
        return QStringLiteral("tx");
    if (line.contains(QLatin1String(" rx st")))
        return QStringLiteral("rx");
    if (line.startsWith(QLatin1Char('{'))) {
        const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
        return o.value(QLatin1String("summary")).toBool()
                   ? QStringLiteral("summary")
                   : QStringLiteral("cycle %1").arg(Int(o, "cycle"));
    }
    static const QRegularExpression cycle(QStringLiteral("^cycle \\d+(?=: )"));
    const QRegularExpressionMatch match = cycle.match(line);
    if (match.hasMatch())
        return match.captured();
    if (line.startsWith(QLatin1String("summary after ")))
        return QStringLiteral("summary");
    return {};
}

class ReportOrder : public ::testing::TestWithParam<ModeCase> {};

// Standard output and the trace on standard error share one pipe: each
// report comes after its cycle's two exchanges and before the next cycle's.
TEST_P(ReportOrder, EachReportFollowsItsCyclesFramesOnTheSameOutput) {
    SimProcess sim(SimOptions("--static"));
    const QStringList args =
        QStringList{QStringLiteral("-c"), QStringLiteral("exec \"$0\" \"$@\" 2>&1"), kPoll} +
        LinkArgs(sim) +
        Split("--var name=a,area=3,address=0 --var name=b,area=3,address=1000 "
              "--cycles 4 --trace ") +
        Split(GetParam().options);
    const ToolRun run = RunTool(QStringLiteral("/bin/sh"), args);
    ASSERT_EQ(run.exitCode, 0) << run.out.toStdString();
    QStringList tokens;
    for (const QString &line : run.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        if (!Token(line).isEmpty())
            tokens << Token(line);
    QStringList expected;
    for (int cycle = 1; cycle <= 4; ++cycle)
        expected << QStringLiteral("tx") << QStringLiteral("rx") << QStringLiteral("tx")
                 << QStringLiteral("rx") << QStringLiteral("cycle %1").arg(cycle);
    expected << QStringLiteral("summary");
    EXPECT_EQ(tokens.join(QLatin1Char(' ')).toStdString(),
              expected.join(QLatin1Char(' ')).toStdString())
        << run.out.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Modes, ReportOrder, ::testing::ValuesIn(kModes),
                         [](const auto &info) { return std::string(info.param.name); });

// 2,000 variables on 10 stations: a report long enough to be still in the
// making when the stop comes.
QString WriteManyVariables(const QTemporaryDir &dir) {
    QString json = QStringLiteral("{\"variables\": [");
    for (int i = 0; i < 2000; ++i)
        json += QStringLiteral("%1{\"name\": \"v%2\", \"station\": %3, \"area\": 3, "
                               "\"address\": \"%4\"}")
                    .arg(i ? QStringLiteral(", ") : QString())
                    .arg(i)
                    .arg(1 + i % 10)
                    .arg(2 * (i / 10));
    json += QStringLiteral("]}");
    const QString path = dir.filePath(QStringLiteral("many.json"));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(json.toUtf8());
    return path;
}

// What the run printed once it has shown `reports` cycle reports.
QString ReadUntilReports(QProcess &poll, int reports) {
    QString out;
    int seen = 0;
    int lineStart = 0;
    while (seen < reports && poll.waitForReadyRead(20000)) {
        out += QString::fromLocal8Bit(poll.readAllStandardOutput());
        for (int end; (end = out.indexOf(QLatin1Char('\n'), lineStart)) >= 0; lineStart = end + 1)
            seen += Token(out.mid(lineStart, end - lineStart)).startsWith(QLatin1String("cycle "));
    }
    return out;
}

class ReportAtStop : public ::testing::TestWithParam<ModeCase> {};

// Every cycle's report comes whole and in turn, the last one included, then
// the summary of the same cycles; the exit code is that of a good run.
TEST_P(ReportAtStop, SigtermStillPrintsTheLastCyclesReportAndTheSummary) {
    SimProcess sim(SimOptions("--static --stations 1,2,3,4,5,6,7,8,9,10"));
    QTemporaryDir dir;
    QProcess poll;
    poll.start(kPoll, LinkArgs(sim) +
                          QStringList{QStringLiteral("--vars"), WriteManyVariables(dir),
                                      QStringLiteral("--multi-station")} +
                          Split(GetParam().options));
    QString out = ReadUntilReports(poll, 3);
    ::kill(static_cast<pid_t>(poll.processId()), SIGTERM);
    ASSERT_TRUE(poll.waitForFinished(20000));
    out += QString::fromLocal8Bit(poll.readAllStandardOutput());
    EXPECT_EQ(poll.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(poll.exitCode(), 0) << poll.readAllStandardError().toStdString();
    ASSERT_TRUE(out.endsWith(QLatin1Char('\n')));

    QStringList reports;
    for (const QString &line : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        if (!Token(line).isEmpty())
            reports << Token(line);
    ASSERT_GE(reports.size(), 4) << out.right(2000).toStdString();
    EXPECT_EQ(reports.last(), QStringLiteral("summary"));
    for (int i = 0; i < reports.size() - 1; ++i)
        EXPECT_EQ(reports[i], QStringLiteral("cycle %1").arg(i + 1));
    const int cycles = reports.size() - 1;
    if (QLatin1String(GetParam().name) == QLatin1String("Json")) {
        const QList<QJsonObject> lines = JsonLines(out); // each one whole
        ASSERT_EQ(lines.size(), cycles + 1);
        EXPECT_EQ(Int(lines.last(), "cycle"), cycles);
        EXPECT_EQ(lines.last().value(QLatin1String("values")).toArray().size(), 2000);
        EXPECT_EQ(lines[cycles - 1].value(QLatin1String("values")).toArray().size(), 2000);
    } else {
        EXPECT_TRUE(out.contains(QStringLiteral("\ncycles %1  requests ").arg(cycles)))
            << out.right(2000).toStdString();
        const QString last = out.section(QStringLiteral("cycle %1: ").arg(cycles), 1);
        EXPECT_EQ(last.section(QLatin1String("summary after "), 0, 0).count(QLatin1Char('\n')),
                  1 + 2000);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, ReportAtStop, ::testing::ValuesIn(kModes),
                         [](const auto &info) { return std::string(info.param.name); });

// The read end of a pipe with room for one page only, as a reader that has
// fallen behind leaves it: a write of a whole report waits for the reader.
class StuckReader {
  public:
    explicit StuckReader(const QTemporaryDir &dir)
        : path_(dir.filePath(QStringLiteral("out.fifo"))) {
        if (mkfifo(QFile::encodeName(path_).constData(), 0600) == 0)
            fd_ = open(QFile::encodeName(path_).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ >= 0)
            fcntl(fd_, F_SETPIPE_SZ, 4096);
    }
    ~StuckReader() {
        if (fd_ >= 0)
            close(fd_);
    }
    StuckReader(const StuckReader &) = delete;
    StuckReader &operator=(const StuckReader &) = delete;
    bool IsOpen() const { return fd_ >= 0; }
    QString Path() const { return path_; }
    // Everything until the writer closes its end.
    QString ReadToEnd() const {
        QByteArray bytes;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd pfd{fd_, POLLIN, 0};
            if (::poll(&pfd, 1, 100) <= 0)
                continue;
            char chunk[65536];
            const ssize_t got = read(fd_, chunk, sizeof chunk);
            if (got == 0)
                break;
            if (got > 0)
                bytes.append(chunk, static_cast<int>(got));
        }
        return QString::fromLocal8Bit(bytes);
    }

  private:
    QString path_;
    int fd_ = -1;
};

// How often the frame that opens the simulator's log came in.
int TimesOfFirstRequest(const std::string &log) {
    static const std::string kRx = "] rx crc: ";
    const size_t at = log.find(kRx);
    if (at == std::string::npos)
        return 0;
    const size_t end = log.find('\n', at);
    if (end == std::string::npos)
        return 0;
    const std::string first = log.substr(at, end + 1 - at);
    int times = 0;
    for (size_t from = 0; (from = log.find(first, from)) != std::string::npos; from += first.size())
        ++times;
    return times;
}

class ReportBehindReader : public ::testing::TestWithParam<ModeCase> {};

// The first cycle's report waits in a write for a reader that does not read;
// the next cycles are still polled, their reports wait their turn, and once
// the reader reads, every report comes whole and in order, the summary last.
TEST_P(ReportBehindReader, PollingGoesOnWhileTheFirstReportWaitsForTheReader) {
    SimProcess sim(SimOptions("--static --verbose --stations 1,2,3,4,5,6,7,8,9,10"));
    QTemporaryDir dir;
    const StuckReader reader(dir);
    ASSERT_TRUE(reader.IsOpen());
    QProcess poll;
    poll.setStandardOutputFile(reader.Path());
    poll.start(kPoll, LinkArgs(sim) +
                          QStringList{QStringLiteral("--vars"), WriteManyVariables(dir),
                                      QStringLiteral("--multi-station")} +
                          Split(GetParam().options));
    ASSERT_TRUE(poll.waitForStarted());
    // The third cycle begins only if the first one's report left the line alone.
    EXPECT_TRUE(sim.WaitForStderr([](const std::string &log) {
        return TimesOfFirstRequest(log) >= 3;
    })) << "the first request came "
        << TimesOfFirstRequest(sim.Stderr()) << " times";
    ::kill(static_cast<pid_t>(poll.processId()), SIGTERM);
    const QString out = reader.ReadToEnd();
    ASSERT_TRUE(poll.waitForFinished(20000));
    EXPECT_EQ(poll.exitCode(), 0) << poll.readAllStandardError().toStdString();

    QStringList reports;
    for (const QString &line : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        if (!Token(line).isEmpty())
            reports << Token(line);
    // At least the two cycles polled before the stop, and the summary.
    ASSERT_GE(reports.size(), 3) << reports.join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(reports.last(), QStringLiteral("summary"));
    for (int i = 0; i < reports.size() - 1; ++i)
        EXPECT_EQ(reports[i], QStringLiteral("cycle %1").arg(i + 1));
    if (QLatin1String(GetParam().name) == QLatin1String("Json")) {
        const QList<QJsonObject> lines = JsonLines(out); // each one whole
        ASSERT_EQ(lines.size(), reports.size());
        for (const QJsonObject &line : lines)
            EXPECT_EQ(line.value(QLatin1String("values")).toArray().size(), 2000);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, ReportBehindReader, ::testing::ValuesIn(kModes),
                         [](const auto &info) { return std::string(info.param.name); });

// A reader that never reads again does not keep a stopped run from ending:
// what waits for it is given up, and the exit code says output was lost.
TEST(StalledReader, DoesNotHoldAStopUp) {
    SimProcess sim(SimOptions("--static --verbose --stations 1,2,3,4,5,6,7,8,9,10"));
    QTemporaryDir dir;
    const StuckReader reader(dir);
    ASSERT_TRUE(reader.IsOpen());
    QProcess poll;
    poll.setStandardOutputFile(reader.Path());
    poll.start(kPoll, LinkArgs(sim) + QStringList{QStringLiteral("--vars"), WriteManyVariables(dir),
                                                  QStringLiteral("--multi-station"),
                                                  QStringLiteral("--json")});
    ASSERT_TRUE(poll.waitForStarted());
    EXPECT_TRUE(
        sim.WaitForStderr([](const std::string &log) { return TimesOfFirstRequest(log) >= 3; }));
    ::kill(static_cast<pid_t>(poll.processId()), SIGTERM);
    ASSERT_TRUE(poll.waitForFinished(30000)) << "the run waits for its reader for ever";
    EXPECT_EQ(poll.exitCode(), 6) << poll.readAllStandardError().toStdString();
}

} // namespace
} // namespace vantor::test
