#include "config/setup_writes.h"

#include "config/json_keys.h"

#include "config/typed_view.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

namespace vantor::poll {
namespace {

// A set-up write is a value for a register or a coil of the device's own
// tables; the type and order say how a value of more than a register lies.
const char *const kSetupKeys[] = {"name", "station", "holding_register", "coil", "value",
                                  "type", "order"};

bool Known(const QString &key) {
    for (const char *known : kSetupKeys)
        if (key == QLatin1String(known))
            return true;
    return false;
}

// The value as --write would take it: a number, or true and false for a coil.
bool ValueText(const QJsonValue &value, QString *text, QString *error) {
    if (value.isBool()) {
        *text = value.toBool() ? QStringLiteral("1") : QStringLiteral("0");
        return true;
    }
    if (value.isDouble()) {
        *text = QString::number(value.toDouble(), 'g', 17);
        return true;
    }
    *error = QStringLiteral("key \"value\" must be a number, or true or false for a coil");
    return false;
}

bool SetupFromObject(const QJsonObject &object, SetupWrite *out, QString *error) {
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!Known(it.key())) {
            *error = QStringLiteral("unknown key \"%1\" (a set-up write takes \"holding_register\" "
                                    "or \"coil\", \"value\", and \"name\", \"station\", \"type\", "
                                    "\"order\")")
                         .arg(it.key());
            return false;
        }
    }
    const bool coil = object.contains(QLatin1String("coil"));
    if (coil == object.contains(QLatin1String("holding_register"))) {
        *error = QStringLiteral("give one of \"holding_register\" and \"coil\"");
        return false;
    }
    if (!object.contains(QLatin1String("value"))) {
        *error = QStringLiteral("key \"value\" is missing");
        return false;
    }
    SetupWrite write;
    if (!ValueText(object.value(QLatin1String("value")), &write.text, error))
        return false;
    QJsonObject target = object;
    target.remove(QStringLiteral("value"));
    const QString table = coil ? QStringLiteral("coil") : QStringLiteral("holding_register");
    if (!target.contains(QLatin1String("name")))
        target.insert(QStringLiteral("name"),
                      QStringLiteral("%1 %2").arg(table).arg(target.value(table).toDouble()));
    if (!ParseVariableObject(target, &write.target, error))
        return false;
    write.target.writeOnly = true;
    QString reason;
    if (!EncodeWrite(write.target, write.text, &write.raw, &reason)) {
        *error = QStringLiteral("key \"value\": %1").arg(reason);
        return false;
    }
    *out = write;
    return true;
}

} // namespace

bool ParseSetupList(const QJsonValue &list, const QString &where, QList<SetupWrite> *out,
                    QString *error) {
    if (!list.isArray()) {
        *error = QStringLiteral("%1: expected a list of writes").arg(where);
        return false;
    }
    const QJsonArray array = list.toArray();
    QList<SetupWrite> writes;
    for (int i = 0; i < array.size(); ++i) {
        const QString entry = QStringLiteral("%1[%2]").arg(where).arg(i);
        SetupWrite write;
        QString problem;
        if (!array[i].isObject()) {
            *error = QStringLiteral("%1: expected an object").arg(entry);
            return false;
        }
        if (!SetupFromObject(array[i].toObject(), &write, &problem)) {
            *error = QStringLiteral("%1: %2").arg(entry, problem);
            return false;
        }
        writes << write;
    }
    *out = writes;
    return true;
}

bool ParseSetupJson(const QByteArray &text, const QString &origin, QList<SetupWrite> *out,
                    QString *error) {
    // The variables' reader reports a malformed file with its position, and
    // a key given twice.
    const QJsonValue list = JsonWithoutDuplicates(text).object().value(QLatin1String("setup"));
    if (list.isUndefined()) {
        out->clear();
        return true;
    }
    return ParseSetupList(list, QStringLiteral("%1: setup").arg(origin), out, error);
}

} // namespace vantor::poll
