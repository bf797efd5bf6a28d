#include "config/variables.h"

#include "config/json_keys.h"
#include "config/text_file.h"
#include "modbus_rtu.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>

#include <algorithm>
#include <iterator>

namespace vantor::poll {
namespace {

// Bit numbers and word numbers the driver's local image holds.
constexpr int kBitLimit = 8193 * 8;
constexpr int kWordLimit = 65536;

struct TypeEntry {
    ValueType type;
    const char *name;
};
const TypeEntry kTypes[] = {
    {ValueType::Bool, "bool"},   {ValueType::Int16, "int16"},   {ValueType::UInt16, "uint16"},
    {ValueType::Int32, "int32"}, {ValueType::UInt32, "uint32"}, {ValueType::Float32, "float32"},
};

const char *const kKeys[] = {
    "name", "station",        "area",      "address",        "count",
    "type", "order",          "period_ms", "input_register", "holding_register",
    "coil", "discrete_input", "writable"};

// How the PLC lays our areas on its Modbus tables: the Modbus address of unit
// 0 of an area, read and written; an address is cut to 16 bits, so the units
// below each offset are the area's last ones. `tag` is the short name the
// output shows.
struct ModbusTable {
    const char *tag;
};
constexpr ModbusTable kInputRegisters{"ir"};
constexpr ModbusTable kHoldingRegisters{"hr"};
constexpr ModbusTable kCoils{"co"};
constexpr ModbusTable kDiscreteInputs{"di"};

struct ModbusPlace {
    const ModbusTable *table; // nullptr: no such request
    int offset;
};

ModbusPlace ReadPlace(int area) {
    namespace map = rtu::address_map;
    switch (area) {
    case 0:
        return {&kDiscreteInputs, map::kArea0Inputs};
    case 1:
        return {&kCoils, map::kArea1Coils};
    case 2:
        return {&kDiscreteInputs, map::kArea2Inputs};
    default:
        return {&kInputRegisters, map::kWordInputs};
    }
}

ModbusPlace WritePlace(int area) {
    namespace map = rtu::address_map;
    switch (area) {
    case 0:
        return {nullptr, 0};
    case 1:
        return {&kCoils, map::kArea1Coils};
    case 2:
        return {&kCoils, map::kArea2Coils};
    default:
        return {&kHoldingRegisters, map::kWordHolding};
    }
}

constexpr int kModbusAddresses = 65536;

// Far more than any plant's variables take, and little enough to hold.
constexpr qint64 kMaxVariablesFileBytes = 64 * 1024 * 1024;

// The variables file's keys in the device's own numbering: the area whose
// read (or, for holding registers, write) goes to that table.
struct DeviceKey {
    const char *key;
    int area;
    bool byWrite;
};
const DeviceKey kDeviceKeys[] = {
    {"input_register", 3, false},
    {"holding_register", 3, true},
    {"coil", 1, false},
    {"discrete_input", 0, false},
};

QString TypeList() {
    QStringList names;
    for (const TypeEntry &entry : kTypes)
        names << QString::fromLatin1(entry.name);
    return names.join(QStringLiteral(", "));
}

// Line and column of a byte offset, both counted from 1.
QString LineColumn(const QByteArray &text, int offset) {
    int line = 1;
    int column = 1;
    for (int i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return QStringLiteral("line %1, column %2").arg(line).arg(column);
}

bool IntegerField(const QJsonObject &object, const char *key, int low, int high, int *out,
                  QString *error) {
    const QJsonValue value = object.value(QLatin1String(key));
    const double number = value.toDouble();
    if (!value.isDouble() || number != static_cast<double>(static_cast<long long>(number))) {
        *error = QStringLiteral("key \"%1\" must be a whole number").arg(QLatin1String(key));
        return false;
    }
    if (number < low || number > high) {
        *error = QStringLiteral("key \"%1\" must be between %2 and %3, not %4")
                     .arg(QLatin1String(key))
                     .arg(low)
                     .arg(high)
                     .arg(number);
        return false;
    }
    *out = static_cast<int>(number);
    return true;
}

bool StringField(const QJsonObject &object, const char *key, QString *out, QString *error) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isString()) {
        *error = QStringLiteral("key \"%1\" must be a text in quotes").arg(QLatin1String(key));
        return false;
    }
    *out = value.toString();
    return true;
}

// The address texts this tool accepts: "byte.bit" with a bit of 0 to 7 for
// the bit areas, an even byte offset for the word area. The driver reads
// looser texts (it takes "abc" as 0 and 201 as 200), which would poll a
// place the user did not mean.
bool CheckAddress(Variable &var, QString *error) {
    static const QRegularExpression bitText(QStringLiteral("^\\d{1,5}\\.[0-7]$"));
    static const QRegularExpression wordText(QStringLiteral("^\\d{1,6}$"));
    if (var.IsBitArea()) {
        if (!bitText.match(var.addressText).hasMatch()) {
            *error = QStringLiteral("key \"address\": \"%1\" is not a bit address of the form "
                                    "byte.bit (bit 0 to 7), e.g. \"3.6\"")
                         .arg(var.addressText);
            return false;
        }
    } else {
        if (!wordText.match(var.addressText).hasMatch()) {
            *error = QStringLiteral("key \"address\": \"%1\" is not a word address (an even "
                                    "byte offset such as \"200\" for word 100)")
                         .arg(var.addressText);
            return false;
        }
        if (var.addressText.toInt() % 2 != 0) {
            *error = QStringLiteral("key \"address\": \"%1\" is odd; word addresses are even "
                                    "byte offsets (\"%2\" is word %3)")
                         .arg(var.addressText)
                         .arg(var.addressText.toInt() - 1)
                         .arg(var.addressText.toInt() / 2);
            return false;
        }
    }
    const int limit = var.IsBitArea() ? kBitLimit : kWordLimit;
    if (static_cast<long long>(var.FirstUnit()) + var.Units() > limit) {
        *error = QStringLiteral("key \"address\": \"%1\" with %2 %3 runs past the end of area "
                                "%4")
                     .arg(var.addressText)
                     .arg(var.Units())
                     .arg(var.IsBitArea() ? QStringLiteral("bits") : QStringLiteral("words"))
                     .arg(var.area);
        return false;
    }
    return true;
}

bool TypeAndOrder(const QJsonObject &object, Variable &var, QString *error) {
    var.type = var.IsBitArea() ? ValueType::Bool : ValueType::UInt16;
    if (object.contains(QLatin1String("type"))) {
        QString name;
        if (!StringField(object, "type", &name, error))
            return false;
        bool known = false;
        for (const TypeEntry &entry : kTypes) {
            if (name == QLatin1String(entry.name)) {
                var.type = entry.type;
                known = true;
            }
        }
        if (!known) {
            *error = QStringLiteral("key \"type\": unknown type \"%1\" (known: %2)")
                         .arg(name, TypeList());
            return false;
        }
        if (var.IsBitArea() != (var.type == ValueType::Bool)) {
            *error = var.IsBitArea()
                         ? QStringLiteral("key \"type\": area %1 holds bits, so its type is bool")
                               .arg(var.area)
                         : QStringLiteral("key \"type\": area 3 holds words, so bool does not "
                                          "fit; use int16, uint16, int32, uint32 or float32");
            return false;
        }
    }
    if (object.contains(QLatin1String("order"))) {
        QString name;
        if (!StringField(object, "order", &name, error))
            return false;
        if (name == QLatin1String("high-first"))
            var.order = WordOrder::HighFirst;
        else if (name == QLatin1String("low-first"))
            var.order = WordOrder::LowFirst;
        else {
            *error = QStringLiteral("key \"order\": unknown word order \"%1\" (use \"high-first\" "
                                    "or \"low-first\")")
                         .arg(name);
            return false;
        }
    }
    return true;
}

bool HasControlCharacter(const QString &text) {
    return std::any_of(text.begin(), text.end(),
                       [](QChar c) { return c.category() == QChar::Other_Control; });
}

QString AddressText(int area, int unit) {
    return area == 3 ? QString::number(2 * unit)
                     : QStringLiteral("%1.%2").arg(unit / 8).arg(unit % 8);
}

// The one device key the variable gives instead of "area" and "address", or
// nullptr; false when it gives more than one way.
bool FindDeviceKey(const QJsonObject &object, const DeviceKey **found, QString *error) {
    *found = nullptr;
    for (const DeviceKey &key : kDeviceKeys) {
        if (!object.contains(QLatin1String(key.key)))
            continue;
        if (*found || object.contains(QLatin1String("area")) ||
            object.contains(QLatin1String("address"))) {
            *error = QStringLiteral("give either \"area\" and \"address\" or one of "
                                    "\"input_register\", \"holding_register\", \"coil\" and "
                                    "\"discrete_input\"");
            return false;
        }
        *found = &key;
    }
    return true;
}

// A number of the device's table, turned into the area and address text of
// the unit whose requests go there. The variable's units must be neighbours
// both in the table and in the area; and a bit is read with the whole byte
// around it, which must not run past the table's last address.
bool TranslateDeviceKey(const QJsonObject &object, const DeviceKey &key, Variable &var,
                        QString *error) {
    int number = 0;
    if (!IntegerField(object, key.key, 0, kModbusAddresses - 1, &number, error))
        return false;
    var.area = key.area;
    const ModbusPlace place = key.byWrite ? WritePlace(key.area) : ReadPlace(key.area);
    const int unit = (number - place.offset + kModbusAddresses) % kModbusAddresses;
    var.addressText = AddressText(var.area, unit);
    const int lastNumber = number + var.Units() - 1;
    const int areaEnd = var.IsBitArea() ? kBitLimit : kWordLimit;
    if (lastNumber >= kModbusAddresses || unit + var.Units() > areaEnd) {
        *error = QStringLiteral("key \"%1\": %2 to %3 are not neighbours in area %4; split the "
                                "variable where the numbers wrap")
                     .arg(QLatin1String(key.key))
                     .arg(number)
                     .arg(lastNumber % kModbusAddresses)
                     .arg(var.area);
        return false;
    }
    if (var.IsBitArea()) {
        const int firstByteNumber = number - unit % 8;
        const int lastByteNumber = firstByteNumber + (unit % 8 + var.Units() + 7) / 8 * 8 - 1;
        if (firstByteNumber < 0 || lastByteNumber >= kModbusAddresses) {
            *error = QStringLiteral("key \"%1\": %2 cannot be read: bits are read in whole "
                                    "bytes, and the byte that holds it runs past %1 65535")
                         .arg(QLatin1String(key.key))
                         .arg(firstByteNumber < 0 ? number : lastNumber);
            return false;
        }
    }
    return true;
}

bool VariableFromObject(const QJsonObject &object, Variable *out, QString *error) {
    for (auto it = object.begin(); it != object.end(); ++it) {
        bool known = false;
        for (const char *key : kKeys)
            known = known || it.key() == QLatin1String(key);
        if (!known) {
            *error = QStringLiteral("unknown key \"%1\"").arg(it.key());
            return false;
        }
    }
    const DeviceKey *deviceKey = nullptr;
    if (!FindDeviceKey(object, &deviceKey, error))
        return false;
    const QList<const char *> required =
        deviceKey ? QList<const char *>{"name"} : QList<const char *>{"name", "area", "address"};
    for (const char *key : required) {
        if (!object.contains(QLatin1String(key))) {
            *error = QStringLiteral("key \"%1\" is missing").arg(QLatin1String(key));
            return false;
        }
    }
    Variable var;
    if (!StringField(object, "name", &var.name, error))
        return false;
    if (var.name.trimmed().isEmpty() || var.name.contains(QLatin1Char('='))) {
        *error = QStringLiteral("key \"name\" must be a non-empty text without \"=\"");
        return false;
    }
    // Names are printed as they stand: a control character would reach the
    // terminal as an escape sequence.
    if (HasControlCharacter(var.name)) {
        *error = QStringLiteral("key \"name\" holds a control character");
        return false;
    }
    if (deviceKey)
        var.area = deviceKey->area;
    else if (!IntegerField(object, "area", 0, 3, &var.area, error))
        return false;
    if (object.contains(QLatin1String("station"))) {
        // Station 0 is the broadcast address: nothing answers a read there.
        if (!IntegerField(object, "station", 1, 247, &var.station, error))
            return false;
        var.stationGiven = true;
    }
    if (object.contains(QLatin1String("count")) &&
        !IntegerField(object, "count", 1, kBitLimit, &var.count, error))
        return false;
    if (object.contains(QLatin1String("period_ms")) &&
        !IntegerField(object, "period_ms", 1, 86400000, &var.periodMs, error))
        return false;
    if (object.contains(QLatin1String("writable"))) {
        if (!object.value(QLatin1String("writable")).isBool()) {
            *error = QStringLiteral("key \"writable\" must be true or false");
            return false;
        }
        var.writable = object.value(QLatin1String("writable")).toBool();
    }
    if (!TypeAndOrder(object, var, error))
        return false;
    if (deviceKey
            ? !TranslateDeviceKey(object, *deviceKey, var, error)
            : !StringField(object, "address", &var.addressText, error) || !CheckAddress(var, error))
        return false;
    *out = var;
    return true;
}

} // namespace

