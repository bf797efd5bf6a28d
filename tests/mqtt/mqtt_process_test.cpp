// vantor-poll as a gateway process, configured by one file, between
// vantor-sim on a pseudo-terminal pair and a real broker: values, writes to
// the simulator's memory, the last will when it is killed, and a login the
// broker refuses.
#include "support/http_client.h"
#include "support/mqtt_broker.h"
#include "support/open_metrics.h"
#include "support/poll_on_sim.h"

#include <QtCore/QRegularExpression>

#include <csignal>
#include <memory>

namespace vantor::test {
namespace {

// One file for the gateway: line, broker and variables.
QString WriteConfig(const QTemporaryDir &dir, const QString &link, int port,
                    const QString &extraMqtt = QString(), const QString &extraTop = QString()) {
    const QString path = dir.filePath(QStringLiteral("gateway.json"));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QStringLiteral(R"({
  "line": {"device": "%1", "baud": 115200, "parity": "none", "interval": 20},
  "mqtt": {"url": "mqtt://127.0.0.1:%2", "topic": "plant/line1", "ha-discovery": true,
           "health": 1%3},%4
  "variables": [
    {"name": "counter",  "area": 3, "address": "0"},
    {"name": "setpoint", "area": 3, "address": "20", "type": "float32"},
    {"name": "limit",    "area": 3, "address": "40", "writable": false},
    {"name": "pump_on",  "area": 1, "address": "0.0"},
    {"name": "blink_1s", "area": 0, "address": "0.0"}
  ]
})")
                   .arg(link)
                   .arg(port)
                   .arg(extraMqtt, extraTop)
                   .toUtf8());
    return path;
}

class Gateway {
  public:
    explicit Gateway(const QStringList &args,
                     const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment()) {
        process_.setProcessEnvironment(env);
        process_.start(kPoll, args);
        EXPECT_TRUE(process_.waitForStarted(10000));
    }
    ~Gateway() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished();
        }
    }
    // Standard error until `pattern` matches it; its first group, or empty.
    QString WaitForStderr(const QRegularExpression &pattern) {
        process_.setReadChannel(QProcess::StandardError);
        while (process_.waitForReadyRead(10000)) {
            err_ += QString::fromLocal8Bit(process_.readAllStandardError());
            const QRegularExpressionMatch match = pattern.match(err_);
            if (match.hasMatch())
                return match.captured(1);
        }
        return {};
    }
    void Signal(int signal) { ::kill(static_cast<pid_t>(process_.processId()), signal); }
    ToolRun Finish() {
        ToolRun run;
        EXPECT_TRUE(process_.waitForFinished(30000));
        run.exitCode = process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
        run.out = QString::fromLocal8Bit(process_.readAllStandardOutput());
        run.err = err_ + QString::fromLocal8Bit(process_.readAllStandardError());
        return run;
    }

  private:
    QProcess process_;
    QString err_;
};

QJsonObject JsonOf(const QByteArray &payload) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(payload, &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << payload.toStdString();
    return doc.object();
}

// The file's "metrics" serves the endpoint; with a gateway it shows the
// gateway's queue as well.
TEST(GatewayProcess, MetricsFromTheFileShowTheGatewaysQueue) {
    Broker broker;
    SimProcess sim(SimOptions());
    QTemporaryDir dir;
    Subscriber sub(broker.Port(), "#");
    Gateway gateway({QStringLiteral("--config"),
                     WriteConfig(dir, LinkOf(sim), broker.Port(), QString(),
                                 QStringLiteral("\n  \"metrics\": \"127.0.0.1:0\","))});
    const int port = gateway
                         .WaitForStderr(QRegularExpression(
                             QStringLiteral("metrics at http://127\\.0\\.0\\.1:(\\d+)/")))
                         .toInt();
    ASSERT_NE(port, 0);
    ASSERT_TRUE(sub.WaitFor("plant/line1/counter/status", "good"));
    const HttpAnswer answer = Get(port);
    ASSERT_EQ(answer.status, 200);
    const Exposition e = ParseOpenMetrics(answer.body);
    ASSERT_EQ(e.error, "");
    EXPECT_TRUE(e.Value("vantor_poll_mqtt_queue_depth"));
    EXPECT_EQ(e.Value("vantor_poll_mqtt_dropped_messages_total"), 0);
}

