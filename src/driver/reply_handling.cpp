#include "driver/vantor_core9.h"

// Placeholder until reply handling lands.
PlcVar *VantorCore9::DataCom(const QByteArray &, int) {
    lastResult.resultCode = 1;
    return &lastResult;
}
