// The gateway in this process against a real broker, fed by the test as the
// poll loop would feed it: values and statuses, writes, reconnects, TLS,
// logins and Home Assistant discovery.
#include "support/mqtt_broker.h"

#include "config/typed_view.h"
#include "mqtt/mqtt_gateway.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QTemporaryFile>

#include <cstdio>

#include <unistd.h>

#include <limits>

namespace vantor::poll {
namespace {

using test::Broker;
using test::Received;
using test::Subscriber;
using test::TestCa;
using Steady = std::chrono::steady_clock;

Variable Var(const char *name, int area, const char *address, ValueType type, int count = 1,
             bool writable = true) {
    Variable v;
    v.name = QString::fromLatin1(name);
    v.area = area;
    v.addressText = QString::fromLatin1(address);
    v.type = type;
    v.count = count;
    v.writable = writable;
    return v;
}

// A variable with the keys of a --var, for engineering values.
Variable FromVarOption(const char *spec) {
    Variable v;
    QString error;
    if (!ParseVariableOption(QString::fromUtf8(spec), &v, &error))
        throw std::logic_error(error.toStdString());
    return v;
}

const QList<Variable> kVariables = {
    Var("speed", 3, "0", ValueType::UInt16),
    Var("temperature", 3, "2", ValueType::Float32),
    Var("alarm", 0, "0.0", ValueType::Bool),
    Var("valves", 1, "0.0", ValueType::Bool, 3),
    Var("limit", 3, "8", ValueType::Int16, 1, false),
    Var("pump", 1, "1.0", ValueType::Bool),
    FromVarOption("name=boiler,area=3,address=20,type=int16,scale=0.1,offset=-40,unit=C"),
    FromVarOption("name=label,area=3,address=30,type=string,count=2"),
    FromVarOption("name=running,area=3,address=40,bit=3"),
};

const Variable &Named(const char *name) {
    for (const Variable &v : kVariables)
        if (v.name == QLatin1String(name))
            return v;
    throw std::logic_error("no such variable");
}

MqttSettings Settings(int port, const char *prefix = "test/gw") {
    MqttSettings s;
    s.enabled = true;
    s.broker.host = QStringLiteral("127.0.0.1");
    s.broker.port = port;
    s.topicPrefix = QString::fromLatin1(prefix);
    s.broker.clientId = QStringLiteral("gateway-under-test");
    s.discoveryPrefix = QStringLiteral("homeassistant");
    return s;
}

QByteArray Raw(const Variable &var, const char *text) {
    QByteArray raw;
    QString error;
    EXPECT_TRUE(EncodeValues(var, QString::fromLatin1(text), &raw, &error)) << error.toStdString();
    return raw;
}

GatewayValue Good(const char *name, const char *text) {
    return GatewayValue{&Named(name), Raw(Named(name), text), QStringLiteral("good"),
                        std::chrono::system_clock::now(), Steady::now()};
}

QJsonObject JsonOf(const QByteArray &payload) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(payload, &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << payload.toStdString();
    return doc.object();
}

// Waits until the bridge would see a write request, as the poll loop polls.
QList<SetRequest> WaitForRequests(MqttGateway &gateway) {
    const auto until = Steady::now() + test::kEventWait;
    QList<SetRequest> requests;
    while (requests.isEmpty() && Steady::now() < until) {
        requests = gateway.TakeSetRequests();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return requests;
}

// What the client says on standard error, while the test looks.
class StderrLog {
  public:
    StderrLog() : saved_(dup(STDERR_FILENO)) {
        EXPECT_TRUE(file_.open());
        dup2(file_.handle(), STDERR_FILENO);
    }
    ~StderrLog() {
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        std::fprintf(stderr, "%s", Text().toLocal8Bit().constData());
    }
    QString Text() {
        QFile read(file_.fileName());
        return read.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(read.readAll()) : QString();
    }
    bool WaitFor(const char *text) {
        const auto until = Steady::now() + test::kEventWait;
        while (!Text().contains(QLatin1String(text)) && Steady::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return Text().contains(QLatin1String(text));
    }

  private:
    int saved_;
    QTemporaryFile file_;
};

struct PayloadCase {
    const char *name;
    const char *variable;
    const char *value;
    bool json;
    const char *plain;     // expected plain payload
    const char *jsonValue; // or the JSON "value", as written
    const char *jsonRaw;   // and "raw"; nullptr: none
};

// A JSON value as it is written out: 0.1, not 0.10000000149011612.
std::string JsonText(const QJsonValue &value) {
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2).toStdString();
}

class Payloads : public testing::TestWithParam<PayloadCase> {};

TEST_P(Payloads, ValueAndStatusArePublishedAndRetained) {
    const PayloadCase &c = GetParam();
    Broker broker;
    MqttSettings settings = Settings(broker.Port());
    settings.json = c.json;
    MqttGateway gateway(settings, kVariables);
    QString error;
    ASSERT_TRUE(gateway.Start(&error)) << error.toStdString();
    Subscriber live(broker.Port(), "test/gw/#");
    gateway.Update({Good(c.variable, c.value)}, Steady::now());
    const QByteArray topic = "test/gw/" + QByteArray(c.variable);
    ASSERT_TRUE(live.WaitForTopic(topic));

    // Someone who subscribes later gets the state from the broker.
    Subscriber later(broker.Port(), "test/gw/#");
    const auto value = later.WaitFor([&](const Received &r) { return r.topic == topic; });
    ASSERT_TRUE(value);
    EXPECT_TRUE(value->retained);
    if (!c.json) {
        EXPECT_EQ(value->payload, QByteArray(c.plain));
    } else {
        const QJsonObject o = JsonOf(value->payload);
        EXPECT_EQ(o.value(QLatin1String("status")).toString(), QStringLiteral("good"));
        EXPECT_TRUE(o.value(QLatin1String("ts")).toString().endsWith(QLatin1Char('Z')));
        EXPECT_EQ(JsonText(o.value(QLatin1String("value"))), c.jsonValue);
        EXPECT_EQ(o.contains(QLatin1String("raw")), c.jsonRaw != nullptr);
        if (c.jsonRaw) {
            EXPECT_EQ(JsonText(o.value(QLatin1String("raw"))), c.jsonRaw);
        }
    }
    const auto status = later.WaitFor(topic + "/status", "good");
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->retained);
    const auto online = later.WaitFor("test/gw/status", "online");
    ASSERT_TRUE(online);
    EXPECT_TRUE(online->retained);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Payloads,
    testing::Values(PayloadCase{"Word", "speed", "1500", false, "1500", nullptr, nullptr},
                    PayloadCase{"Float", "temperature", "21.5", false, "21.5", nullptr, nullptr},
                    PayloadCase{"Bits", "valves", "1,0,1", false, "1,0,1", nullptr, nullptr},
                    PayloadCase{"Bit", "alarm", "1", false, "1", nullptr, nullptr},
                    PayloadCase{"Scaled", "boiler", "21.5", false, "21.5", nullptr, nullptr},
                    PayloadCase{"Text", "label", "A,B", false, "A,B", nullptr, nullptr},
                    PayloadCase{"BitOfARegister", "running", "1", false, "1", nullptr, nullptr},
                    PayloadCase{"JsonWord", "speed", "1500", true, nullptr, "1500", "1500"},
                    PayloadCase{"JsonFloat", "temperature", "0.1", true, nullptr, "0.1", "0.1"},
                    PayloadCase{"JsonBits", "valves", "1,0,1", true, nullptr, "[1,0,1]", "[1,0,1]"},
                    PayloadCase{"JsonScaled", "boiler", "21.5", true, nullptr, "21.5", "615"},
                    PayloadCase{"JsonText", "label", "A,B", true, nullptr, "\"A,B\"", nullptr}),
    [](const testing::TestParamInfo<PayloadCase> &info) { return info.param.name; });

// A change goes out at once; the same value only when --mqtt-every is due;
// a status goes out when it changes, and a value never read not at all.
TEST(Gateway, PublishesChangesAndWhatIsDue) {
    Broker broker;
    MqttSettings settings = Settings(broker.Port());
    settings.everySeconds = 5;
    MqttGateway gateway(settings, kVariables);
    QString error;
    ASSERT_TRUE(gateway.Start(&error)) << error.toStdString();
    Subscriber sub(broker.Port(), "test/gw/#");
    // Connected: nothing waits in the queue, where a newer status replaces
    // an older one of its topic.
    ASSERT_TRUE(sub.WaitFor("test/gw/status", "online"));
    const Steady::time_point t0 = Steady::now();
    const GatewayValue never{&Named("limit"), Raw(Named("limit"), "0"), QStringLiteral("none"),
                             std::nullopt, std::nullopt};
    GatewayValue offline = Good("speed", "7");
    offline.status = QStringLiteral("offline");
    const QList<QList<GatewayValue>> rounds = {
        {Good("speed", "7"), never}, // t0: published
        {Good("speed", "7"), never}, // +1 s: unchanged, not due
        {Good("speed", "8"), never}, // +2 s: changed
        {offline, never},            // +3 s: only the status
        {Good("speed", "8"), never}, // +4 s: status back, value same
        {Good("speed", "8"), never}, // +8 s: due again (5 s after +2 s)
    };
    const int seconds[] = {0, 1, 2, 3, 4, 8};
    for (int i = 0; i < rounds.size(); ++i)
        gateway.Update(rounds[i], t0 + std::chrono::seconds(seconds[i]));
    gateway.Update({Good("pump", "1")}, t0 + std::chrono::seconds(9)); // the end marker
    ASSERT_TRUE(sub.WaitFor("test/gw/pump", "1"));

    QList<QByteArray> speed;
    for (const Received &r : sub.Messages()) {
        if (r.topic.startsWith("test/gw/speed"))
            speed << r.topic.mid(8) + "=" + r.payload;
        EXPECT_NE(r.topic, QByteArray("test/gw/limit")) << "a value never read was published";
    }
    EXPECT_EQ(speed, (QList<QByteArray>{"speed/status=good", "speed=7", "speed=8",
                                        "speed/status=offline", "speed/status=good", "speed=8"}));
    const auto limitStatus = sub.WaitForTopic("test/gw/limit/status");
    ASSERT_TRUE(limitStatus);
    EXPECT_EQ(*limitStatus, QByteArray("none"));
}

// At the default --mqtt-every 0 an unchanged value is never due again,
// however long it stays as it is.
TEST(Gateway, AnUnchangedValueGoesOutOnceByDefault) {
    Broker broker;
    MqttGateway gateway(Settings(broker.Port()), kVariables);
    QString error;
    ASSERT_TRUE(gateway.Start(&error)) << error.toStdString();
    Subscriber sub(broker.Port(), "test/gw/#");
    ASSERT_TRUE(sub.WaitFor("test/gw/status", "online"));
    const Steady::time_point t0 = Steady::now();
    for (const int seconds : {0, 1, 60, 3600})
        gateway.Update({Good("speed", "7")}, t0 + std::chrono::seconds(seconds));
    gateway.Update({Good("pump", "1")}, t0 + std::chrono::seconds(3601)); // the end marker
    ASSERT_TRUE(sub.WaitFor("test/gw/pump", "1"));
    QList<QByteArray> speed;
    for (const Received &r : sub.Messages())
        if (r.topic == "test/gw/speed")
            speed << r.payload;
    EXPECT_EQ(speed, QList<QByteArray>{"7"});
}

// With --mqtt-every, a published value is handed back once when it is due
// again, so that the poll loop looks at it though no exchange touched it;
// each publication starts its time anew. What never went out never comes back.
TEST(Gateway, HandsBackWhatIsDueAgainOnce) {
    MqttSettings settings = Settings(1); // never started: the messages stay queued
    settings.everySeconds = 5;
    MqttGateway gateway(settings, kVariables);
    const GatewayValue never{&Named("limit"), Raw(Named("limit"), "0"), QStringLiteral("none"),
                             std::nullopt, std::nullopt};
    GatewayValue offline = Good("temperature", "1");
    offline.status = QStringLiteral("offline"); // a plain value that is not good stays back
    const struct {
        int second;
        QStringList due; // handed back at `second`, before the update
        QList<GatewayValue> update;
    } rounds[] = {
        {0, {}, {Good("speed", "7"), Good("alarm", "1"), never, offline}},
        {2, {}, {Good("alarm", "0")}}, // changed: published
        {3, {}, {Good("speed", "7")}}, // the same, not due: not published
        {4, {}, {}},
        {5, {"speed"}, {}},
        {6, {}, {Good("speed", "7")}}, // handed back once; published again
        {7, {"alarm"}, {}},
        {10, {}, {}},
        {11, {"speed"}, {}},
        {60, {}, {}},
    };
    const Steady::time_point t0 = Steady::now();
    for (const auto &round : rounds) {
        SCOPED_TRACE(round.second);
        const Steady::time_point at = t0 + std::chrono::seconds(round.second);
        QStringList due;
        for (const Variable *var : gateway.TakeDue(at))
            due << var->name;
        EXPECT_EQ(due, round.due);
        gateway.Update(round.update, at);
    }

    settings.everySeconds = 0;
    MqttGateway changesOnly(settings, kVariables);
    changesOnly.Update({Good("speed", "7")}, t0);
    EXPECT_TRUE(changesOnly.TakeDue(t0 + std::chrono::hours(1)).isEmpty());
}

struct SetCase {
    const char *name;
    const char *variable;
    QByteArray payload;
    bool retain;
    const char *result; // empty: handed to the poll loop as `raw`
    QByteArray raw;
};

class SetTopics : public testing::TestWithParam<SetCase> {};

TEST_P(SetTopics, AreCheckedBeforeAnythingIsSent) {
    const SetCase &c = GetParam();
    Broker broker;
    Subscriber sub(broker.Port(), "test/gw/#");
    const QByteArray set = "test/gw/" + QByteArray(c.variable) + "/set";
    // A retained request is what the gateway finds when it subscribes.
    if (c.retain) {
        sub.Publish(set, c.payload, true);
        ASSERT_TRUE(sub.WaitFor(set, c.payload));
    }
    MqttGateway gateway(Settings(broker.Port()), kVariables);
    QString error;
    ASSERT_TRUE(gateway.Start(&error)) << error.toStdString();
    ASSERT_TRUE(sub.WaitFor("test/gw/status", "online")); // the gateway has subscribed by now
    if (!c.retain)
        sub.Publish(set, c.payload);
    if (*c.result == '\0') {
        const QList<SetRequest> requests = WaitForRequests(gateway);
        ASSERT_EQ(requests.size(), 1);
        EXPECT_EQ(requests[0].var->name, QString::fromLatin1(c.variable));
        EXPECT_EQ(requests[0].raw, c.raw);
        gateway.PublishResult(*requests[0].var, QString());
        EXPECT_TRUE(sub.WaitFor(set + "/result", "ok"));
        return;
    }
    // The poll loop takes the requests out in every step; refusals are
    // answered there.
    std::optional<QByteArray> result;
    const auto until = Steady::now() + test::kEventWait;
    while (!result && Steady::now() < until) {
        EXPECT_TRUE(gateway.TakeSetRequests().isEmpty()) << "a refused write went to the poll loop";
        result = sub.WaitFor([&](const Received &r) { return r.topic == set + "/result"; }, 0,
                             std::chrono::milliseconds(10))
                         .has_value()
                     ? sub.WaitForTopic(set + "/result")
                     : std::nullopt;
    }
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->startsWith("failed: ")) << result->left(200).toStdString();
    EXPECT_TRUE(result->contains(c.result)) << result->left(200).toStdString();
    EXPECT_LT(result->size(), 200) << "the result grows with the request";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SetTopics,
    testing::Values(
        SetCase{"Word", "speed", "1500", false, "", QByteArray("\xDC\x05", 2)},
        // Home Assistant's number sends a whole number as a float.
        SetCase{"WordInFloatForm", "speed", "1500.0", false, "", QByteArray("\xDC\x05", 2)},
        SetCase{"WordWithAFraction", "speed", "1500.5", false, "is not a uint16 value", {}},
        SetCase{"Float", "temperature", "21.5", false, "", QByteArray("\xAC\x41\x00\x00", 4)},
        SetCase{"Bits", "valves", "1,0,1", false, "", QByteArray("\x01\x00\x01", 3)},
        SetCase{"BadNumber", "speed", "fast", false, "\"fast\" is not a uint16 value", {}},
        SetCase{"OutOfRange", "speed", "70000", false, "is not a uint16 value", {}},
        SetCase{"WrongCount", "valves", "1", false, "holds 3 values but 1 was given", {}},
        SetCase{"MarkedReadOnly", "limit", "5", false, "\"limit\" is read-only", {}},
        SetCase{
            "ReadOnlyArea", "alarm", "1", false, "\"alarm\" is in area 0, which is read-only", {}},
        SetCase{"Retained", "speed", "5", true, "retained set message is not carried out", {}},
        SetCase{"Scaled", "boiler", "21.5", false, "", QByteArray("\x67\x02", 2)},
        SetCase{"ScaledOutOfRange",
                "boiler",
                "3300",
                false,
                "3300 is out of range for \"boiler\": -3316.8 to 3236.7",
                {}},
        SetCase{"Text", "label", "AB", false, "", QByteArray("\x42\x41\x00\x00", 4)},
        SetCase{"TextTooLong", "label", "ABCDE", false, "\"ABCDE\" does not fit \"label\"", {}},
        SetCase{"BitOfARegister",
                "running",
                "1",
                false,
                "its write is refused unless "
                "\"writable_bit\": true",
                {}},
        // What follows a NUL byte would be left unread, and 5 written.
        SetCase{"NulByte", "speed", QByteArray("5\0xyz", 5), false, "holds a NUL byte", {}},
        SetCase{"NotUtf8", "speed", "5\xff", false, "not valid UTF-8", {}},
        SetCase{"Overlong", "speed", "\xc0\xb5", false, "not valid UTF-8", {}},
        SetCase{"TooLong",
                "speed",
                QByteArray(2000, '1'),
                false,
                "the payload has 2000 bytes; \"speed\" takes at most 1024",
                {}},
        SetCase{"LongRefusal", "speed", QByteArray(1000, 'x'), false, "is not a uint16 value", {}}),
    [](const testing::TestParamInfo<SetCase> &info) { return info.param.name; });

// Variables enough that their retained topics outnumber the queue's room
// for anything else, named as a large plant's.
QList<Variable> ManyVariables(int count) {
    QList<Variable> vars;
    for (int i = 0; i < count; ++i) {
        Variable v = Var("v", 3, "0", ValueType::UInt16);
        v.name = QStringLiteral("v%1").arg(i);
        v.addressText = QString::number(2 * i);
        vars << v;
    }
    return vars;
}

// One subscription for the set topics of every name with as many levels,
// not one for each: a broker takes many thousands slowly, at every connect.
// What the filters take in that is no variable's set topic is left alone.
TEST(Gateway, SubscribesOneFilterPerLevelsOfTheNames) {
    Broker broker;
    QList<Variable> vars = ManyVariables(1000);
    vars << Var("room/lamp", 3, "4000", ValueType::UInt16);
    MqttGateway gateway(Settings(broker.Port()), vars);
    QString error;
    ASSERT_TRUE(gateway.Start(&error)) << error.toStdString();
    Subscriber sub(broker.Port(), "test/gw/#");
    ASSERT_TRUE(sub.WaitFor("test/gw/status", "online"));
    for (const char *topic : {"test/gw/nobody/set", "test/gw/v7/set", "test/gw/room/lamp/set"})
        sub.Publish(topic, "5");
    QStringList written;
    const auto until = Steady::now() + test::kEventWait;
    while (written.size() < 2 && Steady::now() < until)
        for (const SetRequest &request : WaitForRequests(gateway)) {
            written << request.var->name;
            gateway.PublishResult(*request.var, QString());
        }
    written.sort();
    EXPECT_EQ(written.join(QLatin1Char(' ')).toStdString(), "room/lamp v7");
    // The results go out in order: one for the topic of no variable would be there by now.
    ASSERT_TRUE(sub.WaitFor("test/gw/v7/set/result", "ok"));
    ASSERT_TRUE(sub.WaitFor("test/gw/room/lamp/set/result", "ok"));
    for (const Received &r : sub.Messages())
        EXPECT_FALSE(r.topic.startsWith("test/gw/nobody/set/")) << r.topic.toStdString();
    QStringList filters;
    for (const QString &line : broker.Log().split(QLatin1Char('\n')))
        if (line.contains(QLatin1String("/set (QoS")))
            filters << line.section(QLatin1Char('\t'), 1).section(QLatin1Char(' '), 0, 0);
    EXPECT_EQ(filters.join(QLatin1Char(' ')).left(200).toStdString(),
              "test/gw/+/set test/gw/+/+/set");
}

// A value read again with the same bytes and status makes the same payload:
// it is not decoded and formatted again, so that an exchange costs what
// changed, not what it read. In JSON the status is part of the payload.
TEST(Gateway, OnlyAChangedValueIsFormattedAgain) {
    GatewayValue offline = Good("speed", "8");
    offline.status = QStringLiteral("offline");
    const struct {
        GatewayValue value;
        int formattedPlain;
        int formattedJson;
    } rounds[] = {
        {Good("speed", "7"), 1, 1},
        {Good("speed", "7"), 0, 0},
        {Good("speed", "8"), 1, 1},
        {Good("speed", "8"), 0, 0},
        {offline, 0, 1},
        {Good("speed", "8"), 0, 1},
        {Good("speed", "8"), 0, 0},
    };
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "plain");
        MqttSettings settings = Settings(1); // never started: the messages stay queued
        settings.json = json;
        MqttGateway gateway(settings, kVariables);
        for (std::size_t i = 0; i < std::size(rounds); ++i) {
            SCOPED_TRACE(i);
            const uint64_t before = gateway.Formatted();
            gateway.Update({rounds[i].value}, Steady::now());
            EXPECT_EQ(gateway.Formatted() - before,
                      uint64_t(json ? rounds[i].formattedJson : rounds[i].formattedPlain));
        }
    }
}