TEST(GatewayProcess, PublishesTakesWritesAndLeavesItsWill) {
    Broker broker;
    SimProcess sim(SimOptions());
    QTemporaryDir dir;
    Subscriber sub(broker.Port(), "#");
    Gateway gateway({QStringLiteral("--config"), WriteConfig(dir, LinkOf(sim), broker.Port())});

    ASSERT_TRUE(sub.WaitFor("plant/line1/status", "online"));
    ASSERT_TRUE(sub.WaitFor("plant/line1/counter/status", "good"));
    const auto counter = sub.WaitForTopic("plant/line1/counter");
    ASSERT_TRUE(counter);
    bool isNumber = false;
    counter->toInt(&isNumber);
    EXPECT_TRUE(isNumber) << counter->toStdString();

    const auto health = sub.WaitForTopic("plant/line1/station/1");
    ASSERT_TRUE(health);
    const QJsonObject h = JsonOf(*health);
    EXPECT_EQ(h.value(QLatin1String("state")).toString(), QStringLiteral("online"));
    EXPECT_TRUE(h.contains(QLatin1String("latency_p99_ms")));
    EXPECT_EQ(h.value(QLatin1String("mqtt_dropped")).toDouble(), 0);
    const QJsonObject busLoad = h.value(QLatin1String("bus_load")).toObject();
    for (const char *window : {"1m", "5m", "15m"})
        EXPECT_GT(busLoad.value(QLatin1String(window)).toDouble(), 0) << window;

    const auto discovery = sub.WaitFor([](const Received &r) {
        return r.topic == "homeassistant/number/plant_line1/setpoint/config";
    });
    ASSERT_TRUE(discovery);
    EXPECT_EQ(JsonOf(discovery->payload).value(QLatin1String("command_topic")).toString(),
              QStringLiteral("plant/line1/setpoint/set"));

    // A write reaches the simulator's memory: the next reads show it.
    const int seen = sub.Messages().size();
    sub.Publish("plant/line1/setpoint/set", "21.5");
    EXPECT_TRUE(sub.WaitFor("plant/line1/setpoint/set/result", "ok"));
    EXPECT_TRUE(sub.WaitFor(
        [](const Received &r) { return r.topic == "plant/line1/setpoint" && r.payload == "21.5"; },
        seen));
    sub.Publish("plant/line1/limit/set", "5");
    const auto refused = sub.WaitForTopic("plant/line1/limit/set/result");
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, QByteArray("failed: \"limit\" is read-only"));

    // Killed, it cannot say goodbye; the broker says it for it.
    const int beforeKill = sub.Messages().size();
    gateway.Signal(SIGKILL);
    EXPECT_TRUE(sub.WaitFor(
        [](const Received &r) { return r.topic == "plant/line1/status" && r.payload == "offline"; },
        beforeKill));
}

// An instance of the simulator's installed template, as Home Assistant
// sees it: one device through the gateway's, the variable's unit, and a
// whole number sent in float form written to the simulator.
TEST(GatewayProcess, ATemplatesInstanceIsOneDeviceAndTakesHomeAssistantsNumbers) {
    Broker broker;
    SimProcess sim(SimOptions("--stations 4"));
    QTemporaryDir dir;
    const QString config = dir.filePath(QStringLiteral("plc.json"));
    QFile file(config);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QStringLiteral(R"({
  "line": {"device": "%1", "baud": 115200, "parity": "none", "interval": 20, "station": 4},
  "mqtt": {"url": "mqtt://127.0.0.1:%2", "topic": "plant/line1", "ha-discovery": true},
  "variables": [{"device": "plc4", "template": "vantor-sim.json", "station": 4}]
})")
                   .arg(LinkOf(sim))
                   .arg(broker.Port())
                   .toUtf8());
    file.close();
    Subscriber sub(broker.Port(), "#");
    Gateway gateway({QStringLiteral("--config"), config});

    const auto setpoint = sub.WaitFor([](const Received &r) {
        return r.topic == "homeassistant/number/plant_line1/plc4_setpoint/config";
    });
    ASSERT_TRUE(setpoint);
    const QJsonObject c = JsonOf(setpoint->payload);
    EXPECT_EQ(c.value(QLatin1String("name")).toString(), QStringLiteral("setpoint"));
    EXPECT_EQ(c.value(QLatin1String("unit_of_measurement")).toString(), QStringLiteral("°C"));
    const QJsonObject device = c.value(QLatin1String("device")).toObject();
    EXPECT_EQ(device.value(QLatin1String("name")).toString(), QStringLiteral("plc4"));
    EXPECT_EQ(device.value(QLatin1String("model")).toString(),
              QStringLiteral("vantor-sim simulated PLC"));
    EXPECT_EQ(device.value(QLatin1String("via_device")).toString(), QStringLiteral("plant_line1"));
    ASSERT_TRUE(sub.WaitFor("plant/line1/plc4/total/status", "good"));

    const int seen = sub.Messages().size();
    sub.Publish("plant/line1/plc4/total/set", "70000.0");
    EXPECT_TRUE(sub.WaitFor("plant/line1/plc4/total/set/result", "ok"));
    EXPECT_TRUE(sub.WaitFor(
        [](const Received &r) {
            return r.topic == "plant/line1/plc4/total" && r.payload == "70000";
        },
        seen));
}

