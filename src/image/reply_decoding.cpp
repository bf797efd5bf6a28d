#include "driver/vantor_core9.h"

// Placeholder until reply decoding lands.
void VantorCore9::DecodeReply(const QByteArray &) {}
