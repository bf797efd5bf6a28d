// The host's side of the driver's poll loop: hands the driver its settings
// and variables, runs ComCommunication -> send -> reply -> DataCom one
// exchange at a time, and keeps what a person watching the link wants to
// know: per-station health, run statistics, cycle boundaries and the age of
// every value.
#ifndef VANTOR_POLL_POLL_SESSION_H
#define VANTOR_POLL_POLL_SESSION_H

#include "driver_api.h"
#include "options.h"
#include "serial_line.h"
#include "station_health.h"

#include <QtCore/QMap>
#include <QtCore/QSet>

#include <functional>
#include <optional>

namespace vantor::poll {

struct RunStats {
    uint64_t cycles = 0;
    uint64_t requests = 0;
    uint64_t goodReplies = 0;
    uint64_t retries = 0;
    uint64_t giveUps = 0;
    Clock::duration lastCycle{};
    Clock::duration allCycles{};
};

struct ValueSnapshot {
    const Variable *var = nullptr;
    QByteArray raw;                     // host encoding, Units() bits or words
    std::optional<Clock::duration> age; // since the last good reply covering it
};

struct Snapshot {
    Clock::duration elapsed{};
    RunStats stats;
    QMap<int, StationHealth> stations;
    QList<ValueSnapshot> values;
};

struct TraceEvent {
    Clock::time_point at;
    bool sent = false; // false: what came back
    int station = 0;
    QByteArray bytes;
    QString note;
};

struct StepResult {
    bool exchanged = false; // false: the driver had nothing to send
    bool lineLost = false;
    bool cycleEnded = false;
};

class PollSession {
  public:
    PollSession(const DriverApi &api, SerialLine &line, const Options &options);
    ~PollSession();
    PollSession(const PollSession &) = delete;
    PollSession &operator=(const PollSession &) = delete;

    // Hands over ComInfo and the callback and checks every address text with
    // the driver; false with a message naming the variable it refuses.
    bool Setup(QString *error);
    // Compiles the variables into the driver's cyclic read list.
    void StartCyclicPolling();

    // One exchange of the poll loop.
    StepResult Step();
    // The next cycle's time counts from now (after a pause between cycles).
    void RestartCycleClock() { cycleStartedAt_ = Clock::now(); }

    // One-shot requests; each runs the poll loop until it is answered or
    // given up. False with the reason in `failure`.
    bool ReadOnce(const Variable &var, QByteArray *raw, QString *failure);
    bool WriteOnce(const Variable &var, const QByteArray &raw, QString *failure);

    Snapshot TakeSnapshot();
    QByteArray CurrentRaw(const Variable &var);

    std::function<void(const TraceEvent &)> onTrace;
    std::function<bool()> stopRequested = [] { return false; };

  private:
    int WordWriteRequests(int firstWord, int words) const;

    struct RequestKey {
        int station, area, address, count;
        bool operator==(const RequestKey &o) const {
            return station == o.station && area == o.area && address == o.address &&
                   count == o.count;
        }
    };
    struct OneShot {
        int hostId = -1;
        int station = 0;
        int requestsLeft = 0; // writes: requests still to finish
        bool done = false;
        bool failed = false;
        QString failure;
    };

    static int Callback(int32_t tag, int32_t requestKind, int32_t hostId, int32_t status);
    static bool IsCyclic(const PlcVar &var) { return var.direction == 0 && var.hostId == -1; }
    static RequestKey KeyOf(const PlcVar &var) {
        return {var.station, var.area, var.address, var.count};
    }
    bool RunUntilDone(OneShot &shot, QString *failure);
    void AfterExchange(const PlcVar &sent, Outcome outcome, const ReplyVerdict &verdict);
    void MarkFresh(const PlcVar &block, Clock::time_point at);
    void FailOneShots(int station, const QString &reason);
    StationHealth &HealthOf(int station) { return stations_[station]; }

    const DriverApi &api_;
    SerialLine &line_;
    const Options &options_;
    ComInfo info_{};
    Clock::time_point started_;
    RunStats stats_;
    QMap<int, StationHealth> stations_;
    QMap<const Variable *, Clock::time_point> freshAt_;
    Outcome lastOutcome_ = Outcome::Success;
    int triesOfRequest_ = 0;
    std::optional<RequestKey> cycleStart_;
    Clock::time_point cycleStartedAt_;
    uint64_t cyclicFinishedInCycle_ = 0;
    OneShot *activeShot_ = nullptr;
    int nextHostId_ = 1;
};

} // namespace vantor::poll

#endif