TEST(GatewayProcess, SaysOfflineOnACleanStop) {
    Broker broker;
    SimProcess sim(SimOptions());
    QTemporaryDir dir;
    Subscriber sub(broker.Port(), "plant/line1/#");
    Gateway gateway({QStringLiteral("--config"), WriteConfig(dir, LinkOf(sim), broker.Port())});
    ASSERT_TRUE(sub.WaitFor("plant/line1/status", "online"));
    ASSERT_TRUE(sub.WaitFor("plant/line1/counter/status", "good")); // the station answered
    gateway.Signal(SIGTERM);
    const ToolRun run = gateway.Finish();
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    const auto offline = sub.WaitFor("plant/line1/status", "offline");
    ASSERT_TRUE(offline);
    // Still retained for whoever looks later, unlike the broker's own will
    // which a clean stop cancels.
    Subscriber later(broker.Port(), "plant/line1/status");
    EXPECT_TRUE(later.WaitFor("plant/line1/status", "offline"));
}

// --read and --write on a gateway's command line go first; the gateway then
// runs as without them, instead of ending after them.
TEST(GatewayProcess, RunsOnAfterItsOneShotRequests) {
    Broker broker;
    SimProcess sim(SimOptions());
    QTemporaryDir dir;
    Subscriber sub(broker.Port(), "plant/line1/#");
    Gateway gateway({QStringLiteral("--config"), WriteConfig(dir, LinkOf(sim), broker.Port()),
                     QStringLiteral("--write"), QStringLiteral("setpoint=3.5")});
    ASSERT_TRUE(sub.WaitFor("plant/line1/status", "online"));
    EXPECT_TRUE(sub.WaitFor("plant/line1/setpoint", "3.5"));
    gateway.Signal(SIGTERM);
    const ToolRun run = gateway.Finish();
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_TRUE(run.out.contains(QLatin1String("wrote setpoint"))) << run.out.toStdString();
}

// The driver's local copy shows a write's value once it is handed over, before
// the PLC took it; a write that then fails must not leave that value on the
// broker as the PLC's.
class UnconfirmedWrites : public testing::TestWithParam<bool> {};

TEST_P(UnconfirmedWrites, AFailedWriteNeverShowsAsTheValue) {
    const bool json = GetParam();
    Broker broker;
    // Up at first; SIGUSR1 takes the station down.
    SimProcess sim(SimOptions("--down 1:100000-100001"));
    QTemporaryDir dir;
    Subscriber sub(broker.Port(), "plant/line1/#");
    QStringList args{QStringLiteral("--config"), WriteConfig(dir, LinkOf(sim), broker.Port()),
                     // give-ups slow enough that the write is in before the demotion
                     QStringLiteral("--timeout"), QStringLiteral("500")};
    if (json)
        args << QStringLiteral("--mqtt-json");
    Gateway gateway(args);
    ASSERT_TRUE(sub.WaitFor("plant/line1/setpoint/status", "good"));
    ASSERT_TRUE(sub.WaitForTopic("plant/line1/setpoint"));

    ASSERT_EQ(kill(sim.Pid(), SIGUSR1), 0);
    sub.Publish("plant/line1/setpoint/set", "21.5");
    const auto result = sub.WaitForTopic("plant/line1/setpoint/set/result");
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->startsWith("failed: ")) << result->toStdString();
    ASSERT_TRUE(sub.WaitFor("plant/line1/setpoint/status", "offline"));

    const auto showsWrite = [json](const QByteArray &payload) {
        return json ? JsonOf(payload).value(QLatin1String("value")).toDouble() == 21.5
                    : payload == "21.5";
    };
    for (const Received &r : sub.Messages()) {
        if (r.topic == "plant/line1/setpoint") {
            EXPECT_FALSE(showsWrite(r.payload)) << r.payload.toStdString();
        }
    }
    Subscriber later(broker.Port(), "plant/line1/setpoint");
    const auto retained = later.WaitForTopic("plant/line1/setpoint");
    ASSERT_TRUE(retained);
    EXPECT_FALSE(showsWrite(*retained)) << retained->toStdString();
    if (json) { // the status goes on changing in the payload
        EXPECT_EQ(JsonOf(*retained).value(QLatin1String("status")).toString(),
                  QStringLiteral("offline"));
    }
}

