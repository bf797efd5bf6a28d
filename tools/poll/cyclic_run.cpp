#include "cyclic_run.h"

#include "config/typed_view.h"
#include "console/commands.h"
#include "console/output.h"
#include "console/report.h"
#include "engine/snapshot_json.h"
#include "metrics/metrics_server.h"
#include "mqtt/mqtt_bridge.h"

#include <ctime>

#include <memory>
#include <optional>

#include <poll.h>
#include <unistd.h>

namespace vantor::poll {
namespace {

void SleepUntilOrStop(Clock::time_point until) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch());
    const timespec at{static_cast<time_t>(ns.count() / 1000000000),
                      static_cast<long>(ns.count() % 1000000000)};
    while (!StopRequested() &&
           clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

// Waits until `until`, a stop, or input on `fd` (when it is not -1).
void WaitUntil(Clock::time_point until, int fd) {
    if (fd < 0) {
        SleepUntilOrStop(until);
        return;
    }
    const auto left = std::max(Clock::duration::zero(), until - Clock::now());
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec timeout{static_cast<time_t>(ns / 1000000000),
                           static_cast<long>(ns % 1000000000)};
    pollfd input{fd, POLLIN, 0};
    ::ppoll(&input, 1, &timeout, nullptr);
}

QString Title(const Options &o) {
    static const char *const parities[] = {"N", "E", "O"};
    return QStringLiteral(
               "vantor-poll  %1  %2 %3%4%5  %6 variant  %7 station mode   (Ctrl-C stops)")
        .arg(o.link.device)
        .arg(o.link.baud)
        .arg(o.link.dataBits)
        .arg(QLatin1String(parities[static_cast<int>(o.link.parity)]))
        .arg(o.link.stopBits)
        .arg(o.sumVariant ? QStringLiteral("sum") : QStringLiteral("crc"),
             o.multiStation ? QStringLiteral("multi") : QStringLiteral("single"));
}

// A lost link is opened again after this, then twice as long each time, up
// to the longest.
constexpr std::chrono::seconds kFirstReopen{1};
constexpr std::chrono::seconds kLongestReopen{30};

QString LostLinkText(const Options &o) {
    return QStringLiteral("lost the link to %1 (the device hung up or failed, or the connection "
                          "closed)")
        .arg(o.link.device);
}

// A scrape shows the run as it was at most this long ago; a snapshot of every
// value and station more often would cost the poll thread for nothing.
constexpr std::chrono::seconds kMetricsEvery{1};

// Quiet: a gateway's values go to the broker; a service's log gets only the
// summary, not a line per value and cycle.
enum class Mode { Table, Plain, Json, Quiet };

// What a report prints: a cycle's, or with `final` the run's last.
QString ReportText(const Snapshot &s, Mode mode, bool final, bool once, const QString &title) {
    switch (mode) {
    case Mode::Json: {
        QJsonObject o = CycleJson(s);
        if (once)
            o.insert(QStringLiteral("plan"), PlanJson(s));
        if (final)
            o.insert(QStringLiteral("summary"), true);
        return JsonLine(o);
    }
    case Mode::Table: {
        const QString table = QStringLiteral("\x1b[H\x1b[J") + RenderTable(s, title);
        return final ? table + QLatin1Char('\n') + RenderSummary(s) : table;
    }
    case Mode::Quiet:
        return final ? RenderSummary(s) : QString();
    case Mode::Plain:
        break;
    }
    return final ? RenderSummary(s)
                 : QStringLiteral("cycle %1: %2\n").arg(s.stats.cycles).arg(StatsLine(s)) +
                       RenderPlainValues(s);
}

class CyclicRun {
  public:
    CyclicRun(PollSession &session, Link &link, const Options &options, MqttGateway *gateway,
              MetricsServer *metrics)
        : session_(session), link_(link), options_(options), gateway_(gateway), metrics_(metrics) {
        mode_ = options.json                                                      ? Mode::Json
                : (!options.once && !options.commands && ::isatty(STDOUT_FILENO)) ? Mode::Table
                : options.mqtt.enabled                                            ? Mode::Quiet
                                                                                  : Mode::Plain;
        if (gateway)
            bridge_.emplace(session, *gateway);
    }

    int Run() {
        session_.StartCyclicPolling();
        if (options_.commands)
            commands_ =
                std::make_unique<CommandRunner>(session_, options_.json, [](const QString &line) {
                    Print(stdout, line + QLatin1Char('\n'));
                });
        const Clock::time_point start = Clock::now();
        deadline_ = start + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(options_.durationSeconds));
        Clock::time_point cycleStart = start;
        if (mode_ == Mode::Table)
            Print(stdout, QStringLiteral("\x1b[2J"));
        while (!StopRequested() && !lineLost_ && mqttRefusal_.isEmpty()) {
            if (options_.durationSeconds > 0 && Clock::now() >= deadline_)
                break;
            if (session_.LinkDown()) {
                AwaitLink();
                continue;
            }
            ServeCommands();
            if (CommandsDone())
                break;
            ServeGateway({});
            PublishMetrics();
            const StepResult step = Step();
            if (!step.exchanged) {
                WaitUntil(Clock::now() + std::chrono::milliseconds(1), InputFd());
                continue;
            }
            if (!step.cycleEnded)
                continue;
            Report(false);
            if (options_.cycles > 0 &&
                session_.Stats().cycles >= static_cast<uint64_t>(options_.cycles))
                break;
            if (options_.intervalMs > 0) {
                Clock::time_point next =
                    cycleStart + std::chrono::milliseconds(options_.intervalMs);
                if (options_.durationSeconds > 0 && next > deadline_)
                    next = deadline_;
                Pause(next);
                session_.RestartCycleClock();
            }
            cycleStart = Clock::now();
        }
        session_.AbandonRequests(QStringLiteral("the run ended before it was answered"));
        Report(true);
        if (!mqttRefusal_.isEmpty())
            return Fail(kMqttError, mqttRefusal_);
        if (lineLost_)
            return Fail(kDeviceError, LostLinkText(options_));
        return session_.Stats().answers == 0
                   ? Fail(kNoAnswer, QStringLiteral("no station answered"))
                   : kDone;
    }

  private:
    StepResult Step() {
        const StepResult step = session_.Step();
        ServeGateway(step);
        if (step.lineLost)
            LoseLink();
        return step;
    }

    // A script's run (and --once) ends with the link; any other run shows
    // every station offline and opens the link again.
    void LoseLink() {
        if (options_.exitOnLinkLoss || options_.once) {
            lineLost_ = true;
            session_.LinkLost();
            return;
        }
        link_.Close();
        ServeGateway(session_.LinkLost());
        reopenDelay_ = kFirstReopen;
        nextReopen_ = Clock::now() + reopenDelay_;
        Print(stderr, QStringLiteral("vantor-poll: %1; every station is offline; opening it "
                                     "again in %2 s\n")
                          .arg(LostLinkText(options_))
                          .arg(reopenDelay_.count()));
        Report(false);
    }

    // While the link is down the commands, the broker and the metrics are
    // served as between cycles; once it opens again every station is
    // probed at once.
    void AwaitLink() {
        Pause(options_.durationSeconds > 0 ? std::min(nextReopen_, deadline_) : nextReopen_);
        if (StopRequested() || CommandsDone() || !mqttRefusal_.isEmpty() ||
            Clock::now() < nextReopen_)
            return;
        QString error;
        if (link_.Reopen(&error)) {
            ServeGateway(session_.LinkBack());
            Print(stderr, QStringLiteral("vantor-poll: the link to %1 is back; probing every "
                                         "station\n")
                              .arg(options_.link.device));
            session_.RestartCycleClock();
            return;
        }
        reopenDelay_ = std::min(reopenDelay_ * 2, kLongestReopen);
        nextReopen_ = Clock::now() + reopenDelay_;
        Print(stderr, QStringLiteral("vantor-poll: %1; trying again in %2 s\n")
                          .arg(error)
                          .arg(reopenDelay_.count()));
        Report(false);
    }

    // Writes from the broker go the way of --commands; what an exchange
    // changed goes out right after it.
    void ServeGateway(const StepResult &step) {
        if (!bridge_)
            return;
        bridge_->AfterStep(step);
        mqttRefusal_ = gateway_->Refusal();
    }

    // Between cycles, commands are still served and their requests sent;
    // the broker's writes are looked for every few milliseconds. A pause
    // ends early when the link is lost.
    void Pause(Clock::time_point until) {
        const bool linkWasDown = session_.LinkDown();
        while (!StopRequested() && !lineLost_ && mqttRefusal_.isEmpty() && Clock::now() < until &&
               session_.LinkDown() == linkWasDown) {
            ServeCommands();
            if (CommandsDone())
                return;
            ServeGateway({});
            PublishMetrics();
            if (session_.RequestsPending() && !linkWasDown)
                Step();
            else
                WaitUntil(bridge_ ? std::min(until, Clock::now() + std::chrono::milliseconds(5))
                                  : until,
                          InputFd());
        }
    }

    void PublishMetrics() {
        const Clock::time_point now = Clock::now();
        if (!metrics_ || (lastMetrics_ && now - *lastMetrics_ < kMetricsEvery))
            return;
        MetricsInput input{session_.TakeSnapshot(), std::nullopt};
        if (gateway_)
            input.mqtt = GatewayQueue{gateway_->QueueDepth(), gateway_->Dropped()};
        metrics_->Publish(std::move(input));
        lastMetrics_ = now;
    }

    int InputFd() const { return commands_ && !inputClosed_ ? STDIN_FILENO : -1; }

    void ServeCommands() {
        pollfd input{STDIN_FILENO, POLLIN, 0};
        while (InputFd() >= 0 && ::poll(&input, 1, 0) > 0) {
            char buffer[4096];
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0) {
                inputClosed_ = true;
                commands_->FeedEnd();
                break;
            }
            commands_->Feed(QByteArray(buffer, static_cast<int>(n)));
        }
    }

