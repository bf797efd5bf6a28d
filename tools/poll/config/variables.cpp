#include "config/variables.h"

#include "config/json_keys.h"
#include "config/text_file.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <optional>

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
    {ValueType::Bool, "bool"},     {ValueType::Int16, "int16"},   {ValueType::UInt16, "uint16"},
    {ValueType::Int32, "int32"},   {ValueType::UInt32, "uint32"}, {ValueType::Float32, "float32"},
    {ValueType::Int64, "int64"},   {ValueType::UInt64, "uint64"}, {ValueType::Float64, "float64"},
    {ValueType::String, "string"},
};

struct OrderEntry {
    ByteOrder order;
    const char *name;
};
// The two old names are ABCD and CDAB.
const OrderEntry kOrders[] = {
    {ByteOrder::ABCD, "ABCD"}, {ByteOrder::CDAB, "CDAB"},       {ByteOrder::BADC, "BADC"},
    {ByteOrder::DCBA, "DCBA"}, {ByteOrder::ABCD, "high-first"}, {ByteOrder::CDAB, "low-first"},
};

const char *const kKeys[] = {
    "name",      "station",   "area",           "address",          "count",     "type",
    "order",     "period_ms", "input_register", "holding_register", "coil",      "discrete_input",
    "writable",  "bit",       "bits",           "writable_bit",     "scale",     "offset",
    "precision", "unit",      "device_class",   "state_class",      "byte_order"};

// The keys of a --var whose values are numbers or flags, not texts.
const char *const kWholeNumberKeys[] = {"station",   "area", "count",
                                        "period_ms", "bit",  "precision"};
const char *const kRealKeys[] = {"scale", "offset"};
const char *const kFlagKeys[] = {"writable", "writable_bit"};

constexpr int kTableNumbers = 65536;

// Far more than any plant's variables take, and little enough to hold.
constexpr qint64 kMaxVariablesFileBytes = 64 * 1024 * 1024;

// The variables file's keys in the device's own numbering: the table, the
// area whose requests carry its variables, and its names for messages.
struct TableEntry {
    const char *key;
    ModbusTable table;
    int area;
    const char *units;   // what it holds, e.g. "holding registers"
    const char *oneUnit; // e.g. "a holding register"
};
const TableEntry kTables[] = {
    {"holding_register", ModbusTable::HoldingRegisters, 3, "holding registers",
     "a holding register"},
    {"input_register", ModbusTable::InputRegisters, 3, "input registers", "an input register"},
    {"coil", ModbusTable::Coils, 1, "coils", "a coil"},
    {"discrete_input", ModbusTable::DiscreteInputs, 0, "discrete inputs", "a discrete input"},
};

const TableEntry *EntryOf(ModbusTable table) {
    for (const TableEntry &entry : kTables)
        if (entry.table == table)
            return &entry;
    return nullptr;
}

// "area 1 holds" or "coils hold", for the type's messages.
QString Holder(const Variable &var) {
    const TableEntry *entry = EntryOf(var.table);
    return entry ? QStringLiteral("%1 hold").arg(QLatin1String(entry->units))
                 : QStringLiteral("area %1 holds").arg(var.area);
}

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
    // Whole without a conversion: one of a number beyond long long's range,
    // such as 1e68, is undefined.
    if (!value.isDouble() || !std::isfinite(number) || std::trunc(number) != number) {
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
            *error =
                var.IsBitArea()
                    ? QStringLiteral("key \"type\": %1 bits, so its type is bool").arg(Holder(var))
                    : QStringLiteral("key \"type\": %1 words, so bool does not fit; use a "
                                     "word type, or \"bit\" for one bit of a register")
                          .arg(Holder(var));
            return false;
        }
    }
    if (object.contains(QLatin1String("order"))) {
        QString name;
        if (!StringField(object, "order", &name, error))
            return false;
        if (var.type == ValueType::String) {
            *error = QStringLiteral("key \"order\": a string's bytes are given by "
                                    "\"byte_order\"");
            return false;
        }
        const auto known =
            std::find_if(std::begin(kOrders), std::end(kOrders), [&name](const OrderEntry &entry) {
                return name == QLatin1String(entry.name);
            });
        if (known == std::end(kOrders)) {
            *error = QStringLiteral("key \"order\": unknown byte order \"%1\" (use \"ABCD\", "
                                    "\"CDAB\", \"BADC\" or \"DCBA\")")
                         .arg(name);
            return false;
        }
        var.order = known->order;
    }
    return true;
}

