#include "config/options.h"

#include "config/config_file.h"
#include "config/typed_view.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QCryptographicHash>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QSet>
#include <QtCore/QSysInfo>

#include <algorithm>
#include <cstdlib>

namespace vantor::poll {
namespace {

struct Spec {
    const char *name;
    const char *valueName; // nullptr for a flag
};

const Spec kSpecs[] = {
    {"device", "path|url"},
    {"baud", "rate"},
    {"parity", "none|even|odd"},
    {"data-bits", "n"},
    {"stop-bits", "n"},
    {"timeout", "ms|auto"},
    {"timeout-max", "ms"},
    {"silence", "ms"},
    {"late-guard", "ms"},
    {"link-latency", "ms"},
    {"retries", "n"},
    {"variant", "crc|sum"},
    {"multi-station", nullptr},
    {"station", "n"},
    {"max-units", "n"},
    {"vars", "file"},
    {"var", "spec"},
    {"read", "name"},
    {"write", "name=value"},
    {"cycles", "n"},
    {"duration", "seconds"},
    {"interval", "ms"},
    {"once", nullptr},
    {"exit-on-link-loss", nullptr},
    {"trace", nullptr},
    {"json", nullptr},
    {"library", "path"},
    {"help", nullptr},
    {"version", nullptr},
    {"no-split", nullptr},
    {"offline-after", "n"},
    {"probe-first", "ms"},
    {"probe-max", "ms"},
    {"commands", nullptr},
    {"char-margin", "n"},
    {"config", "file"},
    {"mqtt", "url"},
    {"mqtt-user", "name"},
    {"mqtt-password-file", "file"},
    {"mqtt-cafile", "file"},
    {"mqtt-cert", "file"},
    {"mqtt-key", "file"},
    {"topic", "prefix"},
    {"mqtt-client-id", "id"},
    {"mqtt-qos", "0|1|2"},
    {"mqtt-every", "seconds"},
    {"mqtt-json", nullptr},
    {"mqtt-health", "seconds"},
    {"ha-discovery", "prefix"},
    {"metrics", "addr:port"},
};

// Options that only mean something with --mqtt.
const char *const kMqttOnly[] = {"mqtt-user",      "mqtt-password-file", "mqtt-cafile",
                                 "mqtt-cert",      "mqtt-key",           "topic",
                                 "mqtt-client-id", "mqtt-qos",           "mqtt-every",
                                 "mqtt-json",      "mqtt-health",        "ha-discovery"};

// Options whose value may be left out, and what they mean then.
struct OptionalValue {
    const char *name;
    const char *fallback;
};
const OptionalValue kOptionalValues[] = {
    {"ha-discovery", "homeassistant"},
    {"metrics", kDefaultMetricsAddress},
};

// The longest string MQTT carries (a client id, a user name, a password).
constexpr int kMqttStringBytes = 65535;

class Checker {
  public:
    explicit Checker(const QCommandLineParser &parser) : parser_(parser) {}

    bool Int(const char *name, int low, int high, int *out) {
        return Number(name, low, high, out, [](const QString &t, bool *ok) { return t.toInt(ok); });
    }
    bool LongLong(const char *name, long long low, long long high, long long *out) {
        return Number(name, low, high, out,
                      [](const QString &t, bool *ok) { return t.toLongLong(ok); });
    }
    bool Double(const char *name, double low, double high, double *out) {
        return Number(name, low, high, out,
                      [](const QString &t, bool *ok) { return t.toDouble(ok); });
    }
    bool Choice(const char *name, const QStringList &choices, int *index) {
        if (!parser_.isSet(QLatin1String(name)))
            return true;
        const QString text = parser_.value(QLatin1String(name));
        *index = static_cast<int>(choices.indexOf(text));
        if (*index < 0)
            return Fail(QStringLiteral("--%1: \"%2\" is not one of %3")
                            .arg(QLatin1String(name), text, choices.join(QLatin1Char('|'))));
        return true;
    }
    bool Fail(const QString &message) {
        error = message;
        return false;
    }

    QString error;

