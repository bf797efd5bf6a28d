#include "vars/address_conversion.h"

#include <QtCore/QStringList>

#include <limits>

namespace vantor::vars {

int32_t ConvertPlcAddress(int32_t area, const QString &text) {
    if (!IsBitArea(area))
        return text.toInt() / 2; // invalid text converts to 0

    if (text.indexOf(QLatin1Char('.')) < 0)
        return -1;
    const QStringList parts = text.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    // In 64 bits: a large byte number must not wrap into a valid small bit.
    const int64_t bit = int64_t(parts.at(0).toInt()) * 8 + parts.at(1).toInt();
    if (bit > std::numeric_limits<int32_t>::max() || bit < std::numeric_limits<int32_t>::min())
        return -1;
    return int32_t(bit);
}

} // namespace vantor::vars