bool HasControlCharacter(const QString &text) {
    return std::any_of(text.begin(), text.end(),
                       [](QChar c) { return c.category() == QChar::Other_Control; });
}

bool Has(const QJsonObject &object, const char *key) { return object.contains(QLatin1String(key)); }

bool NumberField(const QJsonObject &object, const char *key, double *out, QString *error) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isDouble() || !std::isfinite(value.toDouble())) {
        *error = QStringLiteral("key \"%1\" must be a number").arg(QLatin1String(key));
        return false;
    }
    *out = value.toDouble();
    return true;
}

bool FlagField(const QJsonObject &object, const char *key, bool *out, QString *error) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isBool()) {
        *error = QStringLiteral("key \"%1\" must be true or false").arg(QLatin1String(key));
        return false;
    }
    *out = value.toBool();
    return true;
}

// "bit": N or "bits": "SHIFT:WIDTH", within the integer the type reads.
bool FieldKeys(const QJsonObject &object, Variable &var, QString *error) {
    const char *key = Has(object, "bit") ? "bit" : Has(object, "bits") ? "bits" : nullptr;
    if (key && Has(object, "bit") && Has(object, "bits")) {
        *error = QStringLiteral("give either \"bit\" or \"bits\"");
        return false;
    }
    const int widthOfType = var.type == ValueType::Int16 || var.type == ValueType::UInt16   ? 16
                            : var.type == ValueType::Int32 || var.type == ValueType::UInt32 ? 32
                                                                                            : 0;
    if (key && var.IsBitArea()) {
        *error = QStringLiteral("key \"%1\" picks bits of a register, and %2 single bits")
                     .arg(QLatin1String(key), Holder(var));
        return false;
    }
    if (key && (widthOfType == 0 || (widthOfType == 32 && Has(object, "bit")))) {
        *error = QStringLiteral("key \"%1\" picks bits of %2, not of a %3")
                     .arg(QLatin1String(key),
                          Has(object, "bit") ? QStringLiteral("a uint16 or int16")
                                             : QStringLiteral("a 16- or 32-bit integer type"),
                          TypeName(var.type));
        return false;
    }
    if (Has(object, "bit")) {
        int bit = 0;
        if (!IntegerField(object, "bit", 0, 15, &bit, error))
            return false;
        var.field = BitField{bit, 1, true};
    } else if (Has(object, "bits")) {
        QString text;
        if (!StringField(object, "bits", &text, error))
            return false;
        static const QRegularExpression form(QStringLiteral("^(\\d{1,2}):(\\d{1,2})$"));
        const QRegularExpressionMatch match = form.match(text);
        const int shift = match.captured(1).toInt();
        const int width = match.captured(2).toInt();
        if (!match.hasMatch() || width == 0) {
            *error = QStringLiteral("key \"bits\": \"%1\" is not SHIFT:WIDTH, e.g. \"4:3\" for "
                                    "bits 4 to 6")
                         .arg(text);
            return false;
        }
        if (shift + width > widthOfType) {
            *error = QStringLiteral("key \"bits\": bits %1 to %2 do not fit in a %3")
                         .arg(shift)
                         .arg(shift + width - 1)
                         .arg(TypeName(var.type));
            return false;
        }
        var.field = BitField{shift, width, false};
    }
    if (Has(object, "writable_bit")) {
        if (!var.field) {
            *error = QStringLiteral("key \"writable_bit\" goes with \"bit\" or \"bits\"");
            return false;
        }
        if (!FlagField(object, "writable_bit", &var.writableBit, error))
            return false;
    }
    return true;
}

