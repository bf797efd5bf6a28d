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

struct Variable {
    QString name;
    int station = 1;
    bool stationGiven = false;
    int area = 3;
    QString addressText;
    int count = 1; // number of values of `type`
    ValueType type = ValueType::UInt16;
    WordOrder order = WordOrder::HighFirst;
    bool writable = true; // false: the gateway refuses writes from the broker
    // Above 0: read once every so many milliseconds instead of in every cycle.
    int periodMs = 0;

    bool IsBitArea() const { return area != 3; }
    bool AreaTakesWrites() const { return area != 0; } // area 0 is read-only
    // Bits (areas 0-2) or words (area 3) that the values occupy.
    int Units() const;
    // First bit or word, from the address text as this tool reads it.
    int FirstUnit() const;
};

// Where the variable's reads and writes go on the device: the Modbus table
// ("ir" input registers, "hr" holding registers, "co" coils, "di" discrete
// inputs) and the numbers, e.g. "ir:30017" or "hr:40017-40018"; "-" for a
// variable that is never written (area 0).
QString ModbusReadRange(const Variable &var);
QString ModbusWriteRange(const Variable &var);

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
