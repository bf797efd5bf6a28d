// The host's side of the driver's poll loop: hands the driver its settings
// and variables, runs ComCommunication -> send -> reply -> DataCom one
// exchange at a time, and keeps what a person watching the link wants to
// know: per-station health, run statistics and cycle boundaries. The poll
// plan it drives keeps each value's status and age.
#ifndef VANTOR_POLL_POLL_SESSION_H
#define VANTOR_POLL_POLL_SESSION_H

#include "config/setup_writes.h"
#include "engine/bus_load.h"
#include "engine/cycle_clock.h"
#include "engine/learned_timeout.h"
#include "engine/poll_plan.h"
#include "engine/snapshot.h"
#include "engine/station_health.h"
#include "line/driver_api.h"
#include "line/link.h"

#include <QtCore/QHash>
#include <QtCore/QMap>
#include <QtCore/QSet>

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

namespace vantor::poll {

// What the session reads of the run's settings.
struct SessionSettings {
    int station = 1; // every request's, unless multi-station
    bool multiStation = false;
    bool sumVariant = false;
    int retryLimit = 2;
    PlanSettings plan; // its maxUnits is the driver's too
    // Written to each station, in order, whenever it comes online.
    QList<SetupWrite> setup;
    TimeoutLearning timeouts; // each station's reply time-out learnt, or the line's for all
};

// A set-up write's outcome, told once: a failure that repeats in the next
// attempts is not told again until the write goes through.
struct SetupNote {
    int station = 0;
    const SetupWrite *write = nullptr;
    bool ok = false;
    QString failure;
};

// The outcome of a write or read submitted to the session: ok (a write the
// PLC acknowledged, a read with its value), or failed with the reason.
struct RequestOutcome {
    bool ok = false;
    QString failure;
    QByteArray raw; // a read's value, or a write's registers as sent; host encoding
};
using OutcomeHandler = std::function<void(const RequestOutcome &)>;

struct StepResult {
    bool exchanged = false; // false: the driver had nothing to send
    bool lineLost = false;
    bool cycleEnded = false;
    bool stopped = false; // a stop cut the exchange short; the driver never saw it
    // The link was lost or is back: every station's state and every value's
    // status changed, and `touched` names them all.
    bool linkChanged = false;
    // The variables (indices, ascending) whose value or status the step may
    // have changed.
    std::vector<int> touched;
};

// The host's poll loop and its requests. Everything here runs on the poll
// thread: Step() and the submissions between Steps. Outcome handlers (OutcomeHandler) are
// called on that thread too, from inside Step() (or at once, when the
// request cannot be made at all).
class PollSession {
  public:
    // `variables` outlives the session, which refers to them by address.
    PollSession(const DriverApi &api, Link &line, const QList<Variable> &variables,
                const SessionSettings &settings);
    ~PollSession();
    PollSession(const PollSession &) = delete;
    PollSession &operator=(const PollSession &) = delete;

    // Hands over ComInfo and the callback and checks every address text with
    // the driver; false with a message naming the variable it refuses.
    bool Setup(QString *error);
    // From now on the poll plan's cyclic list and one-shot reads are polled.
    void StartCyclicPolling();

    // One exchange of the poll loop.
    StepResult Step();
    // The next cycle's time counts from now (after a pause between cycles).
    void RestartCycleClock() { cycle_.Restart(Clock::now()); }

    const Variable *FindVariable(const QString &name) const { return byName_.Find(name); }
    // Writes `raw` (as EncodeWrite makes it) to `var`. Every write is
    // followed until the PLC has acknowledged it or it has failed; a write
    // that another request's give-up purged is queued again, at most 3
    // times. A demoted station fails it at once. A bit field's write reads
    // the register first and goes only when that read was good, with the
    // other bits as read.
    void SubmitWrite(const Variable &var, const QByteArray &raw, OutcomeHandler done);
    // Reads the variable once; its outcome carries the value. A read
    // submitted after a bit field's write goes after that write, as it
    // would after any other write.
    void SubmitRead(const Variable &var, OutcomeHandler done);
    // Fails every write and read still waiting, e.g. when the run ends.
    void AbandonRequests(const QString &reason);
    // Submitted writes and reads still waiting for their outcome (the plan's
    // own periodic reads and probes wait for the cycle).
    bool RequestsPending() const;

