// Record operations on PlcVar beyond the plain copy that C++ gives it.
#ifndef VANTOR_VARS_PLC_VAR_H
#define VANTOR_VARS_PLC_VAR_H

#include <vantorcore9/records.h>

#include <cstdint>

namespace vantor::vars {

// Every member of `source` but its value; `target`'s value is emptied. The
// result record is filled this way, so it never carries value bytes.
inline void CopyWithoutValue(const PlcVar &source, PlcVar &target) {
    target = source;
    target.value.clear();
}

// A station goes out as one byte: 256 would become the broadcast address 0,
// which every PLC on the line executes, so such a station is never served.
inline bool IsSendableStation(int32_t station) { return station >= 0 && station <= 255; }

} // namespace vantor::vars

#endif
