#include "driver/vantor_core9.h"

// Placeholder until request scheduling lands.
PendingRequest *VantorCore9::ComCommunication() { return nullptr; }