// "scale", "offset" and "precision": for numbers, not for bits or texts.
bool ScaleKeys(const QJsonObject &object, Variable &var, QString *error) {
    const bool number = var.type != ValueType::Bool && var.type != ValueType::String &&
                        !(var.field && var.field->single);
    for (const char *key : {"scale", "offset", "precision"}) {
        if (Has(object, key) && !number) {
            *error = QStringLiteral("key \"%1\" goes with numbers, not with a %2")
                         .arg(QLatin1String(key), var.type == ValueType::String
                                                      ? QStringLiteral("string")
                                                      : QStringLiteral("bit"));
            return false;
        }
    }
    if (Has(object, "scale")) {
        if (!NumberField(object, "scale", &var.scale, error))
            return false;
        if (var.scale == 0) {
            *error = QStringLiteral("key \"scale\" must not be 0");
            return false;
        }
    }
    if (Has(object, "offset") && !NumberField(object, "offset", &var.offset, error))
        return false;
    if (Has(object, "precision")) {
        int decimals = 0;
        if (!IntegerField(object, "precision", 0, 15, &decimals, error))
            return false;
        var.precision = decimals;
    }
    return true;
}

// A string's "byte_order", and the texts kept for Home Assistant.
bool TextKeys(const QJsonObject &object, Variable &var, QString *error) {
    if (Has(object, "byte_order")) {
        QString name;
        if (!StringField(object, "byte_order", &name, error))
            return false;
        if (var.type != ValueType::String) {
            *error = QStringLiteral("key \"byte_order\" goes with type \"string\"; other types "
                                    "take \"order\"");
            return false;
        }
        if (name != QLatin1String("high-first") && name != QLatin1String("swapped")) {
            *error = QStringLiteral("key \"byte_order\": unknown byte order \"%1\" (use "
                                    "\"high-first\" or \"swapped\")")
                         .arg(name);
            return false;
        }
        var.stringSwapped = name == QLatin1String("swapped");
    }
    const struct {
        const char *key;
        QString *out;
    } texts[] = {
        {"unit", &var.unit}, {"device_class", &var.deviceClass}, {"state_class", &var.stateClass}};
    for (const auto &text : texts) {
        if (!Has(object, text.key))
            continue;
        if (!StringField(object, text.key, text.out, error))
            return false;
        // The unit is printed in the table as it stands.
        if (text.out->isEmpty() || HasControlCharacter(*text.out)) {
            *error = QStringLiteral("key \"%1\" must be a non-empty text without control "
                                    "characters")
                         .arg(QLatin1String(text.key));
            return false;
        }
    }
    return true;
}

// The one table key the variable gives instead of "area" and "address", or
// nullptr; false when it gives more than one way.
bool FindTableKey(const QJsonObject &object, const TableEntry **found, QString *error) {
    *found = nullptr;
    for (const TableEntry &entry : kTables) {
        if (!object.contains(QLatin1String(entry.key)))
            continue;
        if (*found || object.contains(QLatin1String("area")) ||
            object.contains(QLatin1String("address"))) {
            *error = QStringLiteral("give either \"area\" and \"address\" or one of "
                                    "\"input_register\", \"holding_register\", \"coil\" and "
                                    "\"discrete_input\"");
            return false;
        }
        *found = &entry;
    }
    return true;
}

