// The variables a run polls: read from a JSON file or from --var options,
// checked before anything touches the link, with errors that name the file
// line or the key at fault.
#ifndef VANTOR_POLL_VARIABLES_H
#define VANTOR_POLL_VARIABLES_H

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QJsonObject>
#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

namespace vantor::poll {

enum class ValueType {
    Bool,
    Int16,
    UInt16,
    Int32,
    UInt32,
    Float32,
    Int64,
    UInt64,
    Float64,
    String
};
// How a value's bytes lie in its registers, named for a 32-bit value whose
// bytes are A (the highest) to D, in the order the registers carry them from
// the lower address on: ABCD the high word first, CDAB the low word first,
// BADC and DCBA the same with the two bytes of each register swapped. The
// four words of a 64-bit value follow the same rule, and so do the two bytes
// of a one-register value.
enum class ByteOrder { ABCD, CDAB, BADC, DCBA };

// Bits SHIFT to SHIFT + WIDTH - 1 of a register or of a 32-bit value, taken
// as an unsigned number; a single bit ("bit": N) is a bool.
struct BitField {
    int shift = 0;
    int width = 1;
    bool single = false;
};
// The device's Modbus tables, for a variable that names one by its own
// numbers instead of an area and an address.
enum class ModbusTable { None, HoldingRegisters, InputRegisters, Coils, DiscreteInputs };

struct Variable {
    QString name;
    int station = 1;
    bool stationGiven = false;
    // For a table variable, the area whose requests carry it: 3 for
    // registers, 1 for coils, 0 for discrete inputs.
    int area = 3;
    QString addressText; // empty for a table variable
    int count = 1;       // number of values of `type`; a string's registers
    ValueType type = ValueType::UInt16;
    ByteOrder order = ByteOrder::ABCD;
    bool stringSwapped = false; // a string's first character in the low byte of each register
    std::optional<BitField> field;
    // A field's write: the register is read first and its other bits written back.
    bool writableBit = false;
    // Values shown, published and written are raw * scale + offset.
    double scale = 1;
    double offset = 0;
    std::optional<int> precision; // decimals shown; else as many as scale and offset need
    // For Home Assistant, and the unit for the table too.
    QString unit;
    QString deviceClass;
    QString stateClass;
    bool writable = true; // false: the gateway refuses writes from the broker
    // A variable that an instance of a device template made: the instance's
    // device, whose name is the first part of the variable's, and the
    // template's model. Empty for the others.
    QString device;
    QString model;
    // Above 0: read once every so many milliseconds instead of in every cycle.
    int periodMs = 0;
    // A table variable: the table and the number of its first register or
    // bit there, 0 to 65535, as the device's manual gives it.
    ModbusTable table = ModbusTable::None;
    int tableNumber = 0;
    // The target of a set-up write: written when its station comes online,
    // never read, and kept apart from the variables' read blocks.
    bool writeOnly = false;

    bool IsTableVariable() const { return table != ModbusTable::None; }
    bool IsBitArea() const { return area != 3; }
    // Area 0, input registers and discrete inputs are read-only.
    bool AreaTakesWrites() const { return area != 0 && table != ModbusTable::InputRegisters; }
    // Whether a write can be made at all: not where the area or table is
    // read-only, and a field's only with writable_bit. (`writable` is the
    // broker's business.)
    bool TakesWrites() const { return AreaTakesWrites() && (!field || writableBit); }
    bool Scaled() const { return scale != 1 || offset != 0; }
    // Values the variable holds: `count`, or one for a string of `count` registers.
    int ValueCount() const { return type == ValueType::String ? 1 : count; }
    // Bits (areas 0-2, coils, discrete inputs) or words (area 3, registers)
    // that the values occupy.
    int Units() const;
    // First bit or word, from the address text as this tool reads it (of a
    // variable given by area and address).
    int FirstUnit() const;
};

// The variables file's key for a table, e.g. "holding_register".
QString TableKey(ModbusTable table);
// Where a variable that takes no writes lies, for messages: "in area 0",
// "an input register", "a discrete input".
QString ReadOnlyPlace(const Variable &var);

int WordsPerValue(ValueType type);
QString TypeName(ValueType type);
// The type with its field, as the output shows it: "uint16", "uint16/bit3",
// "uint32/bits4:8".
QString TypeText(const Variable &var);

// Where the device templates that a variables file names are looked for, in
// this order; an empty one is left out.
struct TemplateDirs {
    QString beside;    // the variables file's directory
    QString installed; // InstalledTemplateDir()
};

// share/vantor-poll/templates of the prefix this program is installed in
// (/usr/share/vantor-poll/templates for the package), found from the
// program's own place as the driver library is.
QString InstalledTemplateDir();
// Where the templates of the variables file at `path` are looked for.
TemplateDirs TemplateDirsOf(const QString &path);

// Parse the JSON text of a variables file; `origin` names it in messages.
// The file may also hold "line", "mqtt" and "metrics", read by ConfigArguments,
// and "setup", read by ParseSetupJson.
// An entry {"device": "meter3", "template": "energy-meter.json", "station": 3}
// makes the template's variables, each named "meter3/" and its own name.
bool ParseVariablesJson(const QByteArray &text, const QString &origin, QList<Variable> *out,
                        QString *error, const TemplateDirs &dirs = TemplateDirs());
// The file, with its templates looked for beside it and then among the
// installed ones.
bool LoadVariablesFile(const QString &path, QList<Variable> *out, QString *error);
// One variable from an object with the keys of the file; false with the
// problem, which does not name the object.
bool ParseVariableObject(const QJsonObject &object, Variable *out, QString *error);
// The file's text: only a regular file of at most 64 MiB is read, and a FIFO
// without a writer is refused, not waited for.
bool ReadVariablesFile(const QString &path, QByteArray *text, QString *error);
// One variable from a --var option: comma-separated key=value pairs with the
// keys of the file, e.g. "name=speed,area=3,address=200,type=float32".
bool ParseVariableOption(const QString &spec, Variable *out, QString *error);
// Checks across variables: unique names.
bool CheckVariableSet(const QList<Variable> &vars, QString *error);

// Variables by name, for the requests that name them. It refers to the
// list's elements, so the list must outlive it unchanged.
class VariablesByName {
  public:
    explicit VariablesByName(const QList<Variable> &vars);
    const Variable *Find(const QString &name) const { return byName_.value(name, nullptr); }

  private:
    QHash<QString, const Variable *> byName_;
};

} // namespace vantor::poll

#endif
