#include "config/typed_view.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace vantor::poll {
namespace {

uint16_t WordAt(const QByteArray &raw, int index) {
    const auto low = static_cast<uint8_t>(raw.at(2 * index));
    const auto high = static_cast<uint8_t>(raw.at(2 * index + 1));
    return static_cast<uint16_t>(low | high << 8);
}

void PutWord(QByteArray &raw, uint16_t word) {
    raw.append(static_cast<char>(word & 0xFF));
    raw.append(static_cast<char>(word >> 8));
}

QString Hex(uint32_t bits, int digits) {
    return QStringLiteral("0x") +
           QString::number(bits, 16).rightJustified(digits, QLatin1Char('0')).toUpper();
}

TypedValue FromBits(uint32_t bits, ValueType type) {
    TypedValue value;
    switch (type) {
    case ValueType::Bool:
        value.number = bits & 1;
        value.hex = Hex(bits & 1, 1);
        break;
    case ValueType::Int16:
        value.number = static_cast<int16_t>(bits);
        value.hex = Hex(bits, 4);
        break;
    case ValueType::UInt16:
        value.number = static_cast<uint16_t>(bits);
        value.hex = Hex(bits, 4);
        break;
    case ValueType::Int32:
        value.number = static_cast<int32_t>(bits);
        value.hex = Hex(bits, 8);
        break;
    case ValueType::UInt32:
        value.number = bits;
        value.hex = Hex(bits, 8);
        break;
    case ValueType::Float32: {
        float f = 0;
        std::memcpy(&f, &bits, sizeof f);
        value.number = f;
        value.hex = Hex(bits, 8);
        value.decimal = QString::number(f, 'g', 7);
        return value;
    }
    }
    value.decimal = QString::number(static_cast<long long>(value.number));
    return value;
}

bool ParseOne(ValueType type, const QString &text, uint32_t *bits) {
    bool ok = false;
    const QString t = text.trimmed();
    if (type == ValueType::Bool) {
        const QString lower = t.toLower();
        if (lower == QLatin1String("1") || lower == QLatin1String("true") ||
            lower == QLatin1String("on"))
            *bits = 1;
        else if (lower == QLatin1String("0") || lower == QLatin1String("false") ||
                 lower == QLatin1String("off"))
            *bits = 0;
        else
            return false;
        return true;
    }
    if (type == ValueType::Float32) {
        // Up to half a step above the largest float rounds to it: the largest
        // float printed with its nine digits (3.4028235e38) is a float too.
        const double d = t.toDouble(&ok);
        constexpr double kRoundsToInfinity = 0x1.ffffffp+127;
        if (!ok || !(std::fabs(d) < kRoundsToInfinity))
            return false;
        const auto largest = static_cast<double>(std::numeric_limits<float>::max());
        const auto f = static_cast<float>(std::clamp(d, -largest, largest));
        std::memcpy(bits, &f, sizeof f);
        return true;
    }
    // Integers: decimal, or hex with 0x giving the raw bits.
    long long number = 0;
    const bool hex = t.startsWith(QLatin1String("0x"), Qt::CaseInsensitive);
    if (hex) {
        const unsigned long long raw = t.mid(2).toULongLong(&ok, 16);
        const unsigned long long width =
            WordsPerValue(type) == 2 ? 0xFFFFFFFFull : static_cast<unsigned long long>(0xFFFF);
        if (!ok || raw > width)
            return false;
        *bits = static_cast<uint32_t>(raw);
        return true;
    }
    number = t.toLongLong(&ok);
    if (!ok)
        return false;
    long long low = 0;
    long long high = 0;
    switch (type) {
    case ValueType::Int16:
        low = std::numeric_limits<int16_t>::min();
        high = std::numeric_limits<int16_t>::max();
        break;
    case ValueType::UInt16:
        high = std::numeric_limits<uint16_t>::max();
        break;
    case ValueType::Int32:
        low = std::numeric_limits<int32_t>::min();
        high = std::numeric_limits<int32_t>::max();
        break;
    default:
        high = std::numeric_limits<uint32_t>::max();
        break;
    }
    if (number < low || number > high)
        return false;
    *bits = static_cast<uint32_t>(number);
    return true;
}

// A value is quoted in a refusal, and a broker's client may send anything:
// no more than the start of it, so that no answer grows with the request.
QString Quoted(const QString &text) {
    constexpr int kShown = 64;
    if (text.size() <= kShown)
        return text;
    const int cut = text.at(kShown - 1).isHighSurrogate() ? kShown - 1 : kShown;
    return text.left(cut) + QStringLiteral("...");
}

} // namespace

QList<TypedValue> DecodeValues(const Variable &var, const QByteArray &raw) {
    QList<TypedValue> values;
    const int width = var.IsBitArea() ? 1 : WordsPerValue(var.type);
    for (int i = 0; i < var.count; ++i) {
        uint32_t bits = 0;
        if (var.IsBitArea()) {
            bits = i < raw.size() && raw.at(i) != 0 ? 1 : 0;
        } else if (2 * width * (i + 1) <= raw.size()) {
            const uint16_t first = WordAt(raw, width * i);
            if (width == 1) {
                bits = first;
            } else {
                const uint16_t second = WordAt(raw, width * i + 1);
                bits = var.order == WordOrder::HighFirst ? uint32_t(first) << 16 | second
                                                         : uint32_t(second) << 16 | first;
            }
        }
        values << FromBits(bits, var.type);
    }
    return values;
}

bool EncodeValues(const Variable &var, const QString &text, QByteArray *raw, QString *error) {
    const QStringList parts = text.split(QLatin1Char(','));
    if (parts.size() != var.count) {
        *error = QStringLiteral("\"%1\" holds %2 value%3 but %4 %5 given")
                     .arg(var.name)
                     .arg(var.count)
                     .arg(var.count == 1 ? QString() : QStringLiteral("s"))
                     .arg(parts.size())
                     .arg(parts.size() == 1 ? QStringLiteral("was") : QStringLiteral("were"));
        return false;
    }
    QByteArray bytes;
    for (const QString &part : parts) {
        uint32_t bits = 0;
        if (!ParseOne(var.type, part, &bits)) {
            *error = QStringLiteral("\"%1\" is not a %2 value (variable \"%3\")")
                         .arg(Quoted(part.trimmed()), TypeName(var.type), var.name);
            return false;
        }
        if (var.IsBitArea()) {
            bytes.append(static_cast<char>(bits));
        } else if (WordsPerValue(var.type) == 1) {
            PutWord(bytes, static_cast<uint16_t>(bits));
        } else {
            const auto high = static_cast<uint16_t>(bits >> 16);
            const auto low = static_cast<uint16_t>(bits & 0xFFFF);
            PutWord(bytes, var.order == WordOrder::HighFirst ? high : low);
            PutWord(bytes, var.order == WordOrder::HighFirst ? low : high);
        }
    }
    *raw = bytes;
    return true;
}

bool EncodeWrite(const Variable &var, const QString &text, QByteArray *raw, QString *reason) {
    if (!var.AreaTakesWrites()) {
        *reason = QStringLiteral("\"%1\" is in area 0, which is read-only").arg(var.name);
        return false;
    }
    return EncodeValues(var, text, raw, reason);
}

} // namespace vantor::poll