int Variable::Units() const { return IsBitArea() ? count : count * WordsPerValue(type); }

int Variable::FirstUnit() const {
    if (!IsBitArea())
        return addressText.toInt() / 2;
    const QStringList parts = addressText.split(QLatin1Char('.'));
    return parts.value(0).toInt() * 8 + parts.value(1).toInt();
}

namespace {

QString ModbusRange(const Variable &var, ModbusPlace place) {
    if (!place.table)
        return QStringLiteral("-");
    const int first = (var.FirstUnit() + place.offset) % kModbusAddresses;
    const int last = (var.FirstUnit() + var.Units() - 1 + place.offset) % kModbusAddresses;
    const QString tag = QLatin1String(place.table->tag);
    return first == last ? QStringLiteral("%1:%2").arg(tag).arg(first)
                         : QStringLiteral("%1:%2-%3").arg(tag).arg(first).arg(last);
}

} // namespace

QString ModbusReadRange(const Variable &var) { return ModbusRange(var, ReadPlace(var.area)); }
QString ModbusWriteRange(const Variable &var) { return ModbusRange(var, WritePlace(var.area)); }

int WordsPerValue(ValueType type) {
    switch (type) {
    case ValueType::Int32:
    case ValueType::UInt32:
    case ValueType::Float32:
        return 2;
    default:
        return 1;
    }
}