  private:
    template <typename T, typename Convert>
    bool Number(const char *name, T low, T high, T *out, Convert convert) {
        if (!parser_.isSet(QLatin1String(name)))
            return true;
        const QString text = parser_.value(QLatin1String(name));
        bool ok = false;
        const T value = convert(text, &ok);
        if (!ok)
            return Fail(
                QStringLiteral("--%1: \"%2\" is not a number").arg(QLatin1String(name), text));
        if (!(value >= low && value <= high)) // NaN too
            return Fail(QStringLiteral("--%1: %2 is out of range (%3 to %4)")
                            .arg(QLatin1String(name), text)
                            .arg(low)
                            .arg(high));
        *out = value;
        return true;
    }

    const QCommandLineParser &parser_;
};

// --timeout auto learns each station's time-out from its replies, from the
// default one on, never above --timeout-max; the first one is no longer.
bool TimeoutOptions(const QCommandLineParser &parser, Checker &check, Options *o) {
    o->learnTimeouts = parser.value(QStringLiteral("timeout")) == QLatin1String("auto");
    int timeoutMs = 200;
    if ((!o->learnTimeouts && !check.Int("timeout", 1, 60000, &timeoutMs)) ||
        !check.Int("timeout-max", 1, 60000, &o->timeoutMaxMs))
        return false;
    if (parser.isSet(QStringLiteral("timeout-max")) && !o->learnTimeouts)
        return check.Fail(QStringLiteral("--timeout-max bounds a learnt time-out: it goes with "
                                         "--timeout auto"));
    if (o->learnTimeouts && o->timeoutMaxMs < timeoutMs) {
        o->notes << QStringLiteral("--timeout-max %1 ms is less than the first time-out (%2 ms); "
                                   "using %1 ms from the start")
                        .arg(o->timeoutMaxMs)
                        .arg(timeoutMs);
        timeoutMs = o->timeoutMaxMs;
    }
    o->link.replyTimeout = std::chrono::milliseconds(timeoutMs);
    return true;
}

bool LinkOptions(const QCommandLineParser &parser, Checker &check, Options *o) {
    o->link.device = parser.value(QStringLiteral("device"));
    int parity = 2;
    int variant = 0;
    int latencyMs = 50;
    if (!check.Int("baud", 1, 4000000, &o->link.baud) ||
        !check.Choice("parity",
                      {QStringLiteral("none"), QStringLiteral("odd"), QStringLiteral("even")},
                      &parity) ||
        !check.Int("data-bits", 5, 8, &o->link.dataBits) ||
        !check.Int("stop-bits", 1, 2, &o->link.stopBits) || !TimeoutOptions(parser, check, o) ||
        !check.Int("link-latency", 0, 60000, &latencyMs) ||
        !check.Int("char-margin", 0, 100000, &o->link.characterMargin) ||
        !check.Int("retries", 0, 1000, &o->retryLimit) ||
        !check.Choice("variant", {QStringLiteral("crc"), QStringLiteral("sum")}, &variant) ||
        !check.Int("station", 1, 247, &o->station) || !check.Int("max-units", 1, 123, &o->maxUnits))
        return false;
    o->link.parity = parity == 0 ? Parity::None : parity == 1 ? Parity::Odd : Parity::Even;
    o->link.linkLatency = std::chrono::milliseconds(latencyMs);
    o->sumVariant = variant == 1;
    // A sum frame counts its length in one byte, so it holds at most 116
    // words of a write; the driver would cut larger blocks there anyway.
    constexpr int kMaxSumUnits = 116;
    if (o->sumVariant && o->maxUnits > kMaxSumUnits) {
        if (parser.isSet(QStringLiteral("max-units")))
            o->notes << QStringLiteral("--max-units %1 is more than a sum-variant frame holds; "
                                       "using %2")
                            .arg(o->maxUnits)
                            .arg(kMaxSumUnits);
        o->maxUnits = kMaxSumUnits;
    }
    o->multiStation = parser.isSet(QStringLiteral("multi-station"));
    if (parser.isSet(QStringLiteral("silence")) &&
        parser.value(QStringLiteral("silence")) != QLatin1String("auto")) {
        double silenceMs = 0;
        if (!check.Double("silence", 0, 1000, &silenceMs))
            return false;
        o->link.silence = std::chrono::microseconds(static_cast<long long>(silenceMs * 1000));
    }
    if (parser.isSet(QStringLiteral("late-guard")) &&
        parser.value(QStringLiteral("late-guard")) != QLatin1String("auto")) {
        int guardMs = 0;
        if (!check.Int("late-guard", 0, 60000, &guardMs))
            return false;
        o->link.lateGuard = std::chrono::milliseconds(guardMs);
    }
    if (o->link.device.isEmpty())
        return check.Fail(QStringLiteral("no device given (--device PATH, e.g. /dev/ttyUSB0)"));
    DeviceAddress address;
    QString error;
    if (!ParseDevice(o->link.device, &address, &error))
        return check.Fail(error);
    // A Modbus TCP frame carries a function code where a sum frame has none.
    if (o->sumVariant && address.kind == LinkKind::ModbusTcp)
        return check.Fail(QStringLiteral("--variant sum cannot go over modbus-tcp://: Modbus TCP "
                                         "carries Modbus RTU requests only (use tcp:// for a "
                                         "device server that passes sum frames through)"));
    return true;
}

bool RunOptions(const QCommandLineParser &parser, Checker &check, Options *o) {
    if (!check.LongLong("cycles", 1, 1000000000000LL, &o->cycles) ||
        !check.Double("duration", 0.001, 1e9, &o->durationSeconds) ||
        !check.Int("interval", 0, 3600000, &o->intervalMs))
        return false;
    if (!check.Int("offline-after", 1, 1000, &o->offlineAfter) ||
        !check.Int("probe-first", 1, 3600000, &o->probeFirstMs) ||
        !check.Int("probe-max", 1, 3600000, &o->probeMaxMs))
        return false;
    if (o->probeMaxMs < o->probeFirstMs)
        return check.Fail(QStringLiteral("--probe-max: %1 ms is less than --probe-first (%2 ms)")
                              .arg(o->probeMaxMs)
                              .arg(o->probeFirstMs));
    o->split = !parser.isSet(QStringLiteral("no-split"));
    o->commands = parser.isSet(QStringLiteral("commands"));
    o->once = parser.isSet(QStringLiteral("once"));
    o->exitOnLinkLoss = parser.isSet(QStringLiteral("exit-on-link-loss"));
    o->trace = parser.isSet(QStringLiteral("trace"));
    o->json = parser.isSet(QStringLiteral("json"));
    if (o->once && parser.isSet(QStringLiteral("cycles")))
        return check.Fail(QStringLiteral("--once polls one cycle; it does not go with --cycles"));
    if (o->once && o->commands)
        return check.Fail(QStringLiteral("--once polls one cycle; it does not go with --commands"));
    if (o->once)
        o->cycles = 1;
    o->libraryPath = parser.value(QStringLiteral("library"));
    return true;
}

// In single-station mode every request goes to one station, so variables
// that name another would silently read the wrong PLC.
bool AssignStation(const Options &o, Variable &var, const QString &what, Checker &check) {
    if (!var.stationGiven)
        var.station = o.station;
    else if (!o.multiStation && var.station != o.station)
        return check.Fail(QStringLiteral("%1 \"%2\" names station %3, but single-station "
                                         "mode polls station %4 only; use --multi-station "
                                         "or --station %3")
                              .arg(what, var.name)
                              .arg(var.station)
                              .arg(o.station));
    return true;
}

bool AssignStations(Options *o, Checker &check) {
    for (Variable &var : o->variables)
        if (!AssignStation(*o, var, QStringLiteral("variable"), check))
            return false;
    QSet<int> polled;
    for (const Variable &var : o->variables)
        polled.insert(var.station);
    for (SetupWrite &write : o->setup) {
        if (!AssignStation(*o, write.target, QStringLiteral("setup write"), check))
            return false;
        // Only a polled station is found offline and back, when its set-up is due.
        if (!polled.contains(write.target.station))
            return check.Fail(QStringLiteral("setup write \"%1\" names station %2, which has no "
                                             "variables to poll")
                                  .arg(write.target.name)
                                  .arg(write.target.station));
    }
    return true;
}

// A sum frame carries the driver's area and address and no Modbus function,
// so there is nothing in it to turn into a table's own request.
bool CheckTablesReachable(const Options &o, Checker &check) {
    if (!o.sumVariant)
        return true;
    for (const Variable &var : o.variables)
        if (var.IsTableVariable())
            return check.Fail(QStringLiteral("variable \"%1\" names a Modbus table (\"%2\"), "
                                             "which --variant sum cannot reach: sum frames carry "
                                             "no Modbus function; give it by area and address")
                                  .arg(var.name, TableKey(var.table)));
    if (!o.setup.isEmpty())
        return check.Fail(QStringLiteral("setup write \"%1\" names a Modbus table, which "
                                         "--variant sum cannot reach: sum frames carry no Modbus "
                                         "function")
                              .arg(o.setup.first().target.name));
    return true;
}

bool VariableOptions(const QCommandLineParser &parser, Checker &check, Options *o) {
    QString error;
    const QStringList files =
        parser.values(QStringLiteral("config")) + parser.values(QStringLiteral("vars"));
    if (files.size() > 1)
        return check.Fail(
            QStringLiteral("--config and --vars given %1 times; give one file").arg(files.size()));
    QByteArray text;
    if (!files.isEmpty() && (!ReadVariablesFile(files.first(), &text, &error) ||
                             !ParseVariablesJson(text, files.first(), &o->variables, &error,
                                                 TemplateDirsOf(files.first())) ||
                             !ParseSetupJson(text, files.first(), &o->setup, &error)))
        return check.Fail(error);
    for (const QString &spec : parser.values(QStringLiteral("var"))) {
        Variable var;
        if (!ParseVariableOption(spec, &var, &error))
            return check.Fail(error);
        o->variables << var;
    }
    if (!CheckVariableSet(o->variables, &error))
        return check.Fail(error);
    if (o->variables.isEmpty())
        return check.Fail(QStringLiteral("no variables to poll (give --vars FILE or --var SPEC)"));
    if (!AssignStations(o, check) || !CheckTablesReachable(*o, check))
        return false;
    const VariablesByName byName(o->variables);
    for (const QString &name : parser.values(QStringLiteral("read"))) {
        if (!byName.Find(name))
            return check.Fail(QStringLiteral("--read: no variable named \"%1\"").arg(name));
        o->reads << name;
    }
    for (const QString &item : parser.values(QStringLiteral("write"))) {
        const int eq = item.indexOf(QLatin1Char('='));
        const QString name = item.left(eq);
        const Variable *var = eq > 0 ? byName.Find(name) : nullptr;
        if (eq <= 0)
            return check.Fail(QStringLiteral("--write: \"%1\" is not name=value").arg(item));
        if (!var)
            return check.Fail(QStringLiteral("--write: no variable named \"%1\"").arg(name));
        OneShotWrite write{name, item.mid(eq + 1), {}};
        if (!EncodeWrite(*var, write.text, &write.raw, &error))
            return check.Fail(QStringLiteral("--write: %1").arg(error));
        o->writes << write;
    }
    return true;
}

// Messages quote what the user gave, and a file's text can hold anything: a
// control character is shown as its code, never sent to the terminal.
QString Printable(const QString &text) {
    QString shown;
    for (const QChar c : text)
        shown += c.category() == QChar::Other_Control
                     ? QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'))
                     : QString(c);
    return shown;
}

bool MqttPassword(const QCommandLineParser &parser, Checker &check, BrokerSettings *b,
                  QStringList *notes) {
    QString error;
    if (parser.isSet(QStringLiteral("mqtt-password-file"))) {
        QString warning;
        if (!ReadPasswordFile(parser.value(QStringLiteral("mqtt-password-file")), &b->password,
                              &warning, &error))
            return check.Fail(QStringLiteral("--mqtt-password-file: %1").arg(error));
        if (!warning.isEmpty())
            *notes << warning;
        b->passwordGiven = true;
    } else if (const char *password = std::getenv(kPasswordVariable)) {
        b->password = password;
        b->passwordGiven = true;
    }
    if (b->passwordGiven && b->user.isEmpty())
        return check.Fail(QStringLiteral("an MQTT password needs a user name (--mqtt-user)"));
    if (b->password.size() > kMqttStringBytes)
        return check.Fail(QStringLiteral("the MQTT password has %1 bytes, more than MQTT takes "
                                         "(%2)")
                              .arg(b->password.size())
                              .arg(kMqttStringBytes));
    return true;
}

// Two gateways with one client id would throw each other off the broker:
// the default tells lines apart by the whole device path (two devices named
// "pty" in two folders are two lines), and ends in its file name for people.
QString DefaultClientId(const QString &device) {
    const QFileInfo info(device);
    const QByteArray hash =
        QCryptographicHash::hash(info.absoluteFilePath().toUtf8(), QCryptographicHash::Sha256);
    return QStringLiteral("vantor-poll-%1-%2-%3")
        .arg(QSysInfo::machineHostName(), QLatin1String(hash.toHex().left(8)), info.fileName());
}

// What MQTT carries as a string: at most 65535 bytes of UTF-8, and libmosquitto
// takes no control character.
bool CheckMqttString(Checker &check, const char *option, const QString &text) {
    const int bytes = static_cast<int>(text.toUtf8().size());
    if (bytes > kMqttStringBytes)
        return check.Fail(QStringLiteral("--%1: %2 bytes is longer than MQTT takes (%3)")
                              .arg(QLatin1String(option))
                              .arg(bytes)
                              .arg(kMqttStringBytes));
    if (std::any_of(text.begin(), text.end(),
                    [](QChar c) { return c.category() == QChar::Other_Control; }))
        return check.Fail(QStringLiteral("--%1: \"%2\" holds a control character")
                              .arg(QLatin1String(option), text));
    return true;
}

bool MqttOptions(const QCommandLineParser &parser, Checker &check, Options *o) {
    MqttSettings &m = o->mqtt;
    BrokerSettings &b = m.broker;
    if (!parser.isSet(QStringLiteral("mqtt"))) {
        for (const char *name : kMqttOnly)
            if (parser.isSet(QLatin1String(name)))
                return check.Fail(QStringLiteral("--%1 needs --mqtt URL").arg(QLatin1String(name)));
        return true;
    }
    QString error;
    if (!ParseMqttUrl(parser.value(QStringLiteral("mqtt")), &m, &error))
        return check.Fail(error);
    if (!check.Int("mqtt-qos", 0, 2, &m.valueQos) ||
        !check.Double("mqtt-every", 0, 1e7, &m.everySeconds) ||
        !check.Double("mqtt-health", 0, 1e7, &m.healthSeconds))
        return false;
    b.user = parser.value(QStringLiteral("mqtt-user"));
    b.caFile = parser.value(QStringLiteral("mqtt-cafile"));
    b.certFile = parser.value(QStringLiteral("mqtt-cert"));
    b.keyFile = parser.value(QStringLiteral("mqtt-key"));
    if (!b.tls && (!b.caFile.isEmpty() || !b.certFile.isEmpty() || !b.keyFile.isEmpty()))
        return check.Fail(QStringLiteral("--mqtt-cafile, --mqtt-cert and --mqtt-key are for "
                                         "TLS: use an mqtts:// URL"));
    if (b.certFile.isEmpty() != b.keyFile.isEmpty())
        return check.Fail(QStringLiteral("--mqtt-cert and --mqtt-key go together"));
    m.json = parser.isSet(QStringLiteral("mqtt-json"));
    const QString device = QFileInfo(o->link.device).fileName();
    m.topicPrefix = parser.isSet(QStringLiteral("topic")) ? parser.value(QStringLiteral("topic"))
                                                          : QStringLiteral("vantor/") + device;
    b.clientId = parser.isSet(QStringLiteral("mqtt-client-id"))
                     ? parser.value(QStringLiteral("mqtt-client-id"))
                     : DefaultClientId(o->link.device);
    if (b.clientId.isEmpty())
        return check.Fail(QStringLiteral("--mqtt-client-id: give a non-empty id"));
    if (!CheckMqttString(check, "mqtt-client-id", b.clientId) ||
        !CheckMqttString(check, "mqtt-user", b.user))
        return false;
    m.discoveryPrefix = parser.value(QStringLiteral("ha-discovery"));
    if (parser.isSet(QStringLiteral("ha-discovery")) && m.discoveryPrefix.isEmpty())
        return check.Fail(QStringLiteral("--ha-discovery: give a non-empty prefix"));
    return MqttPassword(parser, check, &b, &o->notes);
}

bool MetricsOptions(const QCommandLineParser &parser, Checker &check, Options *o) {
    QString error;
    if (parser.isSet(QStringLiteral("metrics")) &&
        !ParseMetricsAddress(parser.value(QStringLiteral("metrics")), &o->metrics, &error))
        return check.Fail(error);
    return true;
}

// --ha-discovery and --metrics take their value only when one follows; alone
// they mean the default, which QCommandLineParser cannot say by itself.
QStringList WithOptionalValues(const QStringList &args) {
    QStringList out;
    for (int i = 0; i < args.size(); ++i) {
        const bool valueFollows = i + 1 < args.size() && !args[i + 1].startsWith(QLatin1Char('-'));
        QString arg = args[i];
        for (const OptionalValue &option : kOptionalValues) {
            const QString name = QLatin1String(option.name);
            const bool bare = arg == QLatin1String("--") + name || arg == QLatin1Char('-') + name;
            if (bare && !valueFollows)
                arg = QStringLiteral("--%1=%2").arg(name, QLatin1String(option.fallback));
        }
        out << arg;
    }
    return out;
}

// A password given as an argument is visible to every user in the process
// list; refuse it with the way that works instead of "unknown option".
bool RefusePasswordArgument(const QStringList &args, QString *error) {
    for (const QString &arg : args) {
        if (arg.startsWith(QLatin1String("--mqtt-password")) &&
            !arg.startsWith(QLatin1String("--mqtt-password-file"))) {
            *error = QStringLiteral("the MQTT password is not taken on the command line, where "
                                    "other users see it; use --mqtt-password-file FILE or the "
                                    "environment variable %1")
                         .arg(QLatin1String(kPasswordVariable));
            return false;
        }
    }
    return true;
}

bool ParseArguments(QCommandLineParser &parser, const QStringList &args, QString *error) {
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    for (const Spec &spec : kSpecs) {
        QCommandLineOption option(QString::fromLatin1(spec.name));
        if (spec.valueName)
            option.setValueName(QString::fromLatin1(spec.valueName));
        parser.addOption(option);
    }
    if (!parser.parse(WithOptionalValues(args))) {
        *error = parser.errorText();
        return false;
    }
    if (!parser.positionalArguments().isEmpty()) {
        *error =
            QStringLiteral("unexpected argument \"%1\"").arg(parser.positionalArguments().first());
        return false;
    }
    return true;
}

// The configuration file's settings go first, so that the command line's
// own options come later and win.
bool WithConfigFile(const QStringList &args, QStringList *out, QString *error) {
    *out = args;
    QCommandLineParser parser;
    if (!ParseArguments(parser, args, error))
        return false;
    const QStringList files =
        parser.values(QStringLiteral("config")) + parser.values(QStringLiteral("vars"));
    if (files.size() != 1)
        return true; // none, or an error the variables' check names
    QByteArray text;
    QString unread;
    if (!ReadVariablesFile(files.first(), &text, &unread))
        return true; // named by the variables' check
    QStringList settings;
    if (!ConfigArguments(text, files.first(), &settings, error))
        return false;
    *out = args.mid(0, 1) + settings + args.mid(1);
    return true;
}

} // namespace

ParseStatus ParseOptions(const QStringList &args, Options *options, QString *error) {
    QStringList all;
    QCommandLineParser parser;
    if (!RefusePasswordArgument(args, error) || !WithConfigFile(args, &all, error) ||
        !ParseArguments(parser, all, error)) {
        *error = Printable(*error);
        return ParseStatus::Error;
    }
    Options o;
    o.help = parser.isSet(QStringLiteral("help"));
    o.version = parser.isSet(QStringLiteral("version"));
    Checker check(parser);
    if (!o.help && !o.version &&
        (!LinkOptions(parser, check, &o) || !RunOptions(parser, check, &o) ||
         !VariableOptions(parser, check, &o) || !MqttOptions(parser, check, &o) ||
         !MetricsOptions(parser, check, &o))) {
        *error = Printable(check.error);
        return ParseStatus::Error;
    }
    *options = o;
    return ParseStatus::Ok;
}

QString HelpText() {
    return QStringLiteral(
        R"(Usage: vantor-poll --device PATH|URL (--vars FILE | --var SPEC...) [options]
       vantor-poll --config FILE [options]

Polls PLCs over a serial link through the Vantor-Core9 driver library.

Link:
  --device PATH|URL     serial device, e.g. /dev/ttyUSB0; tcp://HOST:PORT for
                        RTU frames over TCP (a serial device server);
                        modbus-tcp://HOST[:PORT] for Modbus TCP (port 502);
                        an IPv6 address in brackets (required)
  --baud RATE           1200 ... 921600 (default 19200)
  --parity P            none, even or odd (default even)
  --data-bits N         5 to 8 (default 8)
  --stop-bits N         1 or 2 (default 1)
  --timeout MS|auto     the device's response time: how long the first byte
                        of a reply may take (default 200); the rest of the
                        reply then gets its own wire time at --baud. auto:
                        200 until a station has answered 20 times, then
                        learnt from its latency, max(4 x p99, p99 + 10 ms),
                        at least 5 ms and the reply's wire time; a late
                        reply lengthens it to cover it
  --timeout-max MS      the longest a learnt time-out grows (default 1000)
  --char-margin N       characters of slack on top of that wire time
                        (default 4; raise it for a USB adapter that holds
                        bytes back, e.g. by its latency timer)
  --silence MS|auto     inter-frame silence (default auto: 3.5 characters,
                        1.75 ms above 19200 baud)
  --late-guard MS|auto  after a time-out, how long a late reply is still
                        waited for and thrown away before the next request
                        (default auto: one more reply time-out); each late
                        reply seen lengthens its station's guard to cover
                        it, up to 10 time-outs
  --link-latency MS     on a TCP link, what the network adds to --timeout
                        (default 50)
  --retries N           resends after a failed reply before giving up (default 2)
  --variant crc|sum     request frames: Modbus RTU (crc, default) or the
                        checksum-framed variant (sum)
  --station N           station of single-station mode, and of variables
                        that name none (default 1)
  --multi-station       every variable keeps its own station
  --max-units N         largest block: words, or bytes of bits (default 123;
                        at most 116 with --variant sum)

Poll plan:
  --no-split            keep a block whose replies are exception 02 or 03 as
                        it is, instead of splitting the failing variables out
  --offline-after N     give-ups in a row without an answer that demote a
                        station to offline (default 3)
  --probe-first MS      first probe of an offline station after MS, then
                        twice as long each time (default 1000)
  --probe-max MS        longest time between two probes (default 60000)

Variables:
  --vars FILE           JSON file: {"variables": [{"name": "speed", "station": 1,
                        "area": 3, "address": "200", "count": 1,
                        "type": "float32", "order": "high-first",
                        "period_ms": 5000}, ...]} (period_ms: read once per
                        period instead of in every cycle); an element
                        {"device": "meter3", "template": "meter.json",
                        "station": 3} makes a device template's variables,
                        meter3/NAME (looked for beside FILE, then in
                        /usr/share/vantor-poll/templates)
  --var SPEC            one variable with the same keys, repeatable:
                        name=speed,area=3,address=200,type=float32
                        Areas 0-2 hold bits (address "byte.bit", type bool);
                        area 3 holds words (address an even byte offset; type
                        int16, uint16, int32, uint32, float32, int64, uint64,
                        float64, or string of count registers; order ABCD,
                        CDAB, BADC or DCBA, byte_order swapped for a string).
                        bit N or bits SHIFT:WIDTH take part of a register
                        (written only with writable_bit true); scale, offset
                        and precision make engineering values; unit,
                        device_class and state_class are for Home Assistant.
                        "writable": false refuses writes from the broker.
                        A file's "setup": [{"holding_register": 100,
                        "value": 3, "name": "mode"}, ...] (or "coil") is
                        written to each station, in order, when it comes
                        online, before any of its variables is read.
  --config FILE         the variables file with the line's and the broker's
                        settings too: {"line": {"device": "/dev/ttyUSB0",
                        "baud": 19200, ...}, "mqtt": {"url": ..., "topic": ...},
                        "variables": [...]}; keys are the option names
                        (mqtt: url, user, password-file, cafile, cert, key,
                        topic, client-id, qos, every, json, health,
                        ha-discovery); options given as well override them
  --read NAME           read the variable once and print it (repeatable)
  --write NAME=VALUE    write the variable once, in engineering units
                        (repeatable; comma-separated values for a count above
                        1; 0x... gives raw bits; a string's whole text)

Run:
  --cycles N            stop after N poll cycles
  --duration S          stop after S seconds
  --interval MS         least time from one cycle's start to the next
  --once                poll one cycle and print plain lines
  --exit-on-link-loss   end the run with exit code 3 when the link is lost
                        (the device hung up or failed, the connection closed,
                        timed out or was refused), as --once, --read and
                        --write do; without it every station goes offline
                        ("link lost") and the link is opened again after
                        1 s, then twice as long each time up to 30 s
  --commands            read commands from standard input while polling:
                        "write NAME=VALUE", "read NAME", "status"; one answer
                        line each ("ok ..." or "failed: REASON"), JSON with
                        --json; the run ends when input ends and every
                        command is answered (or at --cycles/--duration)
  --json                one JSON object per cycle on stdout
  --trace               every frame sent and received, in hex with time
                        stamps, and the line's guards, watches, learnt
                        guards and thrown-away bytes with their reasons, on
                        stderr
  --library PATH        driver library to load (default: the one installed
                        with this program, else libvantorcore9.so.1)
  --help, --version

MQTT gateway:
  --mqtt URL            publish to the broker at mqtt://HOST[:PORT] (default
                        port 1883) or mqtts://HOST[:PORT] (TLS, 8883)
  --mqtt-user NAME      user name; the password comes from
  --mqtt-password-file FILE  (its first line) or VANTOR_MQTT_PASSWORD,
                        never from the command line
  --mqtt-cafile FILE    authority that signed the broker's certificate
                        (default: the system's)
  --mqtt-cert FILE, --mqtt-key FILE  client certificate and key for TLS
  --topic PREFIX        topic prefix (default vantor/<device name>)
  --mqtt-client-id ID   (default vantor-poll-<host>-<hash of the device
                        path>-<device name>)
  --mqtt-qos N          QoS of the values, 0 to 2 (default 0); statuses,
                        write results and writes use 1
  --mqtt-every S        publish unchanged values again every S seconds
                        (default 0: on change only)
  --mqtt-json           values as {"value": ..., "status": ..., "ts": ...}
  --mqtt-health S       station health every S seconds (default 10, 0 off)
  --ha-discovery [PREFIX]  Home Assistant discovery configs under PREFIX
                        (default homeassistant)

Metrics:
  --metrics [ADDR:PORT] serve GET /metrics in the OpenMetrics text format at
                        ADDR:PORT (a numeric address, [ADDR] for IPv6; alone:
                        127.0.0.1:9464, this host only; port 0 takes any free
                        port and names it on stderr)

With --read or --write and none of --cycles, --duration, --commands or --mqtt,
the one-shot requests are made and the program exits. Ctrl-C (SIGINT) or SIGTERM
stops a run within 100 ms, also in the middle of a wait for a reply, with a
summary.

Exit codes: 0 done; 1 no station answered; 2 bad command line or variables;
3 device error (also a lost link with --exit-on-link-loss, --once, --read or
--write); 4 driver library error; 5 a one-shot read or write failed;
6 standard output could not be written; 7 the MQTT broker refused the
login, the TLS files are not usable, or another gateway's prefix is above or
below ours; 8 the metrics address cannot be listened on.
)");
}

} // namespace vantor::poll
