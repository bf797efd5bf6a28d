#include "driver/vantor_core9.h"

// Placeholders until the frame builders land.
void VantorCore9::BuildCrcRead(const PlcVar &) {}
void VantorCore9::BuildCrcWrite(const PlcVar &) {}
void VantorCore9::BuildSumRead(const PlcVar &) {}
void VantorCore9::BuildSumWrite(const PlcVar &) {}