QString TypeName(ValueType type) {
    for (const TypeEntry &entry : kTypes)
        if (entry.type == type)
            return QString::fromLatin1(entry.name);
    return QString();
}

QString OrderName(WordOrder order) {
    return order == WordOrder::HighFirst ? QStringLiteral("high-first")
                                         : QStringLiteral("low-first");
}

bool ParseVariablesJson(const QByteArray &text, const QString &origin, QList<Variable> *out,
                        QString *error) {
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(text, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        *error = QStringLiteral("%1: %2: %3")
                     .arg(origin, LineColumn(text, parseError.offset), parseError.errorString());
        return false;
    }
    QString duplicate;
    int at = 0;
    if (FindDuplicateKey(text, &duplicate, &at)) {
        *error = QStringLiteral("%1: %2: key \"%3\" given twice")
                     .arg(origin, LineColumn(text, at), duplicate);
        return false;
    }
    if (!doc.isObject() || !doc.object().value(QLatin1String("variables")).isArray()) {
        *error = QStringLiteral("%1: expected an object with a \"variables\" array").arg(origin);
        return false;
    }
    const QJsonObject top = doc.object();
    for (auto it = top.begin(); it != top.end(); ++it) {
        if (it.key() != QLatin1String("variables") && it.key() != QLatin1String("line") &&
            it.key() != QLatin1String("mqtt")) {
            *error = QStringLiteral("%1: unknown key \"%2\"").arg(origin, it.key());
            return false;
        }
    }
    const QJsonArray array = top.value(QLatin1String("variables")).toArray();
    QList<Variable> vars;
    for (int i = 0; i < array.size(); ++i) {
        const QString where = QStringLiteral("%1: variables[%2]").arg(origin).arg(i);
        if (!array[i].isObject()) {
            *error = QStringLiteral("%1: expected an object").arg(where);
            return false;
        }
        const QJsonObject object = array[i].toObject();
        const QString name = object.value(QLatin1String("name")).toString();
        Variable var;
        QString problem;
        if (!VariableFromObject(object, &var, &problem)) {
            *error = name.isEmpty() || HasControlCharacter(name)
                         ? QStringLiteral("%1: %2").arg(where, problem)
                         : QStringLiteral("%1 (\"%2\"): %3").arg(where, name, problem);
            return false;
        }
        vars << var;
    }
    *out = vars;
    return true;
}

