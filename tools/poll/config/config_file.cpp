#include "config/config_file.h"

#include "config/json_keys.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

namespace vantor::poll {
namespace {

struct Key {
    const char *key;
    const char *option;
    bool flag;
};

const Key kLineKeys[] = {
    {"device", "device", false},
    {"baud", "baud", false},
    {"parity", "parity", false},
    {"data-bits", "data-bits", false},
    {"stop-bits", "stop-bits", false},
    {"timeout", "timeout", false},
    {"timeout-max", "timeout-max", false},
    {"silence", "silence", false},
    {"late-guard", "late-guard", false},
    {"retries", "retries", false},
    {"variant", "variant", false},
    {"station", "station", false},
    {"multi-station", "multi-station", true},
    {"max-units", "max-units", false},
    {"interval", "interval", false},
    {"no-split", "no-split", true},
    {"offline-after", "offline-after", false},
    {"probe-first", "probe-first", false},
    {"probe-max", "probe-max", false},
    {"link-latency", "link-latency", false},
};

const Key kMqttKeys[] = {
    {"url", "mqtt", false},
    {"user", "mqtt-user", false},
    {"password-file", "mqtt-password-file", false},
    {"cafile", "mqtt-cafile", false},
    {"cert", "mqtt-cert", false},
    {"key", "mqtt-key", false},
    {"topic", "topic", false},
    {"client-id", "mqtt-client-id", false},
    {"qos", "mqtt-qos", false},
    {"every", "mqtt-every", false},
    {"json", "mqtt-json", true},
    {"health", "mqtt-health", false},
    {"ha-discovery", "ha-discovery", false},
};

// A text of the file ("\u0000" in JSON) goes on as an option's value, and a
// NUL would end it where the system reads it: "/dev/ttyUSB0\u0000x" would
// open /dev/ttyUSB0. Such a text is refused.
bool WholeText(const QString &text, const QString &where, QString *error) {
    if (!text.contains(QChar(0)))
        return true;
    *error = QStringLiteral("%1 holds a NUL character").arg(where);
    return false;
}

template <std::size_t N>
bool Section(const QJsonObject &top, const char *name, const Key (&keys)[N], QStringList *out,
             QString *error) {
    const QJsonValue section = top.value(QLatin1String(name));
    if (section.isUndefined())
        return true;
    if (!section.isObject()) {
        *error = QStringLiteral("\"%1\" must be an object").arg(QLatin1String(name));
        return false;
    }
    const QJsonObject object = section.toObject();
    for (auto it = object.begin(); it != object.end(); ++it) {
        const QString where =
            QStringLiteral("\"%1\": key \"%2\"").arg(QLatin1String(name), it.key());
        if (QLatin1String(name) == QLatin1String("mqtt") && it.key() == QLatin1String("password")) {
            *error = QStringLiteral("%1: the password stays out of the configuration file; name "
                                    "a file that holds it with \"password-file\"")
                         .arg(where);
            return false;
        }
        const Key *key = nullptr;
        for (const Key &k : keys)
            if (it.key() == QLatin1String(k.key))
                key = &k;
        if (!key) {
            *error =
                QStringLiteral("\"%1\": unknown key \"%2\"").arg(QLatin1String(name), it.key());
            return false;
        }
        const QString option = QStringLiteral("--") + QLatin1String(key->option);
        const QJsonValue value = it.value();
        // "ha-discovery": true stands for the default prefix.
        if (key->flag ||
            (value.isBool() && QLatin1String(key->key) == QLatin1String("ha-discovery"))) {
            if (!value.isBool()) {
                *error = QStringLiteral("%1 must be true or false").arg(where);
                return false;
            }
            if (value.toBool())
                *out << option;
        } else if (value.isString()) {
            if (!WholeText(value.toString(), where, error))
                return false;
            *out << option << value.toString();
        } else if (value.isDouble()) {
            *out << option << QString::number(value.toDouble(), 'g', 15);
        } else {
            *error = QStringLiteral("%1 must be a text or a number").arg(where);
            return false;
        }
    }
    return true;
}

// "metrics": "ADDR:PORT", or true for the default address.
bool MetricsKey(const QJsonObject &top, QStringList *out, QString *error) {
    const QJsonValue value = top.value(QLatin1String("metrics"));
    if (value.isString()) {
        if (!WholeText(value.toString(), QStringLiteral("\"metrics\""), error))
            return false;
        *out << QStringLiteral("--metrics=") + value.toString();
    } else if (value.isBool() && value.toBool())
        *out << QStringLiteral("--metrics");
    else if (!value.isUndefined() && !value.isBool()) {
        *error = QStringLiteral("\"metrics\" must be \"ADDR:PORT\" or true");
        return false;
    }
    return true;
}

} // namespace

bool ConfigArguments(const QByteArray &text, const QString &origin, QStringList *arguments,
                     QString *error) {
    // The variables' reader reports a malformed file with its position, and
    // a key given twice.
    const QJsonObject top = JsonWithoutDuplicates(text).object();
    QStringList out;
    QString problem;
    if (!Section(top, "line", kLineKeys, &out, &problem) ||
        !Section(top, "mqtt", kMqttKeys, &out, &problem) || !MetricsKey(top, &out, &problem)) {
        *error = QStringLiteral("%1: %2").arg(origin, problem);
        return false;
    }
    *arguments = out;
    return true;
}

} // namespace vantor::poll
