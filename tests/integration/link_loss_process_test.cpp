// vantor-poll losing its link to vantor-sim, as processes: a simulator ended
// and started again at the same path or port is found again, every value is
// good again once it is back, and the runs that scripts make still end with
// exit code 3.
#include "support/poll_on_sim.h"

#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include <csignal>
#include <functional>
#include <memory>

namespace vantor::test {
namespace {

const QStringList kVars = Split("--var name=a,area=3,address=0 --var name=b,area=3,address=2");

enum class Carrier { Pty, RtuOverTcp, ModbusTcp };

struct CarrierCase {
    const char *name;
    Carrier carrier;
};

void PrintTo(const CarrierCase &c, std::ostream *os) { *os << c.name; }

// A simulator that can be ended and started again where it was.
class Plc {
  public:
    explicit Plc(Carrier carrier) : carrier_(carrier) { Start(); }

    void Start() {
        const std::vector<std::string> args = SimOptions("--static");
        if (carrier_ == Carrier::Pty)
            sim_ = std::make_unique<SimProcess>(args, PtyAt{dir_.filePath("plc").toStdString()});
        else
            sim_ = std::make_unique<SimProcess>(
                args, carrier_ == Carrier::ModbusTcp ? TcpServe::ModbusTcp : TcpServe::RtuFrames,
                port_);
        if (port_ == 0 && carrier_ != Carrier::Pty)
            port_ = LinkOf(*sim_).section(QLatin1Char(':'), -1).toInt();
    }
    void End() { sim_.reset(); }
    QStringList LinkArgs() const {
        return carrier_ == Carrier::Pty ? vantor::test::LinkArgs(*sim_)
                                        : QStringList{QStringLiteral("--device"), LinkOf(*sim_)};
    }

  private:
    Carrier carrier_;
    QTemporaryDir dir_;
    int port_ = 0;
    std::unique_ptr<SimProcess> sim_;
};

// vantor-poll as a process whose JSON lines are read as they come.
class PollRun {
  public:
    explicit PollRun(const QStringList &args) {
        process_.start(kPoll, args);
        process_.waitForStarted();
    }
    ~PollRun() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished();
        }
    }

    // Reads JSON lines until one satisfies `done`; false when none did in time.
    bool AwaitLine(const std::function<bool(const QJsonObject &)> &done) {
        for (int waits = 0; waits < 100; ++waits) {
            while (process_.canReadLine()) {
                const QByteArray line = process_.readLine();
                const QJsonObject o = QJsonDocument::fromJson(line).object();
                lines_ << o;
                if (done(o))
                    return true;
            }
            if (!process_.waitForReadyRead(200) && process_.state() == QProcess::NotRunning)
                return false;
        }
        return false;
    }
    // Reads standard error until it holds `text`; false when it did not in time.
    bool AwaitStderr(const char *text) {
        for (int waits = 0; waits < 100 && !err_.contains(QLatin1String(text)); ++waits) {
            process_.waitForReadyRead(200);
            err_ += QString::fromLocal8Bit(process_.readAllStandardError());
        }
        return err_.contains(QLatin1String(text));
    }
    int Finish() {
        process_.waitForFinished(30000);
        err_ += QString::fromLocal8Bit(process_.readAllStandardError());
        return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
    }
    const QString &Err() const { return err_; }
    const QList<QJsonObject> &Lines() const { return lines_; }

  private:
    QProcess process_;
    QList<QJsonObject> lines_;
    QString err_;
};

bool EveryValue(const QJsonObject &cycle, const char *status) {
    const QJsonArray values = cycle.value(QLatin1String("values")).toArray();
    for (const QJsonValue &value : values)
        if (value.toObject().value(QLatin1String("status")).toString() != QLatin1String(status))
            return false;
    return !values.isEmpty();
}

bool LinkIs(const QJsonObject &cycle, const char *state) {
    return cycle.value(QLatin1String("link")).toString() == QLatin1String(state);
}

class LostLink : public ::testing::TestWithParam<CarrierCase> {};

TEST_P(LostLink, TheRunGoesOnAndEveryValueIsGoodAgainOnceTheSimulatorIsBack) {
    Plc plc(GetParam().carrier);
    PollRun run(plc.LinkArgs() + kVars + Split("--json --interval 50 --duration 60"));
    ASSERT_TRUE(run.AwaitLine([](const QJsonObject &o) { return EveryValue(o, "good"); }));

    plc.End();
    ASSERT_TRUE(run.AwaitLine([](const QJsonObject &o) { return LinkIs(o, "lost"); }));
    const QJsonObject lost = run.Lines().last();
    EXPECT_TRUE(EveryValue(lost, "offline"));
    const QJsonObject station = StationOf(lost, 1);
    EXPECT_EQ(station.value(QLatin1String("state")).toString(), QStringLiteral("offline"));
    EXPECT_EQ(station.value(QLatin1String("reason")).toString(), QStringLiteral("link lost"));
    for (const QJsonValue &value : lost.value(QLatin1String("values")).toArray())
        EXPECT_FALSE(value.toObject().value(QLatin1String("age_ms")).isNull());

    // Opened again after 1 s, while the device is still gone (or the
    // connection refused): the next try waits twice as long.
    ASSERT_TRUE(run.AwaitStderr("opening it again in 1 s")) << run.Err().toStdString();
    ASSERT_TRUE(run.AwaitStderr("trying again in 2 s")) << run.Err().toStdString();
    plc.Start();
    ASSERT_TRUE(run.AwaitLine(
        [](const QJsonObject &o) { return LinkIs(o, "up") && EveryValue(o, "good"); }));
    EXPECT_EQ(Int(run.Lines().last(), "link_losses"), 1);
}

INSTANTIATE_TEST_SUITE_P(Carriers, LostLink,
                         ::testing::Values(CarrierCase{"pty", Carrier::Pty},
                                           CarrierCase{"rtu_over_tcp", Carrier::RtuOverTcp},
                                           CarrierCase{"modbus_tcp", Carrier::ModbusTcp}),
                         [](const auto &info) { return std::string(info.param.name); });

// The runs a script makes end with the link, with exit code 3: the link is
// lost while the one request waits for its delayed reply.
struct ScriptCase {
    const char *name;
    const char *args;
};

void PrintTo(const ScriptCase &c, std::ostream *os) { *os << c.name; }

class ScriptRun : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(ScriptRun, EndsWithExitCode3WhenTheLinkIsLost) {
    SimProcess sim(SimOptions("--static --verbose --delay 1 --delay-ms 5000"));
    PollRun run(LinkArgs(sim) + kVars + Split(GetParam().args) + Split("--timeout 8000"));
    ASSERT_TRUE(sim.WaitForStderr([](const std::string &err) {
        return err.find("01 0") != std::string::npos;
    })) << sim.Stderr();
    sim.Stop(SIGTERM);
    EXPECT_EQ(run.Finish(), 3) << run.Err().toStdString();
    EXPECT_TRUE(run.Err().contains(QLatin1String("lost the link to "))) << run.Err().toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Options, ScriptRun,
    ::testing::Values(ScriptCase{"exit_on_link_loss", "--exit-on-link-loss --duration 60 --json"},
                      ScriptCase{"once", "--once"}, ScriptCase{"read", "--read a"},
                      ScriptCase{"write", "--write a=5"},
                      ScriptCase{"read_then_cycles", "--read a --duration 60"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace vantor::test