bool ReadVariablesFile(const QString &path, QByteArray *text, QString *error) {
    return ReadRegularFile(path, QStringLiteral("variables file"), kMaxVariablesFileBytes, text,
                           error);
}

bool LoadVariablesFile(const QString &path, QList<Variable> *out, QString *error) {
    QByteArray text;
    return ReadVariablesFile(path, &text, error) && ParseVariablesJson(text, path, out, error);
}

bool ParseVariableOption(const QString &spec, Variable *out, QString *error) {
    QJsonObject object;
    const QString where = QStringLiteral("--var \"%1\"").arg(spec);
    for (const QString &pair : spec.split(QLatin1Char(','))) {
        const int eq = pair.indexOf(QLatin1Char('='));
        const QString key = pair.left(eq).trimmed();
        const QString value = pair.mid(eq + 1).trimmed();
        if (eq < 1) {
            *error = QStringLiteral("%1: \"%2\" is not key=value").arg(where, pair);
            return false;
        }
        if (object.contains(key)) {
            *error = QStringLiteral("%1: key \"%2\" given twice").arg(where, key);
            return false;
        }
        bool isNumber = false;
        const int number = value.toInt(&isNumber);
        const bool numeric = key == QLatin1String("station") || key == QLatin1String("area") ||
                             key == QLatin1String("count") || key == QLatin1String("period_ms") ||
                             std::any_of(std::begin(kDeviceKeys), std::end(kDeviceKeys),
                                         [&key](const DeviceKey &device) {
                                             return key == QLatin1String(device.key);
                                         });
        if (numeric && !isNumber) {
            *error = QStringLiteral("%1: key \"%2\" must be a whole number").arg(where, key);
            return false;
        }
        const bool flag = key == QLatin1String("writable") &&
                          (value == QLatin1String("true") || value == QLatin1String("false"));
        object.insert(key, numeric ? QJsonValue(number)
                           : flag  ? QJsonValue(value == QLatin1String("true"))
                                   : QJsonValue(value));
    }
    QString problem;
    if (!VariableFromObject(object, out, &problem)) {
        *error = QStringLiteral("%1: %2").arg(where, problem);
        return false;
    }
    return true;
}

bool CheckVariableSet(const QList<Variable> &vars, QString *error) {
    QSet<QString> names;
    for (const Variable &var : vars) {
        if (names.contains(var.name)) {
            *error = QStringLiteral("variable \"%1\" is defined twice").arg(var.name);
            return false;
        }
        names.insert(var.name);
    }
    return true;
}

VariablesByName::VariablesByName(const QList<Variable> &vars) {
    for (const Variable &var : vars)
        byName_.insert(var.name, &var);
}

} // namespace vantor::poll
