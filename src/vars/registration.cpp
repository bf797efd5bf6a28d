#include "driver/vantor_core9.h"

// Placeholders until registration lands.
int VantorCore9::AddListReadVar(const PlcVar &) { return 0; }
int VantorCore9::AddListWriteVar(const PlcVar &, int) { return 0; }
int VantorCore9::AddListOnceReadVar(PlcVar &, int) { return 0; }
