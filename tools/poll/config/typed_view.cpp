#include "config/typed_view.h"

#include <QtCore/QLocale>
#include <QtCore/QRegularExpression>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>

namespace vantor::poll {
namespace {

// A value is quoted in a refusal, and a broker's client may send anything:
// no more than the start of it, so that no answer grows with the request.
QString Quoted(const QString &text) {
    constexpr int kShown = 64;
    if (text.size() <= kShown)
        return text;
    const int cut = text.at(kShown - 1).isHighSurrogate() ? kShown - 1 : kShown;
    return text.left(cut) + QStringLiteral("...");
}

uint16_t WordAt(const QByteArray &raw, int index) {
    const auto low = static_cast<uint8_t>(raw.at(2 * index));
    const auto high = static_cast<uint8_t>(raw.at(2 * index + 1));
    return static_cast<uint16_t>(low | high << 8);
}

void PutWord(QByteArray &raw, uint16_t word) {
    raw.append(static_cast<char>(word & 0xFF));
    raw.append(static_cast<char>(word >> 8));
}

uint16_t SwapBytes(uint16_t word) { return static_cast<uint16_t>(word << 8 | word >> 8); }
bool SwapsBytes(ByteOrder order) { return order == ByteOrder::BADC || order == ByteOrder::DCBA; }
bool LowWordFirst(ByteOrder order) { return order == ByteOrder::CDAB || order == ByteOrder::DCBA; }

// The registers of value `index` as one number, in the variable's byte
// order; zero when its registers are not all in `raw`.
uint64_t BitsAt(const Variable &var, const QByteArray &raw, int index) {
    const int words = WordsPerValue(var.type);
    if (2 * words * (index + 1) > raw.size())
        return 0;
    uint64_t bits = 0;
    for (int k = 0; k < words; ++k) {
        uint16_t word = WordAt(raw, words * index + k);
        if (SwapsBytes(var.order))
            word = SwapBytes(word);
        bits = LowWordFirst(var.order) ? bits | uint64_t(word) << (16 * k) : bits << 16 | word;
    }
    return bits;
}

void PutBits(const Variable &var, uint64_t bits, QByteArray &raw) {
    const int words = WordsPerValue(var.type);
    for (int k = 0; k < words; ++k) {
        const int place = LowWordFirst(var.order) ? k : words - 1 - k;
        const auto word = static_cast<uint16_t>(bits >> (16 * place));
        PutWord(raw, SwapsBytes(var.order) ? SwapBytes(word) : word);
    }
}

uint64_t FieldMask(const BitField &field) {
    return ((uint64_t(1) << field.width) - 1) << field.shift;
}

int WidthInBits(const Variable &var) {
    return var.field ? var.field->width : 16 * WordsPerValue(var.type);
}

bool IsSigned(const Variable &var) {
    return !var.field && (var.type == ValueType::Int16 || var.type == ValueType::Int32 ||
                          var.type == ValueType::Int64);
}

bool IsFloat(ValueType type) { return type == ValueType::Float32 || type == ValueType::Float64; }

QString Hex(uint64_t bits, int digits) {
    return QStringLiteral("0x") +
           QString::number(qulonglong(bits), 16).rightJustified(digits, QLatin1Char('0')).toUpper();
}

// The float nearest `d`, unless `d` is beyond a float's range: up to half a
// step above the largest float, a double still rounds to it.
std::optional<float> ToFloat(double d) {
    constexpr double kMax = std::numeric_limits<float>::max();
    if (!(std::fabs(d) < kMax + 0x1p103))
        return std::nullopt;
    return static_cast<float>(std::fabs(d) > kMax ? std::copysign(kMax, d) : d);
}

// The fewest significant digits that read back as the same float: 0.1f is
// "0.1", not the double it widens to.
QString ShortestFloat(float f) {
    if (!std::isfinite(f))
        return QString::number(double(f));
    for (int digits = 1; digits < 9; ++digits) {
        const QString text = QString::number(double(f), 'g', digits);
        if (ToFloat(text.toDouble()) == f)
            return text;
    }
    return QString::number(double(f), 'g', 9);
}

QString ShortestDouble(double d) { return QString::number(d, 'g', QLocale::FloatingPointShortest); }

// The device's number: exact as text, and as a double (exact to 2^53).
struct RawNumber {
    QString text;
    double number;
};

template <typename T> RawNumber Integer(T value) { return {QString::number(value), double(value)}; }

RawNumber RawOf(const Variable &var, uint64_t bits) {
    if (var.field)
        return Integer(qulonglong((bits & FieldMask(*var.field)) >> var.field->shift));
    switch (var.type) {
    case ValueType::Int16:
        return Integer(int(static_cast<int16_t>(bits)));
    case ValueType::Int32:
        return Integer(int(static_cast<int32_t>(bits)));
    case ValueType::UInt32:
        return Integer(uint(static_cast<uint32_t>(bits)));
    case ValueType::Int64:
        return Integer(qlonglong(static_cast<int64_t>(bits)));
    case ValueType::UInt64:
        return Integer(qulonglong(bits));
    case ValueType::Float32: {
        const auto word = static_cast<uint32_t>(bits);
        float f = 0;
        std::memcpy(&f, &word, sizeof f);
        const QString text = ShortestFloat(f);
        return {text, std::isfinite(f) ? text.toDouble() : double(f)};
    }
    case ValueType::Float64: {
        double d = 0;
        std::memcpy(&d, &bits, sizeof d);
        return {ShortestDouble(d), d};
    }
    default:
        return Integer(uint(static_cast<uint16_t>(bits)));
    }
}

int DecimalsOf(double x) {
    const QString text = QString::number(x, 'f', QLocale::FloatingPointShortest);
    const int point = text.indexOf(QLatin1Char('.'));
    return point < 0 ? 0 : text.size() - point - 1;
}

// Without "precision", as many decimals as scale and offset need (0.1: 1).
int Decimals(const Variable &var) {
    return var.precision ? *var.precision : std::max(DecimalsOf(var.scale), DecimalsOf(var.offset));
}

QString Fixed(double value, int decimals) {
    QString text = QString::number(value, 'f', decimals);
    if (text.startsWith(QLatin1Char('-')) && text.toDouble() == 0)
        text.remove(0, 1); // -0.04 with one decimal is 0.0
    return text;
}

// raw * scale + offset as shown: a float in its own precision unless the
// decimals are given, an integer with the decimals that the scale needs.
QString EngineeringText(const Variable &var, const RawNumber &raw) {
    if (!var.Scaled() && !var.precision)
        return raw.text;
    const double value = raw.number * var.scale + var.offset;
    const std::optional<float> f = ToFloat(value);
    if (IsFloat(var.type) && !var.precision)
        return var.type == ValueType::Float32 && f ? ShortestFloat(*f) : ShortestDouble(value);
    return Fixed(value, Decimals(var));
}

TypedValue Value(const QString &text, double raw, const QString &hex) {
    TypedValue value;
    value.text = text;
    bool ok = false;
    value.number = text.toDouble(&ok);
    if (!ok)
        value.number = raw; // "nan", "inf": not scaled into anything else
    value.json = value.number;
    value.raw = raw;
    value.hex = hex;
    return value;
}

TypedValue WordValue(const Variable &var, uint64_t bits) {
    const RawNumber raw = RawOf(var, bits);
    return Value(EngineeringText(var, raw), raw.number, Hex(bits, 4 * WordsPerValue(var.type)));
}

// Up to the first NUL. A device's bytes are printed and published, so a
// control character among them is shown as the replacement character.
TypedValue StringValue(const Variable &var, const QByteArray &raw) {
    QByteArray bytes;
    QString hex = QStringLiteral("0x");
    for (int i = 0; i < var.count; ++i) {
        const uint16_t word = 2 * i + 1 < raw.size() ? WordAt(raw, i) : 0;
        const auto high = static_cast<char>(word >> 8);
        const auto low = static_cast<char>(word & 0xFF);
        bytes.append(var.stringSwapped ? low : high);
        bytes.append(var.stringSwapped ? high : low);
        hex += Hex(word, 4).mid(2);
    }
    const int end = bytes.indexOf('\0');
    QString text = QString::fromUtf8(end < 0 ? bytes : bytes.left(end));
    for (QChar &c : text)
        if (c.category() == QChar::Other_Control)
            c = QChar::ReplacementCharacter;
    TypedValue value;
    value.text = text;
    value.json = text;
    value.hex = hex;
    return value;
}

bool ParseBool(const QString &text, uint64_t *bit) {
    const QString lower = text.toLower();
    if (lower == QLatin1String("1") || lower == QLatin1String("true") ||
        lower == QLatin1String("on"))
        *bit = 1;
    else if (lower == QLatin1String("0") || lower == QLatin1String("false") ||
             lower == QLatin1String("off"))
        *bit = 0;
    else
        return false;
    return true;
}

// "21.0" is 21: the broker's clients (Home Assistant's number among them)
// send a whole number as a float. Only zeros may follow the point, so the
// integer is read exactly, however wide.
QString WithoutZeroFraction(const QString &text) {
    static const QRegularExpression zeroFraction(QStringLiteral("^([+-]?\\d+)\\.0*$"));
    const QRegularExpressionMatch match = zeroFraction.match(text);
    return match.hasMatch() ? match.captured(1) : text;
}

// An integer as it stands: decimal within the type's range (a zero fraction
// allowed), or 0x and the raw bits.
bool ParseInteger(const Variable &var, const QString &given, uint64_t *raw) {
    bool ok = false;
    const int width = WidthInBits(var);
    const uint64_t widest = width == 64 ? ~uint64_t(0) : (uint64_t(1) << width) - 1;
    if (given.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) {
        const qulonglong bits = given.mid(2).toULongLong(&ok, 16);
        *raw = bits;
        return ok && bits <= widest;
    }
    const QString text = WithoutZeroFraction(given);
    if (!IsSigned(var)) {
        const qulonglong number = text.toULongLong(&ok);
        *raw = number;
        return ok && number <= widest;
    }
    const qlonglong number = text.toLongLong(&ok);
    const qlonglong high =
        width == 64 ? std::numeric_limits<qlonglong>::max() : (qlonglong(1) << (width - 1)) - 1;
    *raw = uint64_t(number) & widest;
    return ok && number >= -high - 1 && number <= high;
}

bool ParseFloat(ValueType type, double number, uint64_t *raw) {
    if (type == ValueType::Float64) {
        std::memcpy(raw, &number, sizeof number);
        return std::isfinite(number);
    }
    const std::optional<float> f = ToFloat(number);
    uint32_t bits = 0;
    if (f)
        std::memcpy(&bits, &*f, sizeof bits);
    *raw = bits;
    return f.has_value();
}

// The raw numbers an integer type or field holds: from `low` to before `end`.
struct RawRange {
    double low;
    double end;
};

RawRange RangeOf(const Variable &var) {
    const double span = std::ldexp(1.0, WidthInBits(var));
    return IsSigned(var) ? RawRange{-span / 2, span / 2} : RawRange{0, span};
}

QString RangeText(const Variable &var, const RawRange &range) {
    const auto shown = [&var](double raw) {
        return EngineeringText(var, {QString::number(raw, 'f', 0), raw});
    };
    const QString low = shown(range.low);
    const QString high = shown(range.end - 1);
    return var.scale > 0 ? QStringLiteral("%1 to %2").arg(low, high)
                         : QStringLiteral("%1 to %2").arg(high, low);
}

QString NotAValue(const Variable &var, const QString &text) {
    return QStringLiteral("\"%1\" is not a %2 value (variable \"%3\")")
        .arg(Quoted(text), TypeText(var), var.name);
}

// A value as it stands, without scale or offset.
bool ParsePlain(const Variable &var, const QString &text, uint64_t *raw) {
    bool ok = false;
    if (var.type == ValueType::Bool || (var.field && var.field->single))
        return ParseBool(text, raw);
    if (IsFloat(var.type)) {
        const double number = text.toDouble(&ok);
        return ok && ParseFloat(var.type, number, raw);
    }
    return ParseInteger(var, text, raw);
}

// An engineering value turned back into the raw number the device keeps:
// (value - offset) / scale, rounded for an integer; 0x gives the raw bits.
bool ParseScaled(const Variable &var, const QString &text, uint64_t *raw, QString *error) {
    if (!IsFloat(var.type) && text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) {
        if (ParseInteger(var, text, raw))
            return true;
        *error = NotAValue(var, text);
        return false;
    }
    bool ok = false;
    const double asked = text.toDouble(&ok);
    if (!ok || !std::isfinite(asked)) {
        *error = NotAValue(var, text);
        return false;
    }
    const double exact = (asked - var.offset) / var.scale;
    if (IsFloat(var.type)) {
        if (!ParseFloat(var.type, exact, raw)) {
            *error = QStringLiteral("%1 is out of range for \"%2\"").arg(Quoted(text), var.name);
            return false;
        }
        return true;
    }
    const double rounded = std::round(exact);
    const RawRange range = RangeOf(var);
    if (!(rounded >= range.low && rounded < range.end)) {
        *error = QStringLiteral("%1 is out of range for \"%2\": %3")
                     .arg(Quoted(text), var.name, RangeText(var, range));
        return false;
    }
    // Rounding is off by half a step at most, unless the double cannot
    // hold the raw number (beyond 2^53) or the value.
    const double back = rounded * var.scale + var.offset;
    if (std::fabs(back - asked) > std::fabs(var.scale) * (0.5 + 1e-9)) {
        *error = QStringLiteral("%1 cannot be written to \"%2\": the nearest value it takes is %3")
                     .arg(Quoted(text), var.name, ShortestDouble(back));
        return false;
    }
    *raw = IsSigned(var) ? uint64_t(static_cast<int64_t>(rounded)) : static_cast<uint64_t>(rounded);
    if (IsSigned(var) && WidthInBits(var) < 64)
        *raw &= (uint64_t(1) << WidthInBits(var)) - 1;
    return true;
}

// One value into the bits of its registers: a field's in its place.
bool ParseOne(const Variable &var, const QString &text, uint64_t *bits, QString *error) {
    uint64_t raw = 0;
    if (var.Scaled()) {
        if (!ParseScaled(var, text, &raw, error))
            return false;
    } else if (!ParsePlain(var, text, &raw)) {
        *error = NotAValue(var, text);
        return false;
    }
    *bits = var.field ? raw << var.field->shift : raw;
    return true;
}

// Padded with NULs to the variable's registers; a control character would
// not read back, and a NUL would end the text early.
bool EncodeString(const Variable &var, const QString &text, QByteArray *raw, QString *error) {
    if (std::any_of(text.begin(), text.end(),
                    [](QChar c) { return c.category() == QChar::Other_Control; })) {
        *error = QStringLiteral("the text for \"%1\" holds a control character").arg(var.name);
        return false;
    }
    QByteArray bytes = text.toUtf8();
    if (bytes.size() > 2 * var.count) {
        *error =
            QStringLiteral("\"%1\" does not fit \"%2\": %3 bytes, and its %4 registers hold %5")
                .arg(Quoted(text), var.name, QString::number(bytes.size()),
                     QString::number(var.count), QString::number(2 * var.count));
        return false;
    }
    bytes.append(QByteArray(2 * var.count - bytes.size(), '\0'));
    QByteArray words;
    for (int i = 0; i < var.count; ++i) {
        const auto first = static_cast<uint8_t>(bytes.at(2 * i));
        const auto second = static_cast<uint8_t>(bytes.at(2 * i + 1));
        PutWord(words, var.stringSwapped ? static_cast<uint16_t>(second << 8 | first)
                                         : static_cast<uint16_t>(first << 8 | second));
    }
    *raw = words;
    return true;
}

} // namespace

QList<TypedValue> DecodeValues(const Variable &var, const QByteArray &raw) {
    if (var.type == ValueType::String)
        return {StringValue(var, raw)};
    QList<TypedValue> values;
    for (int i = 0; i < var.count; ++i) {
        if (var.IsBitArea()) {
            const bool on = i < raw.size() && raw.at(i) != 0;
            values << Value(on ? QStringLiteral("1") : QStringLiteral("0"), on,
                            on ? QStringLiteral("0x1") : QStringLiteral("0x0"));
        } else {
            values << WordValue(var, BitsAt(var, raw, i));
        }
    }
    return values;
}

bool EncodeValues(const Variable &var, const QString &text, QByteArray *raw, QString *error) {
    if (var.type == ValueType::String)
        return EncodeString(var, text, raw, error);
    const QStringList parts = text.split(QLatin1Char(','));
    if (parts.size() != var.count) {
        *error = QStringLiteral("\"%1\" holds %2 value%3 but %4 %5 given")
                     .arg(var.name, QString::number(var.count),
                          var.count == 1 ? QString() : QStringLiteral("s"),
                          QString::number(parts.size()),
                          parts.size() == 1 ? QStringLiteral("was") : QStringLiteral("were"));
        return false;
    }
    QByteArray bytes;
    for (const QString &part : parts) {
        uint64_t bits = 0;
        QString problem;
        if (!ParseOne(var, part.trimmed(), &bits, &problem)) {
            *error = problem;
            return false;
        }
        if (var.IsBitArea())
            bytes.append(static_cast<char>(bits));
        else
            PutBits(var, bits, bytes);
    }
    *raw = bytes;
    return true;
}

bool PayloadText(const QByteArray &payload, QString *text, QString *reason) {
    if (payload.contains('\0')) {
        *reason = QStringLiteral("the payload holds a NUL byte");
        return false;
    }
    *text = QString::fromUtf8(payload.constData(), payload.size());
    if (text->toUtf8() != payload) {
        *reason = QStringLiteral("the payload is not valid UTF-8");
        return false;
    }
    return true;
}

bool EncodeWrite(const Variable &var, const QString &text, QByteArray *raw, QString *reason) {
    if (!var.AreaTakesWrites()) {
        *reason =
            QStringLiteral("\"%1\" is %2, which is read-only").arg(var.name, ReadOnlyPlace(var));
        return false;
    }
    if (!var.TakesWrites()) {
        *reason = QStringLiteral("\"%1\" is bits of a register that holds others too; its write "
                                 "is refused unless \"writable_bit\": true")
                      .arg(var.name);
        return false;
    }
    return EncodeValues(var, text, raw, reason);
}

ValueRange EngineeringRange(const Variable &var) {
    // A double holds a scaled float's ends only up to its own largest.
    const auto scaled = [&var](double raw) {
        const double value = raw * var.scale + var.offset;
        return std::isfinite(value) ? value
                                    : std::copysign(std::numeric_limits<double>::max(), value);
    };
    if (IsFloat(var.type)) {
        const double largest = var.type == ValueType::Float32
                                   ? double(std::numeric_limits<float>::max())
                                   : std::numeric_limits<double>::max();
        const double a = scaled(-largest);
        const double b = scaled(largest);
        return {std::min(a, b), std::max(a, b), 0};
    }
    // With the decimals that scale and offset need, 6553.5 and not
    // 6553.500000000001.
    const int decimals = std::max(DecimalsOf(var.scale), DecimalsOf(var.offset));
    const auto shown = [&](double raw) {
        return QString::number(scaled(raw), 'f', decimals).toDouble();
    };
    const RawRange raw = RangeOf(var);
    const double a = shown(raw.low);
    const double b = shown(raw.end - 1);
    return {std::min(a, b), std::max(a, b), std::fabs(var.scale)};
}

QByteArray MergeWrite(const Variable &var, const QByteArray &current, const QByteArray &written) {
    if (!var.field)
        return written;
    const uint64_t mask = FieldMask(*var.field);
    QByteArray merged;
    for (int i = 0; i < var.count; ++i)
        PutBits(var, (BitsAt(var, current, i) & ~mask) | (BitsAt(var, written, i) & mask), merged);
    return merged;
}

} // namespace vantor::poll