    // Without a bound, a run of commands ends once they are all answered.
    bool CommandsDone() const {
        return commands_ && inputClosed_ && commands_->Unanswered() == 0 && options_.cycles == 0 &&
               options_.durationSeconds == 0 && session_.Stats().cycles > 0;
    }

    // The snapshot is taken here, between two exchanges; its text is made
    // and written on the print thread while the next request is on the wire.
    void Report(bool final) {
        if (commands_) {
            // Standard output carries the answers alone.
            if (final)
                PrintLater(stderr, [s = session_.TakeSnapshot()] { return RenderSummary(s); });
            return;
        }
        // A terminal cannot show thousands of frames a second; redraw at 10 Hz.
        const Clock::time_point now = Clock::now();
        if (mode_ == Mode::Table && !final && now - lastDraw_ < std::chrono::milliseconds(100))
            return;
        // A quiet gateway shows nothing until the end: no snapshot of every value each cycle.
        if (mode_ == Mode::Quiet && !final)
            return;
        if (mode_ == Mode::Table)
            lastDraw_ = now;
        PrintLater(stdout,
                   [s = session_.TakeSnapshot(), mode = mode_, final, once = options_.once,
                    title = Title(options_)] { return ReportText(s, mode, final, once, title); });
    }

    PollSession &session_;
    Link &link_;
    const Options &options_;
    MqttGateway *gateway_;
    MetricsServer *metrics_;
    std::optional<Clock::time_point> lastMetrics_;
    std::optional<MqttBridge> bridge_;
    QString mqttRefusal_;
    Mode mode_;
    Clock::time_point lastDraw_{};
    Clock::time_point deadline_{};
    std::unique_ptr<CommandRunner> commands_;
    bool inputClosed_ = false;
    bool lineLost_ = false; // and the run ends with it
    std::chrono::seconds reopenDelay_{kFirstReopen};
    Clock::time_point nextReopen_{};
};

