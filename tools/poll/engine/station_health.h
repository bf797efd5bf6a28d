// Per-station health: what every exchange with a station came to, judged from
// the reply bytes before they go to the driver, and what the driver made of
// it; reply latencies; and the station's state.
#ifndef VANTOR_POLL_STATION_HEALTH_H
#define VANTOR_POLL_STATION_HEALTH_H

#include "engine/bus_load.h"
#include "engine/histogram.h"

#include <QtCore/QByteArray>
#include <QtCore/QMap>
#include <QtCore/QString>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace vantor::poll {

// What a reply looks like on the wire, before the driver checks it.
enum class ReplyFault {
    None,      // expected length, CRC right
    Timeout,   // nothing arrived
    Exception, // a Modbus exception reply (function code with 0x80 set, CRC right)
    Length,    // too short or too long
    Crc,       // expected length, CRC wrong
    Unusable,  // a late reply ran into the answer: neither could be taken
};

struct ReplyVerdict {
    ReplyFault fault = ReplyFault::None;
    int exceptionCode = 0;
};

// `expected` 0 means no reply was expected (broadcast): an empty reply is fine.
ReplyVerdict ClassifyReply(const QByteArray &reply, int expected);

// The driver's verdict, from the result code DataCom returned.
enum class DriverDecision { Success, Retry, GiveUp };
DriverDecision DecisionOf(int resultCode);

// A few words on a fault, for messages.
QString DescribeFault(const ReplyVerdict &verdict);

enum class StationState { Unknown, Online, Retrying, Offline };
const char *StateName(StationState state);

// Latency samples of the most recent replies, for the median and the 99th
// percentile of a long run without unbounded memory.
class LatencyStats {
  public:
    void Add(std::chrono::microseconds latency);
    bool Empty() const { return samples_.empty(); }
    std::chrono::microseconds Percentile(double fraction) const;

  private:
    static constexpr std::size_t kWindow = 8192;
    std::vector<std::chrono::microseconds> samples_;
    std::size_t next_ = 0;
};

// A station's reply time-out with --timeout auto, as a snapshot shows it.
struct TimeoutHealth {
    std::chrono::microseconds value{0}; // for a reply of no wire time
    bool learnt = false;                // else still the first one
    // Since the learnt time-out last changed.
    std::optional<std::chrono::steady_clock::duration> changedAgo;
};

struct StationHealth {
    uint64_t requests = 0;
    uint64_t goodReplies = 0;
    uint64_t retries = 0;
    uint64_t giveUps = 0;
    uint64_t timeouts = 0;
    uint64_t crcErrors = 0;
    uint64_t lengthErrors = 0;
    uint64_t exceptionReplies = 0;
    uint64_t rejected = 0; // looked right on the wire, refused by the driver
    uint64_t unusable = 0; // exchanges spoilt by a late reply running into the answer
    QMap<int, uint64_t> exceptionsByCode;
    // Late replies seen: thrown away after a time-out, or spoiling an exchange.
    uint64_t lateReplies = 0;
    uint64_t syncs = 0;                 // sent before a request, as its station still owed replies
    LatencyStats latency;               // the recent replies, for percentiles
    DurationHistogram latencyHistogram; // every reply since the start
    // The writes the host asked for: queued, acknowledged by the station,
    // failed, and queued again after another request's give-up purged them.
    uint64_t writesQueued = 0;
    uint64_t writesAcknowledged = 0;
    uint64_t writesFailed = 0;
    uint64_t writesRequeued = 0;
    // Its set-up written whole, and attempts that failed.
    uint64_t setups = 0;
    uint64_t setupFailures = 0;
    // A give-up leaves a station retrying; the poll plan demotes it to offline.
    StationState state = StationState::Unknown;
    std::optional<std::chrono::steady_clock::duration> offlineFor;  // while offline
    std::optional<std::chrono::steady_clock::duration> nextProbeIn; // while offline
    // Why it is retrying, "setup failed", with the failure and when the
    // set-up is tried again; in a snapshot only.
    QString reason;
    QString setupFailure;
    std::optional<std::chrono::steady_clock::duration> nextSetupIn;
    BusShare busLoad;                     // its exchanges' share of the line; in a snapshot only
    std::optional<TimeoutHealth> timeout; // with --timeout auto; in a snapshot only

    // One exchange: what arrived, and what the driver returned for it.
    void Record(const ReplyVerdict &verdict, DriverDecision decision,
                std::chrono::microseconds latency);
};

} // namespace vantor::poll

#endif
