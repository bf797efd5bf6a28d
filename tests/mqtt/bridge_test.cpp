// The bridge between a poll session and the gateway, in this process: the
// session polls libmodbus's slave over a pseudo-terminal pair, the gateway
// publishes to a real broker, and each step is followed by the bridge as the
// run loop does. What an exchange changed must reach the broker after that
// exchange, though the bridge looks only at what the exchange touched.
#include "support/modbus_pty_slave.h"
#include "support/mqtt_broker.h"

#include "cyclic_run.h"
#include "line/serial_line.h"
#include "mqtt/mqtt_bridge.h"

#include <functional>
#include <memory>

namespace vantor::test {
namespace {

using poll::Options;
using poll::StepResult;
using poll::Variable;

Variable Var(const char *option) {
    Variable var;
    QString error;
    EXPECT_TRUE(poll::ParseVariableOption(QString::fromLatin1(option), &var, &error))
        << error.toStdString();
    return var;
}

// A gateway's poll loop on the slave's line, publishing under test/gw.
class Bridged {
  public:
    Bridged(const ModbusPtySlave &slave, int brokerPort, QList<Variable> vars,
            const std::function<void(Options &)> &tweak = nullptr) {
        options.link.device = slave.DevicePath();
        options.link.baud = 115200;
        options.link.replyTimeout = std::chrono::milliseconds(100);
        options.link.silence = std::chrono::microseconds(0);
        options.maxUnits = 8;
        for (Variable &var : vars)
            if (!var.stationGiven)
                var.station = options.station;
        options.variables = vars;
        options.mqtt.enabled = true;
        options.mqtt.broker.host = QStringLiteral("127.0.0.1");
        options.mqtt.broker.port = brokerPort;
        options.mqtt.broker.clientId = QStringLiteral("bridge-under-test");
        options.mqtt.topicPrefix = QStringLiteral("test/gw");
        options.mqtt.healthSeconds = 0;
        if (tweak)
            tweak(options);
        QString error;
        EXPECT_TRUE(library.Load(QStringLiteral(VANTOR_LIBRARY_PATH), &error) &&
                    line.Open(options.link, &error))
            << error.toStdString();
        session = std::make_unique<poll::PollSession>(library.Api(), line, options.variables,
                                                      SessionSettingsOf(options));
        EXPECT_TRUE(session->Setup(&error)) << error.toStdString();
        gateway = std::make_unique<poll::MqttGateway>(options.mqtt, options.variables);
        EXPECT_TRUE(gateway->Start(&error)) << error.toStdString();
        bridge = std::make_unique<poll::MqttBridge>(*session, *gateway);
        session->StartCyclicPolling();
    }

    StepResult Step() {
        const StepResult step = session->Step();
        bridge->AfterStep(step);
        return step;
    }
    bool Touched(const StepResult &step, const char *name) const {
        for (int i : step.touched)
            if (options.variables[i].name == QLatin1String(name))
                return true;
        return false;
    }
    poll::ValueStatus StatusOf(const char *name) {
        for (const Variable &var : options.variables)
            if (var.name == QLatin1String(name))
                return session->ValueOf(var).status;
        throw std::out_of_range("no such variable");
    }

    Options options;
    poll::DriverLibrary library;
    poll::SerialLine line;
    std::unique_ptr<poll::PollSession> session;
    std::unique_ptr<poll::MqttGateway> gateway;
    std::unique_ptr<poll::MqttBridge> bridge;
};

// One block is read in the first exchange; every variable's status is on
// the broker after it all the same.
TEST(Bridge, EveryStatusGoesOutAfterTheFirstExchange) {
    Broker broker;
    ModbusPtySlave slave({1}, false);
    Subscriber sub(broker.Port(), "test/gw/#");
    Bridged host(slave, broker.Port(),
                 {Var("name=a,area=3,address=0"), Var("name=c,area=3,address=40")});
    ASSERT_TRUE(sub.WaitFor("test/gw/status", "online"));
    const StepResult step = host.Step();
    ASSERT_TRUE(step.exchanged);
    for (const char *name : {"a", "c"}) {
        SCOPED_TRACE(name);
        const auto status = sub.WaitForTopic("test/gw/" + QByteArray(name) + "/status");
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, host.Touched(step, name) ? QByteArray("good") : QByteArray("none"));
    }
}

// After the first exchange, an exchange hands the gateway the variables it
// touched and no others: looking at every variable after each exchange made
// a gateway of a large plant spend its time on values no one had read again.
TEST(Bridge, AnExchangeHandsOverOnlyWhatItTouched) {
    Broker broker;
    ModbusPtySlave slave({1}, false);
    Bridged host(slave, broker.Port(),
                 {Var("name=a,area=3,address=0"), Var("name=a2,area=3,address=2"),
                  Var("name=c,area=3,address=40"), Var("name=d,area=3,address=80")});
    ASSERT_TRUE(host.Step().exchanged);
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        const uint64_t before = host.gateway->LookedAt();
        const StepResult step = host.Step();
        ASSERT_TRUE(step.exchanged);
        ASSERT_FALSE(step.touched.empty());
        EXPECT_EQ(host.gateway->LookedAt() - before, step.touched.size());
    }
}

