#include "driver/vantor_core9.h"

// Placeholder until read-list compilation lands.
int VantorCore9::ReCreatReadVarList(const QList<VarDesc> &) { return 0; }
