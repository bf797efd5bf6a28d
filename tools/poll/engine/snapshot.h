// What the engine shows of itself: every value with its status and age,
// every station's health, the run's statistics, and the trace of what went
// over the line. The console and the gateway render these; they need
// nothing else of the engine to do so.
#ifndef VANTOR_POLL_SNAPSHOT_H
#define VANTOR_POLL_SNAPSHOT_H

#include "config/variables.h"
#include "engine/bus_load.h"
#include "engine/histogram.h"
#include "engine/station_health.h"
#include "line/link_settings.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <cstdint>
#include <optional>

namespace vantor::poll {

enum class ValueStatus { Good, None, BadAddress, Offline };

struct RunStats {
    uint64_t cycles = 0;
    uint64_t requests = 0;
    uint64_t goodReplies = 0;
    uint64_t answers = 0; // good replies and exception replies: the station is there
    uint64_t retries = 0;
    uint64_t giveUps = 0;
    uint64_t linkLosses = 0; // the link was lost and opened again, or not yet
    Clock::duration lastCycle{};
    Clock::duration allCycles{};
    DurationHistogram cycleTimes;
    BusShare busLoad; // every exchange's share of the line; in a snapshot only
};

struct ValueSnapshot {
    const Variable *var = nullptr;
    QByteArray raw;                          // host encoding, Units() bits or words
    std::optional<Clock::duration> age;      // of its oldest unit, when every unit was read
    std::optional<Clock::time_point> readAt; // the same as a time: the read of its oldest unit
    ValueStatus status = ValueStatus::None;
    int exceptionCode = 0;                // with ValueStatus::BadAddress
    QMap<int, uint64_t> exceptionsByCode; // exception replies to requests for it
    // Where its reads and writes go on the wire, e.g. "03:100" and "06:100"
    // (WireReadText, WireWriteText); in a whole snapshot only.
    QString readPlace;
    QString writePlace;
    // Its share of the line: of each read, the part its units take of the
    // units the read covers, and its writes whole. In a whole snapshot only.
    BusShare busLoad;
};

// A block of the cyclic list as its exchange takes the line at the least:
// the request, the reply it expects, and the silences after both.
struct CycleBlock {
    int station = 0;
    QString read; // where it reads on the wire, e.g. "03:100-222"
    int requestBytes = 0;
    int replyBytes = 0;
    std::chrono::nanoseconds wire{};
    QStringList variables; // the names of those it covers
};

struct Snapshot {
    Clock::duration elapsed{};
    bool linkDown = false; // the link is lost, and not yet open again
    RunStats stats;
    QMap<int, StationHealth> stations;
    QList<ValueSnapshot> values;
    // The blocks of the cyclic list as they last went out, in block order;
    // one cycle takes at least the sum of their wire times.
    QList<CycleBlock> cycleBlocks;
};

struct TraceEvent {
    Clock::time_point at;
    bool sent = false; // false: what came back
    int station = 0;
    QByteArray bytes;
    QString note;
    bool line = false; // a decision of the line's: only its note, no bytes
};

inline double Millis(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::microseconds>(d).count() / 1000.0;
}

inline double ExchangesPerSecond(const Snapshot &s) {
    const double seconds = Millis(s.elapsed) / 1000.0;
    return seconds > 0 ? s.stats.requests / seconds : 0;
}

} // namespace vantor::poll

#endif