// The number of the variable's first register or bit in its table; all of
// its units must lie in the table, which ends at 65535.
bool TableNumber(const QJsonObject &object, const TableEntry &entry, Variable &var,
                 QString *error) {
    if (!IntegerField(object, entry.key, 0, kTableNumbers - 1, &var.tableNumber, error))
        return false;
    const long long last = static_cast<long long>(var.tableNumber) + var.Units() - 1;
    if (last >= kTableNumbers) {
        *error = QStringLiteral("key \"%1\": %2 to %3 run past %4, the last of the %5")
                     .arg(QLatin1String(entry.key))
                     .arg(var.tableNumber)
                     .arg(last)
                     .arg(kTableNumbers - 1)
                     .arg(QLatin1String(entry.units));
        return false;
    }
    return true;
}

bool CheckName(const QString &name, QString *error) {
    if (name.trimmed().isEmpty() || name.contains(QLatin1Char('='))) {
        *error = QStringLiteral("key \"name\" must be a non-empty text without \"=\"");
        return false;
    }
    // Names are printed as they stand: a control character would reach the
    // terminal as an escape sequence.
    if (HasControlCharacter(name)) {
        *error = QStringLiteral("key \"name\" holds a control character");
        return false;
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
    const TableEntry *tableKey = nullptr;
    if (!FindTableKey(object, &tableKey, error))
        return false;
    const QList<const char *> required =
        tableKey ? QList<const char *>{"name"} : QList<const char *>{"name", "area", "address"};
    for (const char *key : required) {
        if (!object.contains(QLatin1String(key))) {
            *error = QStringLiteral("key \"%1\" is missing").arg(QLatin1String(key));
            return false;
        }
    }
    Variable var;
    if (!StringField(object, "name", &var.name, error) || !CheckName(var.name, error))
        return false;
    if (tableKey) {
        var.table = tableKey->table;
        var.area = tableKey->area;
    } else if (!IntegerField(object, "area", 0, 3, &var.area, error))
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
    if (Has(object, "writable") && !FlagField(object, "writable", &var.writable, error))
        return false;
    if (!TypeAndOrder(object, var, error) || !FieldKeys(object, var, error) ||
        !ScaleKeys(object, var, error) || !TextKeys(object, var, error))
        return false;
    if (tableKey
            ? !TableNumber(object, *tableKey, var, error)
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

QString TableKey(ModbusTable table) {
    const TableEntry *entry = EntryOf(table);
    return entry ? QLatin1String(entry->key) : QString();
}

QString ReadOnlyPlace(const Variable &var) {
    const TableEntry *entry = EntryOf(var.table);
    return entry ? QLatin1String(entry->oneUnit) : QStringLiteral("in area %1").arg(var.area);
}

int WordsPerValue(ValueType type) {
    switch (type) {
    case ValueType::Int32:
    case ValueType::UInt32:
    case ValueType::Float32:
        return 2;
    case ValueType::Int64:
    case ValueType::UInt64:
    case ValueType::Float64:
        return 4;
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

QString TypeText(const Variable &var) {
    if (!var.field)
        return TypeName(var.type);
    return var.field->single
               ? QStringLiteral("%1/bit%2").arg(TypeName(var.type)).arg(var.field->shift)
               : QStringLiteral("%1/bits%2:%3")
                     .arg(TypeName(var.type))
                     .arg(var.field->shift)
                     .arg(var.field->width);
}

namespace {

// The top object of a variables file or a template, which holds a
// "variables" array.
bool TopObject(const QByteArray &text, const QString &origin, QJsonObject *top, QString *error) {
    // Looked for first: Qt 5's parser loses the memory of a container that a
    // later value of the same key replaces (see JsonWithoutDuplicates).
    QString duplicate;
    int at = 0;
    if (FindDuplicateKey(text, &duplicate, &at)) {
        *error = QStringLiteral("%1: %2: key \"%3\" given twice")
                     .arg(origin, LineColumn(text, at), duplicate);
        return false;
    }
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(text, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        *error = QStringLiteral("%1: %2: %3")
                     .arg(origin, LineColumn(text, parseError.offset), parseError.errorString());
        return false;
    }
    if (!doc.isObject() || !doc.object().value(QLatin1String("variables")).isArray()) {
        *error = QStringLiteral("%1: expected an object with a \"variables\" array").arg(origin);
        return false;
    }
    *top = doc.object();
    return true;
}

template <std::size_t N> bool Known(const QString &key, const char *const (&keys)[N]) {
    return std::any_of(std::begin(keys), std::end(keys),
                       [&key](const char *known) { return key == QLatin1String(known); });
}

const char *const kFileKeys[] = {"variables", "line", "mqtt", "metrics", "setup"};
const char *const kTemplateKeys[] = {"model", "variables"};
const char *const kInstanceKeys[] = {"device", "template", "station"};

bool IsInstance(const QJsonObject &object) {
    return Has(object, "device") || Has(object, "template");
}

// Entry `where` as messages name it: by its name, or an instance by its
// device, where that can be printed.
QString EntryName(const QString &where, const QJsonObject &object) {
    const bool instance = IsInstance(object);
    const QString name = object.value(QLatin1String(instance ? "device" : "name")).toString();
    if (name.isEmpty() || HasControlCharacter(name))
        return where;
    return instance ? QStringLiteral("%1 (device \"%2\")").arg(where, name)
                    : QStringLiteral("%1 (\"%2\")").arg(where, name);
}

// A device type's variables, as its template file lists them, without
// station or device name.
struct DeviceTemplate {
    QString path; // where it was found
    QString model;
    QJsonArray variables;
};

bool ParseTemplate(const QByteArray &text, const QString &path, DeviceTemplate *out,
                   QString *error) {
    QJsonObject top;
    if (!TopObject(text, path, &top, error))
        return false;
    for (auto it = top.begin(); it != top.end(); ++it) {
        if (!Known(it.key(), kTemplateKeys)) {
            *error = QStringLiteral("%1: unknown key \"%2\" (a template holds \"model\" and "
                                    "\"variables\")")
                         .arg(path, it.key());
            return false;
        }
    }
    DeviceTemplate read{path, QFileInfo(path).completeBaseName(),
                        top.value(QLatin1String("variables")).toArray()};
    QString problem;
    if (Has(top, "model") && (!StringField(top, "model", &read.model, &problem) ||
                              read.model.trimmed().isEmpty() || HasControlCharacter(read.model))) {
        *error = QStringLiteral("%1: key \"model\" must be a non-empty text without control "
                                "characters")
                     .arg(path);
        return false;
    }
    *out = read;
    return true;
}

// The templates of one variables file, each read once however many
// instances it has.
class TemplateShelf {
  public:
    explicit TemplateShelf(const TemplateDirs &dirs) : dirs_(dirs) {}
    bool Get(const QString &name, DeviceTemplate *out, QString *error);

  private:
    bool Locate(const QString &name, QString *path, QString *error) const;

    const TemplateDirs dirs_;
    std::map<QString, DeviceTemplate> read_; // by path
};

// A relative name beside the variables file, else among the installed
// templates; an absolute one as it stands.
bool TemplateShelf::Locate(const QString &name, QString *path, QString *error) const {
    if (QDir::isAbsolutePath(name)) {
        *path = name;
        return true;
    }
    QStringList dirs{dirs_.beside};
    if (!dirs_.installed.isEmpty())
        dirs << dirs_.installed;
    QStringList tried;
    for (const QString &dir : dirs) {
        const QString candidate = QDir::cleanPath(QDir(dir).filePath(name));
        if (QFileInfo::exists(candidate)) {
            *path = candidate;
            return true;
        }
        tried << candidate;
    }
    *error = QStringLiteral("key \"template\": no template \"%1\" (looked for %2)")
                 .arg(name, tried.join(QStringLiteral(" and ")));
    return false;
}

bool TemplateShelf::Get(const QString &name, DeviceTemplate *out, QString *error) {
    QString path;
    if (!Locate(name, &path, error))
        return false;
    const auto found = read_.find(path);
    if (found != read_.end()) {
        *out = found->second;
        return true;
    }
    QByteArray text;
    if (!ReadRegularFile(path, QStringLiteral("template"), kMaxVariablesFileBytes, &text, error) ||
        !ParseTemplate(text, path, out, error))
        return false;
    read_.emplace(path, *out);
    return true;
}

// The device names the topics' first level below the prefix, and the
// variables' names begin with it.
bool CheckDevice(const QString &device, QString *error) {
    static const QRegularExpression reserved(QStringLiteral("[/+#=]"));
    if (device.trimmed().isEmpty() || device.contains(reserved) || HasControlCharacter(device)) {
        *error = QStringLiteral("key \"device\" must be a non-empty text without control "
                                "characters, \"/\", \"+\", \"#\" or \"=\"");
        return false;
    }
    return true;
}

// One of a template's variables for one instance: named "DEVICE/NAME", at
// the instance's station if it gives one.
bool TemplateVariable(const QJsonValue &value, const QString &device, std::optional<int> station,
                      Variable *out, QString *error) {
    if (!value.isObject()) {
        *error = QStringLiteral("expected an object");
        return false;
    }
    QJsonObject object = value.toObject();
    if (Has(object, "station")) {
        *error = QStringLiteral("key \"station\": a template's variables are at the station of "
                                "each instance");
        return false;
    }
    const QJsonValue name = object.value(QLatin1String("name"));
    if (name.isString()) {
        if (!CheckName(name.toString(), error))
            return false;
        object.insert(QStringLiteral("name"), device + QLatin1Char('/') + name.toString());
    }
    if (station)
        object.insert(QStringLiteral("station"), *station);
    return VariableFromObject(object, out, error);
}

bool Instantiate(const QJsonObject &instance, TemplateShelf &shelf, QList<Variable> *out,
                 QString *error) {
    for (auto it = instance.begin(); it != instance.end(); ++it) {
        if (!Known(it.key(), kInstanceKeys)) {
            *error = QStringLiteral("unknown key \"%1\" (an instance of a template takes "
                                    "\"device\", \"template\" and \"station\")")
                         .arg(it.key());
            return false;
        }
    }
    for (const char *key : {"device", "template"}) {
        if (!Has(instance, key)) {
            *error = QStringLiteral("key \"%1\" is missing").arg(QLatin1String(key));
            return false;
        }
    }
    QString device;
    QString name;
    std::optional<int> station;
    if (!StringField(instance, "device", &device, error) || !CheckDevice(device, error) ||
        !StringField(instance, "template", &name, error))
        return false;
    if (Has(instance, "station")) {
        int number = 0;
        if (!IntegerField(instance, "station", 1, 247, &number, error))
            return false;
        station = number;
    }
    DeviceTemplate type;
    if (!shelf.Get(name, &type, error))
        return false;
    QList<Variable> vars;
    for (int i = 0; i < type.variables.size(); ++i) {
        Variable var;
        QString problem;
        if (!TemplateVariable(type.variables[i], device, station, &var, &problem)) {
            const QString where = QStringLiteral("%1: variables[%2]").arg(type.path).arg(i);
            *error = QStringLiteral("%1: %2").arg(EntryName(where, type.variables[i].toObject()),
                                                  problem);
            return false;
        }
        var.device = device;
        var.model = type.model;
        vars << var;
    }
    *out = vars;
    return true;
}

// The names and devices that the file's entries made so far, each with the
// entry that made it, so that one made twice is refused naming both.
class MadeOnce {
  public:
    bool Add(int entry, const QString &device, const QList<Variable> &made, QString *error);

  private:
    QHash<QString, int> names_;
    QHash<QString, int> devices_;
};

bool MadeOnce::Add(int entry, const QString &device, const QList<Variable> &made, QString *error) {
    if (!device.isEmpty()) {
        if (devices_.contains(device)) {
            *error = QStringLiteral("key \"device\": device \"%1\" is given twice, also by "
                                    "variables[%2]")
                         .arg(device)
                         .arg(devices_.value(device));
            return false;
        }
        devices_.insert(device, entry);
    }
    for (const Variable &var : made) {
        if (names_.contains(var.name)) {
            *error = QStringLiteral("key \"%1\": variable \"%2\" is defined twice, also by "
                                    "variables[%3]")
                         .arg(device.isEmpty() ? QStringLiteral("name") : QStringLiteral("device"),
                              var.name)
                         .arg(names_.value(var.name));
            return false;
        }
        names_.insert(var.name, entry);
    }
    return true;
}

} // namespace

QString InstalledTemplateDir() {
    const QString program = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    return program.isEmpty() ? QString()
                             : QDir::cleanPath(QFileInfo(program).path() +
                                               QStringLiteral("/" VANTOR_TEMPLATES_FROM_BINARY));
}

bool ParseVariablesJson(const QByteArray &text, const QString &origin, QList<Variable> *out,
                        QString *error, const TemplateDirs &dirs) {
    QJsonObject top;
    if (!TopObject(text, origin, &top, error))
        return false;
    for (auto it = top.begin(); it != top.end(); ++it) {
        if (!Known(it.key(), kFileKeys)) {
            *error = QStringLiteral("%1: unknown key \"%2\"").arg(origin, it.key());
            return false;
        }
    }
    const QJsonArray array = top.value(QLatin1String("variables")).toArray();
    TemplateShelf shelf(dirs);
    MadeOnce madeOnce;
    QList<Variable> vars;
    for (int i = 0; i < array.size(); ++i) {
        const QString where = QStringLiteral("%1: variables[%2]").arg(origin).arg(i);
        if (!array[i].isObject()) {
            *error = QStringLiteral("%1: expected an object").arg(where);
            return false;
        }
        const QJsonObject object = array[i].toObject();
        QList<Variable> made;
        Variable var;
        QString problem;
        const bool instance = IsInstance(object);
        const bool ok = instance ? Instantiate(object, shelf, &made, &problem)
                                 : VariableFromObject(object, &var, &problem);
        if (!instance)
            made << var;
        const QString device = object.value(QLatin1String("device")).toString();
        if (!ok || !madeOnce.Add(i, instance ? device : QString(), made, &problem)) {
            *error = QStringLiteral("%1: %2").arg(EntryName(where, object), problem);
            return false;
        }
        vars << made;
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
    return ReadVariablesFile(path, &text, error) &&
           ParseVariablesJson(text, path, out, error, TemplateDirsOf(path));
}

TemplateDirs TemplateDirsOf(const QString &path) {
    return {QFileInfo(path).absolutePath(), InstalledTemplateDir()};
}

bool ParseVariableObject(const QJsonObject &object, Variable *out, QString *error) {
    return VariableFromObject(object, out, error);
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
        const auto named = [&key](const char *name) { return key == QLatin1String(name); };
        bool isNumber = false;
        const bool whole =
            std::any_of(std::begin(kWholeNumberKeys), std::end(kWholeNumberKeys), named) ||
            std::any_of(std::begin(kTables), std::end(kTables),
                        [&named](const TableEntry &table) { return named(table.key); });
        const bool real = std::any_of(std::begin(kRealKeys), std::end(kRealKeys), named);
        const double number = whole ? value.toInt(&isNumber) : value.toDouble(&isNumber);
        if ((whole || real) && !isNumber) {
            *error = QStringLiteral("%1: key \"%2\" must be a %3")
                         .arg(where, key,
                              whole ? QStringLiteral("whole number") : QStringLiteral("number"));
            return false;
        }
        const bool flag = std::any_of(std::begin(kFlagKeys), std::end(kFlagKeys), named) &&
                          (value == QLatin1String("true") || value == QLatin1String("false"));
        object.insert(key, whole || real ? QJsonValue(number)
                           : flag        ? QJsonValue(value == QLatin1String("true"))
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