// Writes first, then reads, so that a read after a write shows what the PLC took.
// With --json each gets the JSON answer a command would, so that standard
// output stays one JSON object per line.
bool RunOneShots(PollSession &session, const Options &options) {
    int failed = 0;
    for (const OneShotWrite &write : options.writes) {
        const Variable &var = *session.FindVariable(write.name); // checked with the options
        QString failure;
        QByteArray sent;
        const bool ok = session.WriteOnce(var, write.raw, &failure, &sent);
        if (options.json)
            PrintJson(WriteAnswerJson(var, write.text, {ok, failure, {}}));
        if (ok) {
            if (!options.json)
                Print(stdout, QStringLiteral("wrote %1\n").arg(OneShotLine(var, sent)));
        } else {
            Fail(kOneShotFailed,
                 QStringLiteral("write of \"%1\" failed: %2").arg(var.name, failure));
            ++failed;
        }
    }
    for (const QString &name : options.reads) {
        const Variable &var = *session.FindVariable(name);
        QByteArray raw;
        QString failure;
        const bool ok = session.ReadOnce(var, &raw, &failure);
        if (options.json)
            PrintJson(ReadAnswerJson(session, var, {ok, failure, raw}));
        if (ok) {
            if (!options.json)
                Print(stdout, OneShotLine(var, raw) + QLatin1Char('\n'));
        } else {
            Fail(kOneShotFailed,
                 QStringLiteral("read of \"%1\" failed: %2").arg(var.name, failure));
            ++failed;
        }
    }
    return failed == 0;
}

} // namespace