TEST(Bridge, AChangeGoesOutAfterTheExchangeThatReadIt) {
    Broker broker;
    ModbusPtySlave slave({1}, false);
    Subscriber sub(broker.Port(), "test/gw/#");
    Bridged host(slave, broker.Port(),
                 {Var("name=a,area=3,address=0"), Var("name=c,area=3,address=40")});
    for (int i = 0; i < 4; ++i)
        host.Step();
    ASSERT_TRUE(sub.WaitFor("test/gw/c", "0"));
    slave.SetInputRegister(1, kInputRegisterBase + 20, 77);
    StepResult step;
    for (int i = 0; i < 4 && !host.Touched(step, "c"); ++i)
        step = host.Step();
    ASSERT_TRUE(host.Touched(step, "c"));
    // No further step: the bridge handed it over after that exchange.
    EXPECT_TRUE(sub.WaitFor("test/gw/c", "77"));
}

// The give-up that takes a station offline is for one block; the statuses of
// the station's other variables change with it, and change back with the
// probe that brings the station back.
TEST(Bridge, AStationGoingOfflineOrComingBackPublishesEveryVariablesStatus) {
    Broker broker;
    ModbusPtySlave slave({1, 2}, false);
    Subscriber sub(broker.Port(), "test/gw/#");
    Bridged host(slave, broker.Port(),
                 {Var("name=a,station=1,area=3,address=0"),
                  Var("name=b,station=2,area=3,address=0"),
                  Var("name=b2,station=2,area=3,address=40")},
                 [](Options &o) {
                     o.multiStation = true;
                     o.retryLimit = 0;
                     o.link.replyTimeout = std::chrono::milliseconds(20);
                     o.probeFirstMs = 1;
                     o.probeMaxMs = 2;
                 });
    const auto stepUntil = [&](poll::ValueStatus status) {
        for (int i = 0; i < 200 && host.StatusOf("b") != status; ++i)
            host.Step();
        ASSERT_EQ(host.StatusOf("b"), status);
    };
    for (int i = 0; i < 6; ++i)
        host.Step();
    ASSERT_TRUE(sub.WaitFor("test/gw/b2/status", "good"));

    slave.SetSilent(2, true);
    stepUntil(poll::ValueStatus::Offline);
    EXPECT_TRUE(sub.WaitFor("test/gw/b/status", "offline"));
    EXPECT_TRUE(sub.WaitFor("test/gw/b2/status", "offline"));

    const int seen = sub.Messages().size();
    slave.SetSilent(2, false);
    stepUntil(poll::ValueStatus::Good);
    for (const char *name : {"b", "b2"}) {
        const QByteArray topic = "test/gw/" + QByteArray(name) + "/status";
        EXPECT_TRUE(sub.WaitFor(
            [&](const Received &r) { return r.topic == topic && r.payload == "good"; }, seen))
            << name;
    }
    for (const Received &r : sub.Messages()) {
        EXPECT_NE(r.topic + "=" + r.payload, QByteArray("test/gw/a/status=offline"));
    }
}

// A value read once a minute is touched once; --mqtt-every still sends it
// again as often as it says.
TEST(Bridge, AValueNotReadAgainStillGoesOutEveryPeriod) {
    Broker broker;
    ModbusPtySlave slave({1}, false);
    slave.SetInputRegister(1, kInputRegisterBase + 20, 5);
    Subscriber sub(broker.Port(), "test/gw/#");
    Bridged host(slave, broker.Port(),
                 {Var("name=a,area=3,address=0"), Var("name=p,area=3,address=40,period_ms=60000")},
                 [](Options &o) { o.mqtt.everySeconds = 0.1; });
    // Until the gateway is online, a value published again waits in the
    // queue in the place of the one before it.
    ASSERT_TRUE(sub.WaitFor("test/gw/status", "online"));
    int touched = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
    while (std::chrono::steady_clock::now() < until)
        touched += host.Touched(host.Step(), "p");
    EXPECT_EQ(touched, 1);
    const auto published = [&] {
        int n = 0;
        for (const Received &r : sub.Messages())
            n += r.topic == "test/gw/p" && r.payload == "5";
        return n;
    };
    const auto wait = std::chrono::steady_clock::now() + kEventWait;
    while (published() < 5 && std::chrono::steady_clock::now() < wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(published(), 5);
    EXPECT_LE(published(), 8);
}

} // namespace
} // namespace vantor::test
