// The variables a run polls: read from a JSON file or from --var options,
// checked before anything touches the link, with errors that name the file
// line or the key at fault.
#ifndef VANTOR_POLL_VARIABLES_H
#define VANTOR_POLL_VARIABLES_H

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>

namespace vantor::poll {

enum class ValueType { Bool, Int16, UInt16, Int32, UInt32, Float32 };
// Which word of a 32-bit value sits at the lower address.
enum class WordOrder { HighFirst, LowFirst };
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
    int count = 1;       // number of values of `type`
    ValueType type = ValueType::UInt16;
    WordOrder order = WordOrder::HighFirst;
    bool writable = true; // false: the gateway refuses writes from the broker
    // Above 0: read once every so many milliseconds instead of in every cycle.
    int periodMs = 0;
    // A table variable: the table and the number of its first register or
    // bit there, 0 to 65535, as the device's manual gives it.
    ModbusTable table = ModbusTable::None;
    int tableNumber = 0;

    bool IsTableVariable() const { return table != ModbusTable::None; }
    bool IsBitArea() const { return area != 3; }
    // Area 0, input registers and discrete inputs are read-only.
    bool AreaTakesWrites() const { return area != 0 && table != ModbusTable::InputRegisters; }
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
QString OrderName(WordOrder order);

// Parse the JSON text of a variables file; `origin` names it in messages.
// The file may also hold "line" and "mqtt" objects, read by ConfigArguments.
bool ParseVariablesJson(const QByteArray &text, const QString &origin, QList<Variable> *out,
                        QString *error);
bool LoadVariablesFile(const QString &path, QList<Variable> *out, QString *error);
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
