#ifndef VANTOR_VARS_ADDRESS_CONVERSION_H
#define VANTOR_VARS_ADDRESS_CONVERSION_H

#include <QtCore/QString>

#include <cstdint>

namespace vantor::vars {

inline bool IsBitArea(int32_t area) { return area >= 0 && area <= 2; }

// Bit number ("byte.bit", areas 0-2) or word number (any other area: a byte
// offset halved toward zero). Negative means the text is no valid address.
int32_t ConvertPlcAddress(int32_t area, const QString &text);

} // namespace vantor::vars

#endif
