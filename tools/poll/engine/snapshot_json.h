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
// A value's status for scripts: good, none, bad-address, offline.
const char *StatusName(ValueStatus status);

} // namespace vantor::poll

#endif