    // The link is lost (the device hung up or failed, the connection closed,
    // timed out or was refused). Until LinkBack every station is offline with
    // the reason "link lost" and every value offline with its last value and
    // age; the writes and reads waiting fail with "link lost", new ones at
    // once. The plan stands still: the request in flight stays the driver's
    // and goes again once the link is back, unless it is a write, which is
    // never sent after it failed.
    StepResult LinkLost();
    // The link is open again: every station is probed at once (a demoted one
    // stays demoted until its probe is answered), and the plan goes on where
    // it was. Each station stays offline ("link lost"), its values too,
    // until it has answered again.
    StepResult LinkBack();
    bool LinkDown() const { return linkLostAt_.has_value(); }

    // One-shot requests that run the poll loop until they are answered or
    // have failed. False with the reason in `failure`.
    bool ReadOnce(const Variable &var, QByteArray *raw, QString *failure);
    // `sent`: the registers that went out (a bit field's merged with the read).
    bool WriteOnce(const Variable &var, const QByteArray &raw, QString *failure,
                   QByteArray *sent = nullptr);

    // Every value with its status and age, every station with its health
    // and state.
    Snapshot TakeSnapshot();
    // Only the values of the snapshot.
    QList<ValueSnapshot> TakeValues();
    // One variable's value, as the snapshot would show it.
    ValueSnapshot ValueOf(const Variable &var);
    // The values of the variables with these indices, in this order.
    QList<ValueSnapshot> TakeValuesOf(const std::vector<int> &vars);
    int IndexOf(const Variable &var) const { return indexOf_.at(&var); }
    const RunStats &Stats() const { return stats_; }
    QByteArray CurrentRaw(const Variable &var) { return CurrentRawAt(indexOf_.at(&var)); }

    // Every frame sent and received goes to `trace`, and the line's decisions
    // among them; an empty one ends the trace.
    void TraceTo(std::function<void(const TraceEvent &)> trace);
    std::function<bool()> stopRequested = [] { return false; };
    // Told of the set-up writes' outcomes, on the poll thread.
    std::function<void(const SetupNote &)> onSetup;

  private:
    std::function<void(const TraceEvent &)> onTrace;

    int WordWriteRequests(int firstWord, int words) const;

    // A bit field's write waits for the read of its register.
    enum class ReadFirst { No, Due, Reading };
    struct HostWrite {
        int id = 0;
        const Variable *var = nullptr;
        QByteArray raw; // a bit field's, once read, merged with the register
        int station = 0;
        int requestsLeft = 0; // in the driver: requests still to be acknowledged
        int requeues = 0;
        OutcomeHandler done;
        ReadFirst readFirst = ReadFirst::No;
        bool setup = false; // goes to a demoted station too: it is the probe there
        bool probe = false; // a set-up's write to a demoted station: one try
    };
    struct HostRead {
        const Variable *var = nullptr;
        int station = 0;
        std::optional<PlannedRead> planned; // else the host's own read
        int requeues = 0;
        OutcomeHandler done;
        int afterWrite = 0;      // not in the driver until this write has ended
        bool afterSetup = false; // not in the driver until its station's set-up went through
    };

