// Value texts as vantor-poll takes them for a write: from --write, from a
// "write NAME=VALUE" line on standard input (CommandLineText, ParseCommand)
// and from a broker's `set` payload (PayloadText), all through the typed
// view's EncodeWrite; and raw register bytes through its DecodeValues. The
// variable comes from a --var spec made of the input's first bytes, so it is
// one the tool accepts; the rest is the text, as bytes. Besides memory
// safety it checks:
// - a payload or a command line is taken whole or refused: a write's value
//   is all that follows its "=", never cut at a NUL byte;
// - an accepted text gives the bytes of the variable's registers, a bit as 0
//   or 1, and a field's only in the field;
// - what the gateway publishes for a value can be written back and gives the
//   same raw bytes, a float the same value (for the variables where the text
//   is exact: no scale or offset, or a scaled integer of at most 32 bits
//   without "precision");
// - the ends of the variable's engineering range (Home Assistant's min and
//   max) can be written;
// - a refusal always says why; a parsed write command names its variable.
#include "config/typed_view.h"
#include "config/variables.h"
#include "console/commands.h"
#include "fuzz_input.h"
#include "require.h"

#include <QtCore/QLocale>
#include <QtCore/QStringList>

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

using vantor::poll::DecodeValues;
using vantor::poll::EncodeWrite;
using vantor::poll::ValueType;
using vantor::poll::Variable;

template <typename T, size_t N> const T &Pick(FuzzInput &in, const T (&choices)[N]) {
    return choices[in.Byte() % N];
}

// A --var spec: a type in one of its orders and shapes, a field, scale,
// offset and precision from values a plant uses, now and then any number.
QString SpecFrom(FuzzInput &in) {
    static const char *const kWordTypes[] = {"int16", "uint16", "int32",   "uint32", "float32",
                                             "int64", "uint64", "float64", "string"};
    static const char *const kOrders[] = {"ABCD", "CDAB", "BADC", "DCBA"};
    static const char *const kScales[] = {"0.1", "0.01", "10", "-1", "0.5", "2.5", "0.001", "3"};
    static const char *const kOffsets[] = {"0", "-40", "273.15", "0.5", "1000", "-0.25"};
    QStringList spec{QStringLiteral("name=v")};
    const uint8_t shape = in.Byte();
    if (shape % 4 == 0) {
        spec << QStringLiteral("area=%1").arg(1 + in.Byte() % 2)
             << QStringLiteral("address=0.%1").arg(in.Byte() % 8) << QStringLiteral("type=bool")
             << QStringLiteral("count=%1").arg(1 + in.Byte() % 9);
        return spec.join(QLatin1Char(','));
    }
    const QString type = QLatin1String(Pick(in, kWordTypes));
    spec << QStringLiteral("area=3,address=0") << QStringLiteral("type=") + type
         << QStringLiteral("count=%1")
                .arg(1 + in.Byte() % (type == QLatin1String("string") ? 9 : 3));
    if (type == QLatin1String("string")) {
        if (in.Flag())
            spec << QStringLiteral("byte_order=swapped");
        return spec.join(QLatin1Char(','));
    }
    spec << QStringLiteral("order=") + QLatin1String(Pick(in, kOrders));
    const uint8_t field = in.Byte() % 8;
    if (field == 1)
        spec << QStringLiteral("bit=%1").arg(in.Byte() % 16);
    else if (field == 2)
        spec << QStringLiteral("bits=%1:%2").arg(in.Byte() % 32).arg(1 + in.Byte() % 32);
    if (field == 1 || field == 2)
        spec << (in.Flag() ? QStringLiteral("writable_bit=true")
                           : QStringLiteral("writable_bit=false"));
    const uint8_t scaling = in.Byte();
    if (scaling & 1)
        spec << QStringLiteral("scale=") + QLatin1String(Pick(in, kScales));
    if (scaling & 2)
        spec << QStringLiteral("offset=") + QLatin1String(Pick(in, kOffsets));
    if (scaling & 4)
        spec << QStringLiteral("precision=%1").arg(in.Byte() % 5);
    if ((scaling & 0x18) == 0x18)
        spec << QStringLiteral("scale=") + QString::number(double(in.Number()) / 64, 'g', 17);
    return spec.join(QLatin1Char(','));
}

bool IsFloat(ValueType type) { return type == ValueType::Float32 || type == ValueType::Float64; }

int Width(const Variable &var) {
    return var.field ? var.field->width : 16 * vantor::poll::WordsPerValue(var.type);
}

// Whether a published text stands for exactly the raw value it came from.
bool ExactText(const Variable &var) {
    if (var.type == ValueType::String)
        return false;
    if (!var.Scaled() && !var.precision)
        return true;
    return !IsFloat(var.type) && !var.precision && Width(var) <= 32;
}

int BytesOf(const Variable &var) { return var.IsBitArea() ? var.count : 2 * var.Units(); }

QString Joined(const QList<vantor::poll::TypedValue> &values) {
    QStringList texts;
    for (const auto &value : values)
        texts << value.text;
    return texts.join(QLatin1Char(','));
}