// The queue holds one message of each retained topic whatever their number:
// the whole first state of a large plant waits for the broker, none of it
// gives way to the rest.
TEST(Gateway, KeepsTheWholeFirstStateOfManyVariables) {
    const QList<Variable> vars = ManyVariables(12000);
    MqttGateway gateway(Settings(1), vars); // never started: the messages stay queued
    QList<GatewayValue> values;
    for (const Variable &var : vars)
        values << GatewayValue{&var, Raw(var, "1"), QStringLiteral("good"),
                               std::chrono::system_clock::now(), Steady::now()};
    gateway.Update(values, Steady::now());
    EXPECT_EQ(gateway.Dropped(), 0u);
    EXPECT_EQ(gateway.QueueDepth(), 2u * 12000);
}

// The requests that wait for the poll loop are bounded in bytes too: a
// flood of long payloads is refused with results, not kept.
TEST(Gateway, BoundsTheBytesOfTheWritesWaiting) {
    Broker broker;
    Subscriber sub(broker.Port(), "test/gw/speed/set/result");
    MqttGateway gateway(Settings(broker.Port()), kVariables);
    QString error;
    ASSERT_TRUE(gateway.Start(&error)) << error.toStdString();
    {
        Subscriber online(broker.Port(), "test/gw/status");
        ASSERT_TRUE(online.WaitFor("test/gw/status", "online"));
    }
    // 1000 bytes each, a value all the same; 4 MiB hold 4194 of them.
    const QByteArray payload = QByteArray(999, ' ') + "5";
    constexpr int kSent = 4300;
    constexpr int kKept = 4 * 1024 * 1024 / 1000;
    for (int i = 0; i < kSent; ++i)
        sub.Publish("test/gw/speed/set", payload);
    const auto refusals = [&sub] {
        int n = 0;
        for (const Received &r : sub.Messages())
            n += r.payload.contains("too many writes waiting") ? 1 : 0;
        return n;
    };
    const auto until = Steady::now() + test::kEventWait;
    while (refusals() < kSent - kKept && Steady::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(refusals(), kSent - kKept);
    EXPECT_EQ(gateway.TakeSetRequests().size(), kKept);
    // Taken out, the bytes are free again.
    sub.Publish("test/gw/speed/set", payload);
    EXPECT_EQ(WaitForRequests(gateway).size(), 1);
}

struct NeighbourCase {
    const char *name;
    const char *topic; // retained before the gateway starts
    const char *payload;
    const char *refusal; // nullptr: the gateway starts
};

class Neighbours : public testing::TestWithParam<NeighbourCase> {};

// Gateway B under a/w with a variable named "set" wrote its live counter
// into gateway A's PLC through A's a/w/set. Before it publishes or
// subscribes anything, the gateway looks for another gateway's retained
// status above or below its prefix, and refuses to start beside it.
TEST_P(Neighbours, AnotherGatewaysPrefixAboveOrBelowIsRefused) {
    const NeighbourCase &c = GetParam();
    Broker broker;
    Subscriber sub(broker.Port(), "#");
    sub.Publish(c.topic, c.payload, true);
    ASSERT_TRUE(sub.WaitFor(c.topic, c.payload));
    sub.Publish("test/gw/speed/set", "5", true); // must not count as a write
    ASSERT_TRUE(sub.WaitFor("test/gw/speed/set", "5"));
    MqttGateway gateway(Settings(broker.Port()), kVariables);
    QString error;
    ASSERT_TRUE(gateway.Start(&error)) << error.toStdString();
    if (!c.refusal) {
        EXPECT_TRUE(sub.WaitFor("test/gw/status", "online"));
        EXPECT_TRUE(gateway.Refusal().isEmpty()) << gateway.Refusal().toStdString();
        // The retained set reaches the gateway by its own subscription only,
        // and once, to be refused.
        int requests = 0;
        const auto until = Steady::now() + test::kEventWait;
        while (!sub.WaitFor([](const Received &r) { return r.topic == "test/gw/speed/set/result"; },
                            0, std::chrono::milliseconds(10)) &&
               Steady::now() < until)
            requests += static_cast<int>(gateway.TakeSetRequests().size());
        EXPECT_EQ(requests, 0);
        const auto result = sub.WaitForTopic("test/gw/speed/set/result");
        ASSERT_TRUE(result);
        EXPECT_TRUE(result->contains("retained")) << result->toStdString();
        return;
    }
    const auto until = Steady::now() + test::kEventWait;
    while (gateway.Refusal().isEmpty() && Steady::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(gateway.Refusal().contains(QLatin1String(c.refusal)))
        << gateway.Refusal().toStdString();
    EXPECT_TRUE(gateway.Refusal().contains(QLatin1String("prefixes must not nest")));
    EXPECT_TRUE(gateway.TakeSetRequests().isEmpty());
    gateway.Update({Good("speed", "7")}, Steady::now());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (const Received &r : sub.Messages()) {
        EXPECT_FALSE(r.topic == "test/gw/status" && r.payload == "online")
            << "a refused gateway went online";
        EXPECT_NE(r.topic, QByteArray("test/gw/speed")) << "a refused gateway published";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Neighbours,
    testing::Values(NeighbourCase{"Below", "test/gw/w/status", "online",
                                  "test/gw/w/status (\"online\") is below"},
                    NeighbourCase{"DeepBelow", "test/gw/a/b/status", "offline",
                                  "test/gw/a/b/status (\"offline\") is below"},
                    NeighbourCase{"Above", "test/status", "online",
                                  "test/status (\"online\") is above"},
                    NeighbourCase{"StoppedAbove", "test/status", "offline",
                                  "test/status (\"offline\") is above"},
                    NeighbourCase{"OwnStatusOfAnEarlierRun", "test/gw/status", "offline", nullptr},
                    NeighbourCase{"OwnVariableOffline", "test/gw/speed/status", "offline", nullptr},
                    NeighbourCase{"AValueOfText", "test/gw/w/state", "online", nullptr},
                    NeighbourCase{"Beside", "test/other/status", "online", nullptr}),
    [](const testing::TestParamInfo<NeighbourCase> &info) { return info.param.name; });

// A broker that restarts without persistence has forgotten everything; the
// gateway reconnects by itself and puts the whole retained state back,
// including what changed while the broker was away.
TEST(Gateway, RepublishesTheRetainedStateAfterABrokerRestart) {
    Broker broker;
    MqttSettings settings = Settings(broker.Port());
    MqttGateway gateway(settings, kVariables);
    QString error;
    ASSERT_TRUE(gateway.Start(&error)) << error.toStdString();
    {
        Subscriber sub(broker.Port(), "test/gw/#");
        gateway.Update({Good("speed", "1"), Good("alarm", "1")}, Steady::now());
        ASSERT_TRUE(sub.WaitFor("test/gw/alarm", "1"));
    }
    broker.Stop();
    gateway.Update({Good("speed", "2"), Good("alarm", "1")}, Steady::now());
    broker.Start();

    Subscriber sub(broker.Port(), "#");
    EXPECT_TRUE(sub.WaitFor("test/gw/speed", "2"));
    EXPECT_TRUE(sub.WaitFor("test/gw/alarm", "1"));
    EXPECT_TRUE(sub.WaitFor("test/gw/speed/status", "good"));
    EXPECT_TRUE(sub.WaitFor("test/gw/status", "online"));
    EXPECT_TRUE(sub.WaitForTopic("homeassistant/number/test_gw/speed/config"));
    // Writes are subscribed again as well.
    sub.Publish("test/gw/speed/set", "3");
    EXPECT_EQ(WaitForRequests(gateway).size(), 1);
}

// Returns once the gateway is in its first look at the broker's topics
// (its subscription to all of them is in the broker's log): nothing else
// goes out meanwhile, so what it publishes then stays queued.
void AwaitFirstLook(const Broker &broker) {
    const auto until = Steady::now() + test::kEventWait;
    while (!broker.Log().contains(QLatin1String("test/gw/# (QoS 0)")) && Steady::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// TOPIC=PAYLOAD of each message the subscriber got before the offline status.
QStringList BeforeOffline(Subscriber &sub) {
    QStringList before;
    for (const Received &r : sub.Messages()) {
        if (r.topic == "test/gw/status")
            break;
        before << QString::fromUtf8(r.topic + '=' + r.payload);
    }
    return before;
}

// A stop does not wait for what is queued: the offline status goes out
// ahead of it at once.
TEST(Gateway, AStopSaysOfflineAheadOfWhatIsQueued) {
    Broker broker;
    Subscriber sub(broker.Port(), "test/gw/#");
    MqttGateway gateway(Settings(broker.Port()), kVariables);
    QString error;
    ASSERT_TRUE(gateway.Start(&error)) << error.toStdString();
    AwaitFirstLook(broker);
    gateway.Update({Good("speed", "7"), Good("alarm", "1")}, Steady::now());
    ASSERT_GT(gateway.QueueDepth(), 0u);
    gateway.Stop();
    ASSERT_TRUE(sub.WaitFor("test/gw/status", "offline"));
    EXPECT_EQ(BeforeOffline(sub), QStringList());
}

// A write's result is never lost to a stop: it goes out ahead of the
// offline status, while the values waiting with it do not.
TEST(Gateway, AStopSendsTheWriteResultsQueuedAheadOfOffline) {
    Broker broker;
    Subscriber sub(broker.Port(), "test/gw/#");
    MqttGateway gateway(Settings(broker.Port()), kVariables);
    QString error;
    ASSERT_TRUE(gateway.Start(&error)) << error.toStdString();
    AwaitFirstLook(broker);
    gateway.Update({Good("speed", "7")}, Steady::now());
    gateway.PublishResult(kVariables[0], QString());
    ASSERT_GT(gateway.QueueDepth(), 1u);
    gateway.Stop();
    ASSERT_TRUE(sub.WaitFor("test/gw/status", "offline"));
    EXPECT_EQ(BeforeOffline(sub), QStringList({QStringLiteral("test/gw/speed/set/result=ok")}));
}

// The gateway's clean session drops what was published to the set topics
// while it was away: a write carried out late could do harm. The log says
// so after every reconnect, and the health counts the times and the time.
TEST(Gateway, TellsAndCountsItsTimeAwayFromTheBroker) {
    Broker broker;
    MqttGateway gateway(Settings(broker.Port()), kVariables);
    StderrLog log;
    QString error;
    ASSERT_TRUE(gateway.Start(&error)) << error.toStdString();
    ASSERT_TRUE(log.WaitFor("connected to"));
    broker.Stop();
    ASSERT_TRUE(log.WaitFor("lost the broker"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    broker.Start();
    ASSERT_TRUE(log.WaitFor("again after"));
    EXPECT_TRUE(log.Text().contains(QLatin1String("were not received, and are not carried out")))
        << log.Text().toStdString();
    // A lost connection that worked is no failure to reach the broker.
    EXPECT_FALSE(log.Text().contains(QLatin1String("cannot reach"))) << log.Text().toStdString();

    Subscriber sub(broker.Port(), "test/gw/station/#");
    gateway.PublishHealth({{1, QJsonObject{}}}, Steady::now());
    const auto health = sub.WaitForTopic("test/gw/station/1");
    ASSERT_TRUE(health);
    const QJsonObject h = JsonOf(*health);
    EXPECT_EQ(h.value(QLatin1String("mqtt_reconnects")).toDouble(), 1);
    EXPECT_GE(h.value(QLatin1String("mqtt_away_s")).toDouble(), 0.5);
}

// "The connection was lost" said nothing of why; a plain connection to a
// TLS port is closed by the broker before it answers the login.
TEST(Gateway, SaysWhyItCannotReachTheBroker) {
    TestCa ca;
    ASSERT_TRUE(ca.Ok()) << "openssl could not make the test authority";
    Broker broker(Broker::Setup{&ca, {}});
    MqttGateway gateway(Settings(broker.Port()), kVariables);
    StderrLog log;
    QString error;
    ASSERT_TRUE(gateway.Start(&error)) << error.toStdString();
    ASSERT_TRUE(log.WaitFor("cannot reach")) << log.Text().toStdString();
    EXPECT_TRUE(log.Text().contains(QLatin1String("a TLS port needs an mqtts:// URL")))
        << log.Text().toStdString();
    EXPECT_FALSE(log.Text().contains(QLatin1String("The connection was lost")))
        << log.Text().toStdString();
}

// Two gateways with one client id throw each other off the broker for ever;
// the log says what is the likely cause.
TEST(Gateway, SaysWhenAnotherClientProbablyHasItsId) {
    Broker broker;
    StderrLog log;
    MqttGateway first(Settings(broker.Port()), kVariables);
    MqttGateway second(Settings(broker.Port(), "test/gw2"), kVariables);
    QString error;
    ASSERT_TRUE(first.Start(&error)) << error.toStdString();
    ASSERT_TRUE(second.Start(&error)) << error.toStdString();
    EXPECT_TRUE(log.WaitFor("another client probably logs in with the same client id "
                            "\"gateway-under-test\""))
        << log.Text().toStdString();
}

TEST(Gateway, SpeaksTlsToABrokerWhoseCertificateItsAuthoritySigned) {
    TestCa ca;
    ASSERT_TRUE(ca.Ok()) << "openssl could not make the test authority";
    Broker broker(Broker::Setup{&ca, {}});
    MqttSettings settings = Settings(broker.Port());
    settings.broker.host = QStringLiteral("localhost");
    settings.broker.tls = true;
    settings.broker.caFile = ca.File("ca.crt");
    MqttGateway gateway(settings, kVariables);
    QString error;
    ASSERT_TRUE(gateway.Start(&error)) << error.toStdString();
    Subscriber sub(broker.Port(), "test/gw/#", ca.File("ca.crt"));
    gateway.Update({Good("speed", "42")}, Steady::now());
    EXPECT_TRUE(sub.WaitFor("test/gw/speed", "42"));
}

TEST(Gateway, RefusesABrokerSignedByAnotherAuthority) {
    TestCa ca;
    TestCa other;
    ASSERT_TRUE(ca.Ok() && other.Ok()) << "openssl could not make the test authorities";
    Broker broker(Broker::Setup{&ca, {}});
    MqttSettings settings = Settings(broker.Port());
    settings.broker.host = QStringLiteral("localhost");
    settings.broker.tls = true;
    settings.broker.caFile = other.File("ca.crt");
    MqttGateway gateway(settings, kVariables);
    QString error;
    ASSERT_TRUE(gateway.Start(&error)) << error.toStdString();
    gateway.Update({Good("speed", "42")}, Steady::now());
    // The broker sees the handshake fail; nothing of ours got through.
    const auto until = Steady::now() + test::kEventWait;
    while (!broker.Log().contains(QLatin1String("OpenSSL Error")) && Steady::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(broker.Log().contains(QLatin1String("OpenSSL Error")))
        << broker.Log().toStdString();
    EXPECT_FALSE(broker.Log().contains(QLatin1String("as gateway-under-test")));
}

TEST(Gateway, ShowsItsClientCertificateWhenTheBrokerAsksForOne) {
    TestCa ca;
    ASSERT_TRUE(ca.Ok()) << "openssl could not make the test authority";
    Broker broker(Broker::Setup{&ca, {}, true});
    MqttSettings settings = Settings(broker.Port());
    settings.broker.host = QStringLiteral("localhost");
    settings.broker.tls = true;
    settings.broker.caFile = ca.File("ca.crt");
    settings.broker.certFile = ca.File("client.crt");
    settings.broker.keyFile = ca.File("client.key");
    MqttGateway gateway(settings, kVariables);
    QString error;
    ASSERT_TRUE(gateway.Start(&error)) << error.toStdString();
    const auto until = Steady::now() + test::kEventWait;
    while (!broker.Log().contains(QLatin1String("as gateway-under-test")) && Steady::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(broker.Log().contains(QLatin1String("as gateway-under-test")))
        << broker.Log().toStdString();
}

// Without --mqtt-cafile the system's authorities are trusted: OpenSSL's
// default places, here a folder of the test's own, as SSL_CERT_DIR names it.
TEST(Gateway, TrustsTheSystemsAuthoritiesWithoutACaFile) {
    TestCa ca;
    ASSERT_TRUE(ca.Ok()) << "openssl could not make the test authority";
    QTemporaryDir system;
    ASSERT_TRUE(QFile::copy(ca.File("ca.crt"), system.filePath(QStringLiteral("test-ca.crt"))));
    ASSERT_TRUE(
        test::RunQuietly(QStringLiteral("openssl"), {QStringLiteral("rehash"), system.path()}));
    const QByteArray before = qgetenv("SSL_CERT_DIR");
    qputenv("SSL_CERT_DIR", QFile::encodeName(system.path()));
    Broker broker(Broker::Setup{&ca, {}});
    MqttSettings settings = Settings(broker.Port());
    settings.broker.host = QStringLiteral("localhost");
    settings.broker.tls = true;
    MqttGateway gateway(settings, kVariables);
    QString error;
    const bool started = gateway.Start(&error);
    Subscriber sub(broker.Port(), "test/gw/#", ca.File("ca.crt"));
    gateway.Update({Good("speed", "42")}, Steady::now());
    const bool arrived = started && sub.WaitFor("test/gw/speed", "42").has_value();
    if (before.isNull())
        qunsetenv("SSL_CERT_DIR");
    else
        qputenv("SSL_CERT_DIR", before);
    EXPECT_TRUE(started) << error.toStdString();
    EXPECT_TRUE(arrived) << broker.Log().toStdString();
}

// A key that needs a pass phrase made OpenSSL ask for it on the terminal at
// every attempt, for ever; it and every other unusable file end the start.
TEST(Gateway, TlsFilesAreCheckedOnceAtTheStart) {
    TestCa ca;
    ASSERT_TRUE(ca.Ok()) << "openssl could not make the test authority";
    QTemporaryDir dir;
    const QString locked = dir.filePath(QStringLiteral("locked.key"));
    ASSERT_TRUE(test::RunQuietly(QStringLiteral("openssl"),
                                 {"pkey", "-in", ca.File("client.key"), "-aes256", "-passout",
                                  "pass:pw-5c1e", "-out", locked}));
    const QString garbage = dir.filePath(QStringLiteral("garbage.pem"));
    QFile file(garbage);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n");
    file.close();
    const struct {
        const char *name;
        QString ca;
        QString cert;
        QString key;
        const char *message;
    } cases[] = {
        {"PassPhrase", ca.File("ca.crt"), ca.File("client.crt"), locked, "--mqtt-key"},
        {"BrokenKey", ca.File("ca.crt"), ca.File("client.crt"), garbage, "--mqtt-key"},
        {"AnotherKey", ca.File("ca.crt"), ca.File("client.crt"), ca.File("server.key"),
         "is not the key of --mqtt-cert"},
        {"NoCertificate", ca.File("ca.crt"), garbage, ca.File("client.key"), "--mqtt-cert"},
        {"NoAuthority", garbage, {}, {}, "--mqtt-cafile"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        MqttSettings settings = Settings(1);
        settings.broker.tls = true;
        settings.broker.caFile = c.ca;
        settings.broker.certFile = c.cert;
        settings.broker.keyFile = c.key;
        MqttGateway gateway(settings, kVariables);
        QString error;
        EXPECT_FALSE(gateway.Start(&error));
        EXPECT_TRUE(error.contains(QLatin1String(c.message))) << error.toStdString();
        EXPECT_FALSE(error.contains(QLatin1String("pw-5c1e")));
    }
}

TEST(Gateway, TlsFilesThatCannotBeReadAreAnError) {
    MqttSettings settings = Settings(1);
    settings.broker.tls = true;
    settings.broker.caFile = QStringLiteral("/nonexistent/ca.crt");
    MqttGateway gateway(settings, kVariables);
    QString error;
    EXPECT_FALSE(gateway.Start(&error));
    EXPECT_TRUE(error.contains(QLatin1String("--mqtt-cafile"))) << error.toStdString();
}

struct LoginCase {
    const char *name;
    const char *user;
    const char *password; // nullptr: none given
    bool refused;
};

class Login : public testing::TestWithParam<LoginCase> {};

TEST_P(Login, WrongCredentialsAreReportedNotRetriedForever) {
    const LoginCase &c = GetParam();
    Broker broker(Broker::Setup{nullptr, {{QStringLiteral("gw"), QStringLiteral("right")}}});
    MqttSettings settings = Settings(broker.Port());
    settings.broker.user = QString::fromLatin1(c.user);
    settings.broker.passwordGiven = c.password != nullptr;
    settings.broker.password = c.password;
    MqttGateway gateway(settings, kVariables);
    QString error;
    ASSERT_TRUE(gateway.Start(&error)) << error.toStdString();
    const auto until = Steady::now() + test::kEventWait;
    bool online = false;
    while (gateway.Refusal().isEmpty() && !online && Steady::now() < until) {
        online = broker.Log().contains(QLatin1String("as gateway-under-test"));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(!gateway.Refusal().isEmpty(), c.refused) << gateway.Refusal().toStdString();
    if (c.refused) {
        EXPECT_TRUE(gateway.Refusal().contains(QLatin1String("refused the login")));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Login,
                         testing::Values(LoginCase{"Right", "gw", "right", false},
                                         LoginCase{"WrongPassword", "gw", "wrong", true},
                                         LoginCase{"NoPassword", "gw", nullptr, true},
                                         LoginCase{"UnknownUser", "someone", "right", true}),
                         [](const testing::TestParamInfo<LoginCase> &info) {
                             return info.param.name;
                         });

// The discovery configs of the variables, by variable name, without the
// gateway's own.
QMap<QString, DiscoveryEntry> ByVariable(const MqttSettings &settings,
                                         const QList<Variable> &vars) {
    QMap<QString, DiscoveryEntry> entries;
    const QString prefix = settings.topicPrefix + QLatin1Char('/');
    for (const DiscoveryEntry &e : MqttGateway::Discovery(settings, vars)) {
        const QString state = e.config.value(QLatin1String("state_topic")).toString();
        for (const Variable &var : vars)
            if (state == prefix + var.name)
                entries.insert(var.name, e);
    }
    return entries;
}

QString Text(const QJsonObject &o, const char *key) {
    return o.value(QLatin1String(key)).toString();
}

// Home Assistant needs a unique id and a default entity id of the entity's
// domain, a state topic, availability on both the gateway's status and the
// variable's own, and for the writable ones a command topic and its
// payloads or range.
TEST(Discovery, EveryVariableGetsTheConfigItsKindNeeds) {
    MqttSettings settings = Settings(1883, "site/line-1");
    const QMap<QString, DiscoveryEntry> entries = ByVariable(settings, kVariables);
    ASSERT_EQ(entries.size(), kVariables.size());
    struct Expect {
        const char *name;
        const char *topic;
        bool command;
    };
    const Expect expected[] = {
        {"speed", "homeassistant/number/site_line-1/speed/config", true},
        {"temperature", "homeassistant/number/site_line-1/temperature/config", true},
        {"alarm", "homeassistant/binary_sensor/site_line-1/alarm/config", false},
        {"valves", "homeassistant/sensor/site_line-1/valves/config", false}, // several values
        {"limit", "homeassistant/sensor/site_line-1/limit/config", false},   // marked read-only
        {"pump", "homeassistant/switch/site_line-1/pump/config", true},
        {"boiler", "homeassistant/number/site_line-1/boiler/config", true},
        {"label", "homeassistant/sensor/site_line-1/label/config", false}, // a text, not a number
        // One bit of a register, read-only without writable_bit.
        {"running", "homeassistant/binary_sensor/site_line-1/running/config", false},
    };
    QSet<QString> ids;
    for (const Expect &e : expected) {
        SCOPED_TRACE(e.name);
        const QString name = QLatin1String(e.name);
        ASSERT_TRUE(entries.contains(name));
        const QJsonObject c = entries[name].config;
        EXPECT_EQ(entries[name].topic, QByteArray(e.topic));
        EXPECT_EQ(Text(c, "name"), name);
        EXPECT_EQ(Text(c, "state_topic"), QStringLiteral("site/line-1/") + name);
        const QString id = Text(c, "unique_id");
        EXPECT_FALSE(id.isEmpty());
        EXPECT_FALSE(ids.contains(id));
        ids.insert(id);
        // object_id is deprecated: the entity id comes with its domain.
        EXPECT_FALSE(c.contains(QLatin1String("object_id")));
        const QString component = QString::fromLatin1(e.topic).section(QLatin1Char('/'), 1, 1);
        EXPECT_EQ(Text(c, "default_entity_id"), component + QStringLiteral(".site_line_1_") + name);
        // Unavailable when the gateway is gone, and when the value is not good.
        EXPECT_FALSE(c.contains(QLatin1String("availability_topic")));
        EXPECT_EQ(Text(c, "availability_mode"), QStringLiteral("all"));
        const QJsonArray availability = c.value(QLatin1String("availability")).toArray();
        ASSERT_EQ(availability.size(), 2);
        const QJsonObject gateway = availability[0].toObject();
        EXPECT_EQ(Text(gateway, "topic"), QStringLiteral("site/line-1/status"));
        EXPECT_EQ(Text(gateway, "payload_available"), QStringLiteral("online"));
        EXPECT_EQ(Text(gateway, "payload_not_available"), QStringLiteral("offline"));
        const QJsonObject own = availability[1].toObject();
        EXPECT_EQ(Text(own, "topic"),
                  QStringLiteral("site/line-1/") + name + QStringLiteral("/status"));
        EXPECT_EQ(Text(own, "value_template"),
                  QStringLiteral("{{ 'online' if value == 'good' else 'offline' }}"));
        EXPECT_EQ(Text(own, "payload_available"), QStringLiteral("online"));
        EXPECT_EQ(Text(own, "payload_not_available"), QStringLiteral("offline"));
        EXPECT_FALSE(c.value(QLatin1String("device"))
                         .toObject()
                         .value(QLatin1String("identifiers"))
                         .toArray()
                         .isEmpty());
        EXPECT_EQ(c.contains(QLatin1String("command_topic")), e.command);
        if (e.command) {
            EXPECT_EQ(Text(c, "command_topic"),
                      QStringLiteral("site/line-1/") + name + QStringLiteral("/set"));
        }
    }
    const QJsonObject pump = entries[QStringLiteral("pump")].config;
    EXPECT_EQ(Text(pump, "payload_on"), QStringLiteral("1"));
    EXPECT_EQ(Text(pump, "state_off"), QStringLiteral("0"));
    EXPECT_EQ(Text(entries[QStringLiteral("alarm")].config, "payload_on"), QStringLiteral("1"));
}

struct ClassCase {
    const char *name;
    const char *spec;        // as --var takes it
    const char *component;   // the config's
    const char *unit;        // unit_of_measurement; nullptr: none
    const char *deviceClass; // nullptr: none
    const char *stateClass;  // nullptr: none
};

class Classes : public testing::TestWithParam<ClassCase> {};

// A number with a unit charts, and a measurement or a counter keeps long-term
// statistics; what Home Assistant cannot read as a number gets no unit.
TEST_P(Classes, ComeFromTheVariable) {
    const ClassCase &c = GetParam();
    const QList<Variable> vars = {FromVarOption(c.spec)};
    const QList<DiscoveryEntry> entries = ByVariable(Settings(1883), vars).values();
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries[0].topic.split('/').value(1).toStdString(), c.component);
    const QJsonObject config = entries[0].config;
    const struct {
        const char *key;
        const char *value;
    } keys[] = {{"unit_of_measurement", c.unit},
                {"device_class", c.deviceClass},
                {"state_class", c.stateClass}};
    for (const auto &k : keys) {
        SCOPED_TRACE(k.key);
        EXPECT_EQ(config.contains(QLatin1String(k.key)), k.value != nullptr);
        if (k.value) {
            EXPECT_EQ(Text(config, k.key).toStdString(), k.value);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Classes,
    testing::Values(
        ClassCase{"MeasurementByDefault",
                  "name=t,area=3,address=0,type=int16,scale=0.1,unit=°C,"
                  "device_class=temperature,writable=false",
                  "sensor", "°C", "temperature", "measurement"},
        ClassCase{"ACounter",
                  "name=e,area=3,address=0,type=uint32,unit=kWh,device_class=energy,"
                  "state_class=total_increasing,writable=false",
                  "sensor", "kWh", "energy", "total_increasing"},
        ClassCase{"NoUnitNoStatistics", "name=n,area=3,address=0,writable=false", "sensor", nullptr,
                  nullptr, nullptr},
        ClassCase{"AStateClassWithoutUnit",
                  "name=n,area=3,address=0,state_class=measurement,writable=false", "sensor",
                  nullptr, nullptr, "measurement"},
        ClassCase{"ANumberHasItsUnitButNoStateClass",
                  "name=s,area=3,address=0,scale=0.1,unit=Hz,device_class=frequency,"
                  "state_class=measurement",
                  "number", "Hz", "frequency", nullptr},
        ClassCase{"SeveralValuesAreAText",
                  "name=v,area=3,address=0,count=3,unit=V,device_class=voltage,writable=false",
                  "sensor", nullptr, nullptr, nullptr},
        ClassCase{"AStringIsAText",
                  "name=s,area=3,address=0,type=string,count=4,device_class=enum,writable=false",
                  "sensor", nullptr, nullptr, nullptr},
        ClassCase{"ABitsClass", "name=r,area=3,address=0,bit=2,device_class=running",
                  "binary_sensor", nullptr, "running", nullptr}),
    [](const testing::TestParamInfo<ClassCase> &info) { return info.param.name; });

// A number's range is what the variable takes as an engineering value, in
// its steps, down to Home Assistant's finest step; its unit goes with it.
TEST(Discovery, NumbersTakeTheEngineeringRange) {
    const struct {
        const char *spec;
        double min;
        double max;
        double step;
    } cases[] = {
        {"name=n,area=3,address=0", 0, 65535, 1},
        {"name=n,area=3,address=0,type=int16,scale=0.1,offset=-40", -3316.8, 3236.7, 0.1},
        {"name=n,area=3,address=0,type=int32,scale=0.0001", -214748.3648, 214748.3647, 0.001},
        {"name=n,area=3,address=0,bits=4:3,writable_bit=true", 0, 7, 1},
        {"name=n,area=3,address=0,type=float32", -double(std::numeric_limits<float>::max()),
         double(std::numeric_limits<float>::max()), 0.001},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.spec);
        const QList<DiscoveryEntry> entries =
            ByVariable(Settings(1883), {FromVarOption(c.spec)}).values();
        ASSERT_EQ(entries.size(), 1);
        ASSERT_TRUE(entries[0].topic.startsWith("homeassistant/number/"));
        // As Home Assistant reads it: through the JSON text.
        const QJsonObject config =
            JsonOf(QJsonDocument(entries[0].config).toJson(QJsonDocument::Compact));
        EXPECT_EQ(config.value(QLatin1String("min")).toDouble(), c.min);
        EXPECT_EQ(config.value(QLatin1String("max")).toDouble(), c.max);
        EXPECT_EQ(config.value(QLatin1String("step")).toDouble(), c.step);
    }
}

// One device per template instance, named as the instance with the
// template's model, else one per station; each is reached through the
// gateway's device, whose configs go first so that it is there to be named.
TEST(Discovery, DevicesPerInstanceElsePerStationThroughTheGateway) {
    QList<Variable> vars = {
        FromVarOption("name=meter3/voltage,area=3,address=0,station=3,unit=V,writable=false"),
        FromVarOption("name=meter3/current,area=3,address=2,station=3,unit=A,writable=false"),
        FromVarOption("name=meter4/voltage,area=3,address=0,station=4,unit=V,writable=false"),
        FromVarOption("name=speed,area=3,address=0,station=1"),
        FromVarOption("name=level,area=3,address=2,station=1"),
        FromVarOption("name=flow,area=3,address=0,station=2"),
    };
    for (int i = 0; i < 3; ++i) {
        vars[i].device = vars[i].name.section(QLatin1Char('/'), 0, 0);
        vars[i].model = QStringLiteral("meter M1");
    }
    const MqttSettings settings = Settings(1883, "site/line-1");
    const QMap<QString, DiscoveryEntry> entries = ByVariable(settings, vars);
    const auto device = [&entries](const char *name) {
        return entries.value(QLatin1String(name)).config.value(QLatin1String("device")).toObject();
    };
    const struct {
        const char *variable;
        const char *entityName;
        const char *identifier;
        const char *deviceName;
        const char *model; // nullptr: none
    } cases[] = {
        {"meter3/voltage", "voltage", "site_line-1/meter3", "meter3", "meter M1"},
        {"meter3/current", "current", "site_line-1/meter3", "meter3", "meter M1"},
        {"meter4/voltage", "voltage", "site_line-1/meter4", "meter4", "meter M1"},
        {"speed", "speed", "site_line-1/station/1", "site/line-1 station 1", nullptr},
        {"level", "level", "site_line-1/station/1", "site/line-1 station 1", nullptr},
        {"flow", "flow", "site_line-1/station/2", "site/line-1 station 2", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.variable);
        const QJsonObject d = device(c.variable);
        EXPECT_EQ(Text(entries.value(QLatin1String(c.variable)).config, "name").toStdString(),
                  c.entityName);
        EXPECT_EQ(d.value(QLatin1String("identifiers")).toArray(),
                  QJsonArray{QLatin1String(c.identifier)});
        EXPECT_EQ(Text(d, "name").toStdString(), c.deviceName);
        EXPECT_EQ(d.contains(QLatin1String("model")), c.model != nullptr);
        if (c.model) {
            EXPECT_EQ(Text(d, "model").toStdString(), c.model);
        }
        EXPECT_EQ(Text(d, "via_device"), QStringLiteral("site_line-1"));
    }
    // The ids stay apart although the names would make the same.
    EXPECT_EQ(Text(entries.value(QStringLiteral("meter3/voltage")).config, "unique_id"),
              QStringLiteral("site_line-1_meter3_voltage"));
    EXPECT_EQ(Text(entries.value(QStringLiteral("meter3/voltage")).config, "default_entity_id"),
              QStringLiteral("sensor.site_line_1_meter3_voltage"));

    const QList<DiscoveryEntry> all = MqttGateway::Discovery(settings, vars);
    const QJsonObject gateway = all.first().config.value(QLatin1String("device")).toObject();
    EXPECT_EQ(gateway.value(QLatin1String("identifiers")).toArray(),
              QJsonArray{QStringLiteral("site_line-1")});
    EXPECT_EQ(Text(gateway, "name"), QStringLiteral("site/line-1"));
    EXPECT_FALSE(gateway.contains(QLatin1String("via_device")));
}

// The gateway's device shows each station's connectivity, from the state in
// its health, and the 99th percentile of its latency as a diagnostic; the
// health is not retained, so they are there only with health messages.
TEST(Discovery, StationsHaveTheirConnectivityAndLatencyOnTheGateway) {
    const QList<Variable> vars = {FromVarOption("name=a,area=3,address=0,station=3"),
                                  FromVarOption("name=b,area=3,address=0,station=1"),
                                  FromVarOption("name=c,area=3,address=2,station=3")};
    MqttSettings settings = Settings(1883, "site/line-1");
    const QList<DiscoveryEntry> entries = MqttGateway::Discovery(settings, vars);
    ASSERT_EQ(entries.size(), 4 + vars.size());
    const struct {
        const char *topic;
        const char *name;
        const char *stateTopic;
        const char *deviceClass;
        const char *valueIn; // a part of the value template
    } expected[] = {
        {"homeassistant/binary_sensor/site_line-1/station_1_connectivity/config", "Station 1",
         "site/line-1/station/1", "connectivity", "value_json.state == 'online'"},
        {"homeassistant/sensor/site_line-1/station_1_latency_p99/config", "Station 1 latency p99",
         "site/line-1/station/1", "duration", "value_json.latency_p99_ms"},
        {"homeassistant/binary_sensor/site_line-1/station_3_connectivity/config", "Station 3",
         "site/line-1/station/3", "connectivity", "value_json.state == 'offline'"},
        {"homeassistant/sensor/site_line-1/station_3_latency_p99/config", "Station 3 latency p99",
         "site/line-1/station/3", "duration", "value_json.latency_p99_ms"},
    };
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(expected[i].topic);
        const QJsonObject c = entries[i].config;
        EXPECT_EQ(entries[i].topic.toStdString(), expected[i].topic);
        EXPECT_EQ(Text(c, "name").toStdString(), expected[i].name);
        EXPECT_EQ(Text(c, "state_topic").toStdString(), expected[i].stateTopic);
        EXPECT_EQ(Text(c, "device_class").toStdString(), expected[i].deviceClass);
        EXPECT_TRUE(Text(c, "value_template").contains(QLatin1String(expected[i].valueIn)));
        EXPECT_EQ(c.value(QLatin1String("device")).toObject().value(QLatin1String("identifiers")),
                  QJsonArray{QStringLiteral("site_line-1")});
        const QJsonArray availability = c.value(QLatin1String("availability")).toArray();
        ASSERT_EQ(availability.size(), 1);
        EXPECT_EQ(Text(availability[0].toObject(), "topic"), QStringLiteral("site/line-1/status"));
        EXPECT_FALSE(Text(c, "unique_id").isEmpty());
    }
    EXPECT_FALSE(entries[0].config.contains(QLatin1String("entity_category")));
    EXPECT_EQ(Text(entries[1].config, "entity_category"), QStringLiteral("diagnostic"));
    EXPECT_EQ(Text(entries[1].config, "unit_of_measurement"), QStringLiteral("ms"));
    EXPECT_EQ(Text(entries[1].config, "state_class"), QStringLiteral("measurement"));

    settings.healthSeconds = 0;
    EXPECT_EQ(MqttGateway::Discovery(settings, vars).size(), vars.size());
}

TEST(Discovery, JsonPayloadsAreReadWithATemplate) {
    MqttSettings settings = Settings(1883);
    settings.json = true;
    for (const DiscoveryEntry &e : ByVariable(settings, kVariables))
        EXPECT_TRUE(e.config.value(QLatin1String("value_template"))
                        .toString()
                        .contains(QLatin1String("value_json.value")))
            << e.topic.toStdString();
}

struct TopicCase {
    const char *name;
    const char *prefix;
    const char *variable;
    const char *error; // nullptr: accepted
};

class Topics : public testing::TestWithParam<TopicCase> {};

TEST_P(Topics, ClashingOrBrokenNamesAreRefused) {
    const TopicCase &c = GetParam();
    const QList<Variable> vars = {Var("speed", 3, "0", ValueType::UInt16),
                                  Var(c.variable, 3, "2", ValueType::UInt16)};
    QString error;
    const bool ok = MqttGateway::CheckTopics(Settings(1883, c.prefix), vars, &error);
    EXPECT_EQ(ok, c.error == nullptr) << error.toStdString();
    if (c.error) {
        EXPECT_TRUE(error.contains(QLatin1String(c.error))) << error.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Topics,
    testing::Values(
        TopicCase{"PlainName", "a/b", "level", nullptr},
        TopicCase{"NameWithLevels", "a/b", "tank/level", nullptr},
        TopicCase{"Wildcard", "a/b", "tank+level", "does not fit in an MQTT topic"},
        TopicCase{"MultiLevelWildcard", "a/b", "x#", "does not fit"},
        TopicCase{"GatewayStatus", "a/b", "status", "also the gateway's status"},
        TopicCase{"StationHealth", "a/b", "station/1", "health of station 1"},
        TopicCase{"AnotherVariablesStatus", "a/b", "speed/status", "a topic of variable \"speed\""},
        TopicCase{"AnotherVariablesSet", "a/b", "speed/set", "a topic of variable \"speed\""},
        TopicCase{"AnotherVariablesSetResult", "a/b", "speed/set/result",
                  "a topic of variable \"speed\""},
        TopicCase{"WildcardPrefix", "a/+", "level", "--topic"},
        // Names that read as another gateway's topics, when its prefix ends
        // where they begin.
        TopicCase{"NamedSet", "a/b", "set", "a part \"set\""},
        TopicCase{"EndsInSet", "a/b", "tank/set", "a part \"set\""},
        TopicCase{"SetInTheMiddle", "a/b", "tank/set/level", "a part \"set\""},
        TopicCase{"EndsInResult", "a/b", "pump/result", "last part is \"result\""},
        TopicCase{"NamedResult", "a/b", "result", "last part is \"result\""},
        TopicCase{"EndsInStatus", "a/b", "tank/status", "last part is \"result\" or \"status\""},
        TopicCase{"StatusInTheMiddle", "a/b", "status/level", nullptr},
        TopicCase{"SetInAWord", "a/b", "settings/reset", nullptr},
        TopicCase{"BrokersPrefix", "$SYS/gw", "level", "the broker's own"},
        TopicCase{"TrailingSlash", "a/b/", "level", "no \"/\" at its end"}),
    [](const testing::TestParamInfo<TopicCase> &info) { return info.param.name; });

// Every discovery config would be refused by the library, one log line each,
// while the run went on as if discovery worked; or go where no one looks.
TEST(Topics, ADiscoveryPrefixWithAWildcardIsRefused) {
    for (const char *prefix : {"ha/+", "#", "ha/#", "$SYS/ha", "ha/"}) {
        MqttSettings settings = Settings(1883);
        settings.discoveryPrefix = QString::fromLatin1(prefix);
        QString error;
        EXPECT_FALSE(MqttGateway::CheckTopics(settings, kVariables, &error)) << prefix;
        EXPECT_TRUE(error.contains(QLatin1String("--ha-discovery"))) << error.toStdString();
    }
}

} // namespace
} // namespace vantor::poll