INSTANTIATE_TEST_SUITE_P(GatewayProcess, UnconfirmedWrites, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) {
                             return info.param ? std::string("Json") : std::string("Plain");
                         });

// The simulator ended and started again at the same path: the gateway stays
// on the broker all along, its stations say why they are offline, a write
// meanwhile fails with the reason, and the values come back good.
TEST(GatewayProcess, StaysOnlineThroughALostLinkAndSaysWhy) {
    Broker broker;
    QTemporaryDir dir;
    const std::string plc = dir.filePath(QStringLiteral("plc")).toStdString();
    auto sim = std::make_unique<SimProcess>(SimOptions("--static"), PtyAt{plc});
    Subscriber sub(broker.Port(), "plant/line1/#");
    Gateway gateway({QStringLiteral("--config"), WriteConfig(dir, LinkOf(*sim), broker.Port())});
    ASSERT_TRUE(sub.WaitFor("plant/line1/counter/status", "good"));

    const int before = sub.Messages().size();
    sim.reset();
    const auto linkLost = [](const Received &r) {
        return r.topic == "plant/line1/station/1" &&
               JsonOf(r.payload).value(QLatin1String("reason")).toString() ==
                   QStringLiteral("link lost");
    };
    const auto health = sub.WaitFor(linkLost, before);
    ASSERT_TRUE(health);
    EXPECT_EQ(JsonOf(health->payload).value(QLatin1String("state")).toString(),
              QStringLiteral("offline"));
    const auto isOffline = [](const Received &r) {
        return r.topic == "plant/line1/counter/status" && r.payload == "offline";
    };
    ASSERT_TRUE(sub.WaitFor(isOffline, before));
    const int down = sub.Messages().size();
    sub.Publish("plant/line1/setpoint/set", "21.5");
    const auto result = sub.WaitFor(
        [](const Received &r) { return r.topic == "plant/line1/setpoint/set/result"; }, down);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->payload, QByteArray("failed: link lost"));

    sim = std::make_unique<SimProcess>(SimOptions("--static"), PtyAt{plc});
    const int back = sub.Messages().size();
    const auto isGood = [](const Received &r) {
        return r.topic == "plant/line1/counter/status" && r.payload == "good";
    };
    ASSERT_TRUE(sub.WaitFor(isGood, back));
    for (const Received &r : sub.Messages())
        EXPECT_FALSE(r.topic == "plant/line1/status" && r.payload != "online")
            << r.payload.toStdString();
}

TEST(GatewayProcess, ARefusedLoginEndsTheRunWithAClearError) {
    Broker broker(Broker::Setup{nullptr, {{QStringLiteral("gw"), QStringLiteral("right")}}});
    SimProcess sim(SimOptions());
    QTemporaryDir dir;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VANTOR_MQTT_PASSWORD"), QStringLiteral("pw-7f3a9"));
    Gateway gateway({QStringLiteral("--config"), WriteConfig(dir, LinkOf(sim), broker.Port(),
                                                             QStringLiteral(R"(, "user": "gw")"))},
                    env);
    const ToolRun run = gateway.Finish();
    EXPECT_EQ(run.exitCode, 7) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QLatin1String("refused the login"))) << run.err.toStdString();
    EXPECT_FALSE(run.err.contains(QLatin1String("retrying"))) << run.err.toStdString();
    EXPECT_FALSE(run.err.contains(QLatin1String("pw-7f3a9"))) << "the password reached the log";
}

