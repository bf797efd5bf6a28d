// What vantor-poll prints as text: the live table, plain lines, the final
// summary and trace lines. The JSON forms are the snapshot's own.
#ifndef VANTOR_POLL_REPORT_H
#define VANTOR_POLL_REPORT_H

#include "engine/poll_session.h"
#include "engine/snapshot.h"

#include <QtCore/QString>

namespace vantor::poll {

// A value's status as people read it: "good", "no value yet",
// "bad address (exception 02)", "station offline".
QString StatusText(const ValueSnapshot &value);
// The value's age, "120 ms" or "12.5 s"; "never" when not every part was read.
QString Age(const ValueSnapshot &value);
QString HexBytes(const QByteArray &bytes);
QString AreaAddress(const Variable &var); // e.g. "3:200", "holding_register:100"
// Seconds since `origin`, with microseconds: "0.012345 tx st1 01 03 ..." for
// a frame, "0.012345 line st1 guard ..." for a decision of the line's.
QString TraceLine(const TraceEvent &event, Clock::time_point origin);

QString StatsLine(const Snapshot &snapshot);
QString StationLines(const Snapshot &snapshot);
// The table drawn in place on a terminal (without the cursor control).
QString RenderTable(const Snapshot &snapshot, const QString &title);
// One line per variable, for logs and pipes.
QString RenderPlainValues(const Snapshot &snapshot);
// A station's state as people read it, e.g. "offline, next probe in 8 s",
// "retrying: setup failed, next set-up in 2 s".
QString StationStateText(const StationHealth &health);
// A set-up write's outcome for the log: "station 2: set-up write \"mode\"
// (holding_register:100 = 3) acknowledged", or "... failed: REASON".
QString SetupLine(const SetupNote &note);
QString RenderSummary(const Snapshot &snapshot);
// The value of a one-shot read, as "name = value (hex)".
QString OneShotLine(const Variable &var, const QByteArray &raw);

} // namespace vantor::poll

#endif
