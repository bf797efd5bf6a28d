// The gateway's options, the metrics' address and the one-file
// configuration: what is taken, what the command line overrides, and what is
// refused with the way that works.
#include "config/metrics_settings.h"
#include "config/options.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>

#include <sys/stat.h>

namespace vantor::poll {
namespace {

QStringList Args(const QString &line) {
    return QStringList{QStringLiteral("vantor-poll")} +
           line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

const QString kBase = QStringLiteral("--device /dev/ttyUSB3 --var name=a,area=3,address=0 ");

Options Parsed(const QString &line) {
    Options o;
    QString error;
    EXPECT_EQ(ParseOptions(Args(line), &o, &error), ParseStatus::Ok) << error.toStdString();
    return o;
}

TEST(MqttOptions, EverySettingIsTaken) {
    QTemporaryDir dir;
    const QString passwordFile = dir.filePath(QStringLiteral("password"));
    QFile file(passwordFile);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("s3cret\n");
    file.close();
    const Options o =
        Parsed(kBase + QStringLiteral("--mqtt mqtts://broker.local:9999 --mqtt-user gw "
                                      "--mqtt-password-file %1 --mqtt-cafile ca.crt "
                                      "--mqtt-cert me.crt --mqtt-key me.key --topic site/a "
                                      "--mqtt-client-id gw-a --mqtt-qos 2 --mqtt-every 60 "
                                      "--mqtt-json --mqtt-health 5 --ha-discovery ha")
                           .arg(passwordFile));
    const MqttSettings &m = o.mqtt;
    const BrokerSettings &b = m.broker;
    EXPECT_TRUE(m.enabled);
    EXPECT_TRUE(b.tls);
    EXPECT_EQ(b.host, QStringLiteral("broker.local"));
    EXPECT_EQ(b.port, 9999);
    EXPECT_EQ(b.user, QStringLiteral("gw"));
    EXPECT_TRUE(b.passwordGiven);
    EXPECT_EQ(b.password, QByteArray("s3cret"));
    EXPECT_EQ(b.caFile, QStringLiteral("ca.crt"));
    EXPECT_EQ(b.certFile, QStringLiteral("me.crt"));
    EXPECT_EQ(b.keyFile, QStringLiteral("me.key"));
    EXPECT_EQ(b.clientId, QStringLiteral("gw-a"));
    EXPECT_EQ(m.topicPrefix, QStringLiteral("site/a"));
    EXPECT_EQ(m.valueQos, 2);
    EXPECT_EQ(m.everySeconds, 60);
    EXPECT_TRUE(m.json);
    EXPECT_EQ(m.healthSeconds, 5);
    EXPECT_EQ(m.discoveryPrefix, QStringLiteral("ha"));
}

TEST(MqttOptions, DefaultsNameTheDevice) {
    const Options o = Parsed(kBase + QStringLiteral("--mqtt mqtt://localhost"));
    EXPECT_FALSE(o.mqtt.broker.tls);
    EXPECT_EQ(o.mqtt.broker.port, 1883);
    EXPECT_EQ(o.mqtt.topicPrefix, QStringLiteral("vantor/ttyUSB3"));
    EXPECT_TRUE(o.mqtt.broker.clientId.endsWith(QLatin1String("-ttyUSB3")));
    EXPECT_EQ(o.mqtt.valueQos, 0);
    EXPECT_EQ(o.mqtt.everySeconds, 0);
    EXPECT_EQ(o.mqtt.healthSeconds, 10);
    EXPECT_TRUE(o.mqtt.discoveryPrefix.isEmpty());
    EXPECT_EQ(Parsed(kBase + QStringLiteral("--mqtt mqtts://h")).mqtt.broker.port, 8883);
    EXPECT_FALSE(Parsed(kBase).mqtt.enabled);
}

// Two gateways with one client id throw each other off the broker for ever;
// the default tells lines apart by their whole path, not their file name.
TEST(MqttOptions, DefaultClientIdsOfTwoLinesDiffer) {
    const auto idOf = [](const char *device) {
        return Parsed(QStringLiteral("--device %1 --var name=a,area=3,address=0 --mqtt mqtt://h")
                          .arg(QLatin1String(device)))
            .mqtt.broker.clientId;
    };
    const QString a = idOf("/tmp/line-a/pty");
    const QString b = idOf("/tmp/line-b/pty");
    EXPECT_NE(a, b);
    EXPECT_TRUE(a.endsWith(QLatin1String("-pty"))) << a.toStdString();
    EXPECT_TRUE(b.endsWith(QLatin1String("-pty"))) << b.toStdString();
    EXPECT_EQ(idOf("/tmp/line-a/pty"), a); // the same line keeps its id
}

TEST(MqttOptions, DiscoveryPrefixIsOptional) {
    const struct {
        const char *args;
        const char *prefix;
    } cases[] = {
        {"--ha-discovery", "homeassistant"},
        {"--ha-discovery --mqtt-json", "homeassistant"},
        {"--ha-discovery site-ha --mqtt-json", "site-ha"},
        {"--ha-discovery=other", "other"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        const Options o =
            Parsed(kBase + QStringLiteral("--mqtt mqtt://h ") + QLatin1String(c.args));
        EXPECT_EQ(o.mqtt.discoveryPrefix, QLatin1String(c.prefix));
    }
}

TEST(MqttOptions, PasswordComesFromTheEnvironmentToo) {
    setenv(kPasswordVariable, "from-env", 1);
    const Options o = Parsed(kBase + QStringLiteral("--mqtt mqtt://h --mqtt-user gw"));
    unsetenv(kPasswordVariable);
    EXPECT_TRUE(o.mqtt.broker.passwordGiven);
    EXPECT_EQ(o.mqtt.broker.password, QByteArray("from-env"));
}

struct BadMqtt {
    const char *args;
    const char *message;
};

class BadMqttLine : public testing::TestWithParam<BadMqtt> {};

TEST_P(BadMqttLine, IsRefusedNamingTheProblem) {
    Options o;
    QString error;
    EXPECT_EQ(ParseOptions(Args(kBase + QLatin1String(GetParam().args)), &o, &error),
              ParseStatus::Error);
    EXPECT_TRUE(error.contains(QLatin1String(GetParam().message))) << error.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadMqttLine,
    testing::Values(
        BadMqtt{"--topic a/b", "--topic needs --mqtt URL"},
        BadMqtt{"--ha-discovery", "--ha-discovery needs --mqtt URL"},
        BadMqtt{"--mqtt http://h", "is not mqtt://host[:port]"},
        BadMqtt{"--mqtt mqtt://", "is not mqtt://host[:port]"},
        BadMqtt{"--mqtt mqtt://gw:pw@h", "the password in --mqtt-password-file"},
        BadMqtt{"--mqtt mqtt://h/path", "must be only scheme, host and port"},
        BadMqtt{"--mqtt mqtt://h --mqtt-cafile ca.crt", "use an mqtts:// URL"},
        BadMqtt{"--mqtt mqtts://h --mqtt-cert me.crt", "--mqtt-cert and --mqtt-key go together"},
        BadMqtt{"--mqtt mqtt://h --mqtt-qos 3", "--mqtt-qos: 3 is out of range"},
        BadMqtt{"--mqtt mqtt://h --mqtt-every -1", "--mqtt-every: -1 is out of range"},
        BadMqtt{"--mqtt mqtt://h --mqtt-every nan", "--mqtt-every: nan is out of range"},
        BadMqtt{"--mqtt mqtt://h --mqtt-health nan", "--mqtt-health: nan is out of range"},
        BadMqtt{"--mqtt mqtt://h:0", "is not mqtt://host[:port]"},
        BadMqtt{"--mqtt mqtt://h --mqtt-password pw", "not taken on the command line"},
        BadMqtt{"--mqtt mqtt://h --mqtt-password=pw", "not taken on the command line"},
        BadMqtt{"--mqtt mqtt://h --mqtt-user gw --mqtt-password-file /nonexistent",
                "cannot read the MQTT password file /nonexistent"},
        BadMqtt{"--mqtt mqtt://h --mqtt-client-id gw\x01a", "--mqtt-client-id: \"gw"},
        BadMqtt{"--mqtt mqtt://h --mqtt-user gw\x1b[2J", "--mqtt-user: \"gw"},
        BadMqtt{"--mqtt mqtt://h --mqtt-user gw --mqtt-password-file /dev/zero",
                "the MQTT password file /dev/zero is not a regular file"}));

// The password file is read as the variables file is: a FIFO without a
// writer held the start for ever (SIGTERM did not end it), a device or a
// huge file filled the memory. One that others may read gets a note.
TEST(MqttOptions, PasswordFileIsReadWithTheVariablesFilesGuard) {
    QTemporaryDir dir;
    const auto write = [&dir](const char *name, const QByteArray &text,
                              QFileDevice::Permissions permissions) {
        const QString path = dir.filePath(QLatin1String(name));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
        file.close();
        file.setPermissions(permissions);
        return path;
    };
    const auto owner = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    const QString fifo = dir.filePath(QStringLiteral("fifo"));
    ASSERT_EQ(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString huge = write("huge", {}, owner);
    ASSERT_TRUE(QFile::resize(huge, 64 * 1024 + 1));
    const struct {
        QString path;
        const char *user;
        const char *message; // nullptr: taken
        QByteArray password;
        bool note;
    } cases[] = {
        {fifo, "gw", "is not a regular file", {}, false},
        {huge, "gw", "is larger than 64 KiB", {}, false},
        {write("mine", "pw-1\r\nmore\n", owner), "gw", nullptr, "pw-1", false},
        {write("no-end", "pw-2", owner), "gw", nullptr, "pw-2", false},
        {write("shared", "pw-3\n", owner | QFileDevice::ReadOther), "gw", nullptr, "pw-3", true},
        {write("no-user", "pw-4\n", owner), nullptr, "needs a user name", {}, false},
        // libmosquitto took it and sent a login MQTT cannot carry, for ever.
        {write("long", QByteArray(65536, 'p'), owner),
         "gw",
         "has 65536 bytes, more than MQTT takes",
         {},
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        QString line = kBase + QStringLiteral("--mqtt mqtt://h --mqtt-password-file ") + c.path;
        if (c.user)
            line += QStringLiteral(" --mqtt-user ") + QLatin1String(c.user);
        Options o;
        QString error;
        const ParseStatus status = ParseOptions(Args(line), &o, &error);
        if (c.message) {
            EXPECT_EQ(status, ParseStatus::Error);
            EXPECT_TRUE(error.contains(QLatin1String(c.message))) << error.toStdString();
            continue;
        }
        ASSERT_EQ(status, ParseStatus::Ok) << error.toStdString();
        EXPECT_EQ(o.mqtt.broker.password, c.password);
        EXPECT_EQ(
            o.notes.join(QLatin1Char('\n')).contains(QLatin1String("readable by other users")),
            c.note)
            << o.notes.join(QLatin1Char('\n')).toStdString();
        EXPECT_FALSE(
            o.notes.join(QLatin1Char('\n')).contains(QLatin1String(c.password.constData())))
            << "the password reached a note";
    }
}

// Without --metrics nothing listens; alone it listens on this host only.
TEST(MetricsOptions, TheAddressIsOptionalAndLocalByDefault) {
    const struct {
        const char *args;
        bool enabled;
        const char *host;
        int port;
    } cases[] = {
        {"", false, "127.0.0.1", 9464},
        {"--metrics", true, "127.0.0.1", 9464},
        {"--metrics --once", true, "127.0.0.1", 9464},
        {"--metrics 0.0.0.0:9100", true, "0.0.0.0", 9100},
        {"--metrics=192.168.1.5:0", true, "192.168.1.5", 0},
        {"--metrics [::1]:9464", true, "::1", 9464},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        const Options o = Parsed(kBase + QLatin1String(c.args));
        EXPECT_EQ(o.metrics.enabled, c.enabled);
        EXPECT_EQ(o.metrics.host, QLatin1String(c.host));
        EXPECT_EQ(o.metrics.port, c.port);
    }
}

// The address is read by the system up to a NUL: "0.0.0.0<NUL>x:9464" is no
// address, although 0.0.0.0 is.
TEST(MetricsOptions, AnAddressWithANulIsRefused) {
    MetricsSettings settings;
    QString error;
    EXPECT_FALSE(ParseMetricsAddress(
        QStringLiteral("0.0.0.0") + QChar(0) + QStringLiteral("x:9464"), &settings, &error));
    EXPECT_FALSE(settings.enabled);
    EXPECT_TRUE(error.contains(QLatin1String("is not ADDR:PORT"))) << error.toStdString();
}

TEST(MetricsOptions, AnythingButANumericAddressAndAPortIsRefused) {
    for (const char *address :
         {"localhost:9464", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:+80",
          "::1:9464", "[127.0.0.1]:80", ":9464", "300.1.1.1:80"}) {
        SCOPED_TRACE(address);
        Options o;
        QString error;
        EXPECT_EQ(ParseOptions(Args(kBase + QStringLiteral("--metrics ") + QLatin1String(address)),
                               &o, &error),
                  ParseStatus::Error);
        EXPECT_TRUE(error.contains(
            QStringLiteral("--metrics: \"%1\" is not ADDR:PORT").arg(QLatin1String(address))))
            << error.toStdString();
    }
}

class ConfigFile : public testing::Test {
  protected:
    QString Write(const char *json) {
        const QString path = dir_.filePath(QStringLiteral("gateway.json"));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(json);
        return path;
    }
    QTemporaryDir dir_;
};

const char kGatewayFile[] = R"({
  "line": {"device": "/dev/ttyUSB7", "baud": 9600, "parity": "none", "multi-station": true,
           "interval": 250},
  "mqtt": {"url": "mqtt://broker:1884", "topic": "plant/7", "qos": 1, "json": true,
           "ha-discovery": true},
  "variables": [{"name": "speed", "area": 3, "address": "0", "writable": false}]
})";

TEST_F(ConfigFile, HoldsTheLineAndTheBroker) {
    const Options o = Parsed(QStringLiteral("--config ") + Write(kGatewayFile));
    EXPECT_EQ(o.link.device, QStringLiteral("/dev/ttyUSB7"));
    EXPECT_EQ(o.link.baud, 9600);
    EXPECT_EQ(o.link.parity, Parity::None);
    EXPECT_TRUE(o.multiStation);
    EXPECT_EQ(o.intervalMs, 250);
    EXPECT_EQ(o.mqtt.broker.host, QStringLiteral("broker"));
    EXPECT_EQ(o.mqtt.broker.port, 1884);
    EXPECT_EQ(o.mqtt.topicPrefix, QStringLiteral("plant/7"));
    EXPECT_EQ(o.mqtt.valueQos, 1);
    EXPECT_TRUE(o.mqtt.json);
    EXPECT_EQ(o.mqtt.discoveryPrefix, QStringLiteral("homeassistant"));
    ASSERT_EQ(o.variables.size(), 1);
    EXPECT_FALSE(o.variables[0].writable);
}

// A learnt time-out and its bound are line settings of the file too.
TEST_F(ConfigFile, LearnsTimeoutsUpToItsMax) {
    const Options o = Parsed(QStringLiteral("--device /dev/ttyS0 --config ") +
                             Write(R"({"line": {"timeout": "auto", "timeout-max": 400},
                                       "variables": [{"name": "a", "area": 3, "address": "0"}]})"));
    EXPECT_TRUE(o.learnTimeouts);
    EXPECT_EQ(o.timeoutMaxMs, 400);
}

// "metrics" stands for --metrics: an address, or true for the default one.
TEST_F(ConfigFile, NamesTheMetricsAddress) {
    const struct {
        const char *json;
        bool enabled;
        int port;
    } cases[] = {
        {R"({"metrics": "127.0.0.1:9100", "variables": [{"name": "a", "area": 3, "address": "0"}]})",
         true, 9100},
        {R"({"metrics": true, "variables": [{"name": "a", "area": 3, "address": "0"}]})", true,
         9464},
        {R"({"metrics": false, "variables": [{"name": "a", "area": 3, "address": "0"}]})", false,
         9464},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        const Options o = Parsed(QStringLiteral("--device /dev/ttyS0 --config ") + Write(c.json));
        EXPECT_EQ(o.metrics.enabled, c.enabled);
        EXPECT_EQ(o.metrics.port, c.port);
    }
}

TEST_F(ConfigFile, CommandLineOverridesIt) {
    const Options o =
        Parsed(QStringLiteral("--config %1 --baud 19200 --topic other --mqtt mqtt://b2")
                   .arg(Write(kGatewayFile)));
    EXPECT_EQ(o.link.baud, 19200);
    EXPECT_EQ(o.link.device, QStringLiteral("/dev/ttyUSB7"));
    EXPECT_EQ(o.mqtt.topicPrefix, QStringLiteral("other"));
    EXPECT_EQ(o.mqtt.broker.host, QStringLiteral("b2"));
    EXPECT_EQ(o.mqtt.valueQos, 1);
}

TEST_F(ConfigFile, BadSettingsAreRefusedNamingTheKey) {
    const struct {
        const char *json;
        const char *message;
    } cases[] = {
        {R"({"line": {"speed": 9600}, "variables": []})", "\"line\": unknown key \"speed\""},
        {R"({"line": [], "variables": []})", "\"line\" must be an object"},
        {R"({"line": {"multi-station": "yes"}, "variables": []})", "must be true or false"},
        {R"({"mqtt": {"url": "mqtt://h", "password": "pw"}, "variables": []})",
         "name a file that holds it with \"password-file\""},
        {R"({"mqtt": {"qos": [1]}, "variables": []})", "must be a text or a number"},
        {R"({"metrics": 9464, "variables": []})", "\"metrics\" must be \"ADDR:PORT\" or true"},
        // A NUL would end the text where the system reads it: the device
        // opened would be /dev/ttyUSB0, the address 0.0.0.0.
        {R"({"line": {"device": "/dev/ttyUSB0\u0000x"}, "variables": []})",
         "\"line\": key \"device\" holds a NUL character"},
        {R"({"mqtt": {"password-file": "/etc/pw\u0000x"}, "variables": []})",
         "\"mqtt\": key \"password-file\" holds a NUL character"},
        {R"({"metrics": "0.0.0.0\u0000x:9464", "variables": []})",
         "\"metrics\" holds a NUL character"},
        // Qt 5's parser would lose the memory of the object or array that the
        // second one replaces: the ASan tree sees that leak.
        {R"({"line": {"baud": 9600}, "line": {}, "variables": []})", "key \"line\" given twice"},
        {R"({"setup": [{"coil": 1, "value": 1}], "setup": [], "variables": []})",
         "key \"setup\" given twice"},
        {R"({"line": {"baud": 9600}, "variables": [{"name": "a", "area": 3, "address": "0",
            "writable": "no"}]})",
         "key \"writable\" must be true or false"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        Options o;
        QString error;
        EXPECT_EQ(
            ParseOptions(Args(QStringLiteral("--device /dev/ttyS0 --config ") + Write(c.json)), &o,
                         &error),
            ParseStatus::Error);
        EXPECT_TRUE(error.contains(QLatin1String(c.message))) << error.toStdString();
    }
}

} // namespace
} // namespace vantor::poll