    static int Callback(int32_t tag, int32_t requestKind, int32_t hostId, int32_t status);
    static QList<Variable> WithSetupTargets(const QList<Variable> &vars,
                                            const QList<SetupWrite> &setup);
    void QueueWrite(const Variable &var, const QByteArray &raw, OutcomeHandler done, bool setup);
    void StartDueSetups();
    void WriteSetup(int station, std::size_t step);
    void SetupWriteEnded(int station, std::size_t step, const RequestOutcome &outcome);
    QString SetupFailure(int station) const;
    static bool IsCyclic(const PlcVar &var) { return var.direction == 0 && var.hostId == -1; }
    static BlockKey KeyOf(const PlcVar &var) {
        return {var.station, var.area, var.address, var.count};
    }
    int StationOf(const Variable &var) const;
    void Prepare();
    void ApplyCyclicList();
    void QueueRead(int id);
    void HandNextWrite();
    void ReadBeforeWrite(HostWrite &write);
    void QueueWaitingReads();
    void BeginRequest(const PlcVar &sent);
    StepResult SkipBlock(const PlcVar &sent, const QByteArray &frame);
    StepResult DropStaleWrite(const PlcVar &sent);
    StepResult GiveUpUnsent(const PlcVar &sent, const QString &traced, const QString &reason);
    StepResult EveryVariableTouched();
    void CountWireTime(const PlcVar &sent, const QByteArray &frame, const Exchange &exchange);
    void NoteCycleBlock(const PlcVar &sent, const QByteArray &frame, int expected);
    void CountException(const PlcVar &sent, const ReplyVerdict &verdict);
    void ChooseTimeout(int station, int expected);
    void LearnTimeout(int station, const Exchange &exchange, DriverDecision decision);
    void NoteTimeout(int station, const QString &why);
    LearnedTimeout &TimeoutOf(int station) {
        return timeouts_.try_emplace(station, settings_.timeouts).first->second;
    }
    DriverDecision HandOver(const PlcVar &sent, const Exchange &exchange, int expected,
                            const ReplyRewrite &rewrite);
    bool CycleEndedAfter(const PlcVar &done);
    void AfterExchange(const PlcVar &sent, DriverDecision decision, const ReplyVerdict &verdict);
    void NoteTouched(const PlcVar &sent, DriverDecision decision, bool stationChanged);
    bool AnsweredSinceLinkLoss(int station) const { return !unanswered_.count(station); }
    std::vector<int> TakeTouched();
    void FinishWrite(bool ok, const QString &failure);
    void FinishRead(int id, const RequestEnd &end, const QString &failure);
    void Purged(int station, const QString &reason);
    QString GiveUpReason(int station, const ReplyVerdict &verdict) const;
    bool RunUntil(const bool &done);
    QList<ValueSnapshot> ValuesAt(Clock::time_point now);
    ValueSnapshot ValueAt(int index, Clock::time_point now);
    QByteArray CurrentRawAt(int var);
    const LocalPlace &PlaceOf(const Variable &var) const {
        return plan_.Tables().PlaceOf(indexOf_.at(&var));
    }
    StationHealth &HealthOf(int station) { return stations_[station]; }

    const DriverApi &api_;
    Link &line_;
    const QList<Variable> &vars_;
    const VariablesByName byName_; // commands and writes come by name
    const SessionSettings settings_;
    // What the plan lays out: the variables, then the set-up writes' targets.
    const QList<Variable> planVars_;
    std::map<int, std::vector<int>> setupOf_; // the set-up writes, by station
    // The last outcome told of each set-up write, by its index.
    std::map<int, QString> lastSetupFailure_;
    std::map<int, QString> setupFailure_; // the failure of each station's last set-up
    ComInfo info_{};
    Clock::time_point started_;
    RunStats stats_;
    QMap<int, StationHealth> stations_;
    std::optional<Clock::time_point> linkLostAt_; // while the link is down
    Clock::time_point lastLinkLoss_{};
    std::set<int> unanswered_; // stations that have not answered since the link came back
    std::unordered_map<const Variable *, int> indexOf_;
    std::map<int, std::vector<int>> varsOfStation_;    // indices, by station
    std::vector<int> touched_;                         // in this step, unsorted
    std::vector<QMap<int, uint64_t>> exceptionsOfVar_; // by variable index
    PollPlan plan_;
    // Every variable's WireReadText and WireWriteText, by index.
    std::vector<std::pair<QString, QString>> wirePlaces_;
    bool cyclicStarted_ = false;
    std::deque<HostWrite> writes_; // the front one is in the driver when writeInDriver_
    bool writeInDriver_ = false;
    std::map<int, HostRead> reads_;    // by host id, all in the driver
    QList<QPair<int, int>> callbacks_; // (host id, status) during DataCom
    DriverDecision lastDecision_ = DriverDecision::Success;
    int triesOfRequest_ = 0;
    CycleClock cycle_;
    int nextHostId_ = 1;
    // The line's time each exchange took, and whose it was.
    BusLoadMeter lineLoad_;
    std::map<int, BusLoadMeter> stationLoad_;
    std::vector<BusLoadMeter> varLoad_; // by variable index
    std::map<BlockKey, CycleBlock> cycleBlocks_;
    std::map<int, LearnedTimeout> timeouts_; // by station, with --timeout auto
};

} // namespace vantor::poll

#endif