// OpenSSL asked for the pass phrase on the terminal at every attempt, and
// the gateway retried for ever; the key is read once, with no one asked.
TEST(GatewayProcess, AKeyThatNeedsAPassPhraseEndsTheRunWithExit7) {
    TestCa ca;
    ASSERT_TRUE(ca.Ok()) << "openssl could not make the test authority";
    SimProcess sim(SimOptions());
    QTemporaryDir dir;
    const QString locked = dir.filePath(QStringLiteral("locked.key"));
    ASSERT_TRUE(
        RunQuietly(QStringLiteral("openssl"), {"pkey", "-in", ca.File("client.key"), "-aes256",
                                               "-passout", "pass:pw-5c1e", "-out", locked}));
    Gateway gateway({QStringLiteral("--config"), WriteConfig(dir, LinkOf(sim), 1),
                     QStringLiteral("--mqtt"), QStringLiteral("mqtts://localhost:1"),
                     QStringLiteral("--mqtt-cafile"), ca.File("ca.crt"),
                     QStringLiteral("--mqtt-cert"), ca.File("client.crt"),
                     QStringLiteral("--mqtt-key"), locked});
    const ToolRun run = gateway.Finish();
    EXPECT_EQ(run.exitCode, 7) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QLatin1String("--mqtt-key ") + locked)) << run.err.toStdString();
    EXPECT_FALSE(run.err.contains(QLatin1String("Enter PEM pass phrase"))) << run.err.toStdString();
}

// Prefixes that nest let one gateway's values reach the other's PLC as
// writes: a gateway that finds another one's status below its prefix does
// not start.
TEST(GatewayProcess, AnotherGatewayBelowThePrefixEndsTheRunWithExit7) {
    Broker broker;
    SimProcess sim(SimOptions());
    QTemporaryDir dir;
    Subscriber sub(broker.Port(), "#");
    sub.Publish("plant/line1/w/status", "online", true);
    ASSERT_TRUE(sub.WaitFor("plant/line1/w/status", "online"));
    Gateway gateway({QStringLiteral("--config"), WriteConfig(dir, LinkOf(sim), broker.Port())});
    const ToolRun run = gateway.Finish();
    EXPECT_EQ(run.exitCode, 7) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QLatin1String("another gateway's status plant/line1/w/status")))
        << run.err.toStdString();
    for (const Received &r : sub.Messages())
        EXPECT_FALSE(r.topic == "plant/line1/status" && r.payload == "online");
}

TEST(GatewayProcess, APasswordOnTheCommandLineIsRefused) {
    const ToolRun run =
        RunTool(kPoll, {QStringLiteral("--device"), QStringLiteral("/dev/null"),
                        QStringLiteral("--var"), QStringLiteral("name=a,area=3,address=0"),
                        QStringLiteral("--mqtt"), QStringLiteral("mqtt://localhost"),
                        QStringLiteral("--mqtt-password"), QStringLiteral("secret")});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(run.err.contains(QLatin1String("--mqtt-password-file"))) << run.err.toStdString();
}

struct Misconfigured {
    const char *name;
    QStringList args;
    const char *message;
};

class Misconfiguration : public testing::TestWithParam<Misconfigured> {};

// Settings that cannot work end the run before anything is opened, with
// exit 2 and the reason: a service is not restarted for them.
TEST_P(Misconfiguration, EndsTheRunWithExit2AndTheReason) {
    const ToolRun run = RunTool(
        kPoll, QStringList{QStringLiteral("--device"), QStringLiteral("/dev/null"),
                           QStringLiteral("--var"), QStringLiteral("name=a,area=3,address=0"),
                           QStringLiteral("--mqtt"), QStringLiteral("mqtt://127.0.0.1:1")} +
                   GetParam().args);
    EXPECT_EQ(run.exitCode, 2) << run.err.left(300).toStdString();
    EXPECT_TRUE(run.err.contains(QLatin1String(GetParam().message)))
        << run.err.left(300).toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    GatewayProcess, Misconfiguration,
    testing::Values(
        Misconfigured{"TrailingSlash",
                      {QStringLiteral("--topic"), QStringLiteral("plant/")},
                      "--topic: \"plant/\" is not a topic prefix"},
        // libmosquitto refused it: exit 7, with no reason.
        Misconfigured{"LongClientId",
                      {QStringLiteral("--mqtt-client-id"), QStringLiteral("c").repeated(70000)},
                      "--mqtt-client-id: 70000 bytes is longer than MQTT takes"},
        Misconfigured{"LongUser",
                      {QStringLiteral("--mqtt-user"), QStringLiteral("u").repeated(70000)},
                      "--mqtt-user: 70000 bytes is longer than MQTT takes"}),
    [](const testing::TestParamInfo<Misconfigured> &info) { return info.param.name; });

} // namespace
} // namespace vantor::test
