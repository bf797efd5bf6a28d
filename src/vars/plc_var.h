// Record operations on PlcVar beyond the plain copy that C++ gives it.
#ifndef VANTOR_VARS_PLC_VAR_H
#define VANTOR_VARS_PLC_VAR_H

#include <vantorcore9/records.h>

// Every member of `source` but its value; `target`'s value is emptied. The
// result record is filled this way, so it never carries value bytes.
inline void CopyWithoutValue(const PlcVar &source, PlcVar &target) {
    target = source;
    target.value.clear();
}

#endif