bool AllFinite(const QList<vantor::poll::TypedValue> &values) {
    for (const auto &value : values)
        if (!std::isfinite(value.number))
            return false;
    return true;
}

// The bytes a write makes are the registers' own, and they read back as a
// text that writes them again.
void CheckAccepted(const Variable &var, const QByteArray &raw) {
    Require(raw.size() == BytesOf(var), "an accepted write has the variable's size");
    if (var.IsBitArea())
        for (char bit : raw)
            Require(bit == 0 || bit == 1, "a bit is written as 0 or 1");
    const QList<vantor::poll::TypedValue> values = DecodeValues(var, raw);
    Require(values.size() == var.ValueCount(), "a decode gives every value");
    if (var.type == ValueType::String) {
        QByteArray again;
        QString reason;
        Require(EncodeWrite(var, values.first().text, &again, &reason) && again == raw,
                "a written text reads back as itself");
        return;
    }
    if (!ExactText(var))
        return;
    QByteArray again;
    QString reason;
    Require(EncodeWrite(var, Joined(values), &again, &reason),
            "a value read back can be written again");
    // A float's -0 is shown as 0, the same number in other bits.
    if (IsFloat(var.type))
        Require(Joined(DecodeValues(var, again)) == Joined(values),
                "a value read back writes the same value");
    else
        Require(again == raw, "a value read back writes the same bytes");
}

// Raw bytes as a read brings them: what the gateway publishes for them can
// be written back, and gives the same bytes.
void CheckRead(const Variable &var, const QByteArray &raw) {
    const QList<vantor::poll::TypedValue> values = DecodeValues(var, raw);
    Require(values.size() == var.ValueCount(), "a decode gives every value");
    if (!var.TakesWrites())
        return;
    QByteArray written;
    QString reason;
    if (var.type == ValueType::String) {
        if (EncodeWrite(var, values.first().text, &written, &reason))
            Require(DecodeValues(var, written).first().text == values.first().text,
                    "a text read, written back, reads the same");
        return;
    }
    if (!ExactText(var) || !AllFinite(values))
        return;
    Require(EncodeWrite(var, Joined(values), &written, &reason),
            "a value read can be written back");
    Require(DecodeValues(var, written).size() == values.size() &&
                Joined(DecodeValues(var, written)) == Joined(values),
            "a value read, written back, reads the same");
}

// Home Assistant's number entity offers the range's ends: both are values
// the variable takes.
void CheckRange(const Variable &var) {
    if (!var.TakesWrites() || IsFloat(var.type) || var.type == ValueType::String ||
        var.type == ValueType::Bool || (var.field && var.field->single) || !ExactText(var) ||
        Width(var) > 32)
        return;
    const vantor::poll::ValueRange range = vantor::poll::EngineeringRange(var);
    Require(range.low <= range.high, "the range's ends are in order");
    for (double end : {range.low, range.high}) {
        QStringList texts;
        for (int i = 0; i < var.ValueCount(); ++i)
            texts << QString::number(end, 'g', QLocale::FloatingPointShortest);
        QByteArray raw;
        QString reason;
        Require(EncodeWrite(var, texts.join(QLatin1Char(',')), &raw, &reason),
                "an end of the range can be written");
    }
}

void CheckWrite(const Variable &var, const QString &text) {
    QByteArray raw;
    QString reason;
    if (EncodeWrite(var, text, &raw, &reason))
        CheckAccepted(var, raw);
    else
        Require(!reason.isEmpty(), "a refused write says why");
}

void CheckPayload(const Variable &var, const QByteArray &payload) {
    QString text;
    QString reason;
    if (!vantor::poll::PayloadText(payload, &text, &reason)) {
        Require(!reason.isEmpty(), "a refused payload says why");
        return;
    }
    Require(text.toUtf8() == payload, "a payload is taken whole");
    CheckWrite(var, text);
}

void CheckCommand(const Variable &var, const QByteArray &bytes) {
    QString line;
    QString error;
    if (!vantor::poll::CommandLineText(bytes, &line, &error)) {
        Require(!error.isEmpty(), "a refused line says why");
        return;
    }
    vantor::poll::Command command;
    if (!vantor::poll::ParseCommand(line, &command, &error)) {
        Require(!error.isEmpty(), "a refused command says why");
        return;
    }
    if (command.kind != vantor::poll::Command::Kind::Write)
        return;
    Require(!command.name.isEmpty(), "a write command names its variable");
    const QString whole = QString::fromLocal8Bit(bytes.constData(), bytes.size()).trimmed();
    Require(whole.endsWith(command.value), "a write's value is the rest of its line");
    CheckWrite(var, command.value);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput in(data, size);
    Variable var;
    QString error;
    if (!vantor::poll::ParseVariableOption(SpecFrom(in), &var, &error))
        return 0;
    CheckRead(var, in.Bytes(48));
    CheckRange(var);
    const QByteArray rest = in.Rest();
    CheckPayload(var, rest);
    CheckCommand(var, rest);
    return 0;
}