SessionSettings SessionSettingsOf(const Options &o) {
    SessionSettings settings;
    settings.station = o.station;
    settings.multiStation = o.multiStation;
    settings.sumVariant = o.sumVariant;
    settings.retryLimit = o.retryLimit;
    settings.plan.split = o.split;
    settings.plan.maxUnits = o.maxUnits;
    settings.plan.demoteAfter = o.offlineAfter;
    settings.plan.probeFirst = std::chrono::milliseconds(o.probeFirstMs);
    settings.plan.probeMax = std::chrono::milliseconds(o.probeMaxMs);
    settings.setup = o.setup;
    settings.timeouts.on = o.learnTimeouts;
    settings.timeouts.first = o.link.replyTimeout;
    settings.timeouts.most = std::chrono::milliseconds(o.timeoutMaxMs);
    return settings;
}

int RunPolling(PollSession &session, Link &line, const Options &options) {
    QString error;
    std::unique_ptr<MetricsServer> metrics;
    if (options.metrics.enabled) {
        metrics = std::make_unique<MetricsServer>();
        if (!metrics->Start(options.metrics, &error))
            return Fail(kMetricsError, error);
        Print(
            stderr,
            QStringLiteral("vantor-poll: metrics at http://%1/metrics\n").arg(metrics->Address()));
    }
    InstallStopHandlers();
    session.stopRequested = [] { return StopRequested(); };
    line.stopRequested = session.stopRequested;
    session.onSetup = [](const SetupNote &note) {
        Print(stderr, QStringLiteral("vantor-poll: %1\n").arg(SetupLine(note)));
    };
    const Clock::time_point origin = Clock::now();
    if (options.trace)
        session.TraceTo(
            [origin](const TraceEvent &e) { Print(stderr, TraceLine(e, origin) + '\n'); });

    const bool oneShots = !options.reads.isEmpty() || !options.writes.isEmpty();
    const bool oneShotsOk = !oneShots || RunOneShots(session, options);
    // A script that asked for one value is not kept waiting for the link.
    if (session.LinkDown())
        return Fail(kDeviceError, LostLinkText(options));
    // With --commands the run goes on until the input ends: the commands
    // waiting there were asked for as much as the one-shot requests; with
    // --mqtt the gateway runs on.
    if (oneShots && !options.commands && !options.mqtt.enabled && options.cycles == 0 &&
        options.durationSeconds == 0)
        return oneShotsOk ? kDone : kOneShotFailed;
    std::unique_ptr<MqttGateway> gateway;
    if (options.mqtt.enabled) {
        gateway = std::make_unique<MqttGateway>(options.mqtt, options.variables);
        if (!gateway->Start(&error))
            return Fail(kMqttError, error);
    }
    int code = kDone;
    {
        // Whatever the run printed is written before the gateway stops and the exit code is given.
        const PrintThread printer;
        code = CyclicRun(session, line, options, gateway.get(), metrics.get()).Run();
    }
    if (gateway)
        gateway->Stop();
    return oneShotsOk ? code : kOneShotFailed;
}

} // namespace vantor::poll
