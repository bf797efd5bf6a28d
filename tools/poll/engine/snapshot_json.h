// The snapshot as JSON: one object per cycle for --json, and the pieces of it
// that the command answers and the gateway publish.
#ifndef VANTOR_POLL_SNAPSHOT_JSON_H
#define VANTOR_POLL_SNAPSHOT_JSON_H

#include "engine/snapshot.h"

#include <QtCore/QJsonObject>

namespace vantor::poll {

QJsonObject CycleJson(const Snapshot &snapshot);
// One station's state, counters and latencies.
QJsonObject StationJson(int station, const StationHealth &health);
// One value as CycleJson lists it, with its status.
QJsonObject ValueObject(const ValueSnapshot &value);
// A share of the line by window: {"1m": 0.42, "5m": 0.4, "15m": 0.38}.
QJsonObject BusLoadJson(const BusShare &load);
// The least time one cycle of the cyclic list takes on the wire, and each
// block's part of it.
QJsonObject PlanJson(const Snapshot &snapshot);
// A value's status for scripts: good, none, bad-address, offline.
const char *StatusName(ValueStatus status);

} // namespace vantor::poll

#endif
