// The poll plan: the one place that decides what the host asks the driver to
// read, and why. It keeps the variables in one of a few states (compiled into
// the driver's cyclic list, polled as a smaller ready block after a hole was
// split out, read once per period, probed as a bad address) and each station
// online or demoted, and it turns the outcome of every read into the status
// and age of the values that read covered.
//
// Variables given by a Modbus table are read in blocks of their own, kept
// where the table layout put them in the driver's local copy: ready blocks
// from the start, split like compiled ones when a hole answers.
//
// The plan only decides; it never talks to the driver. The poll session asks
// it for the cyclic list when CyclicChanged() says so and for the one-shot
// reads that are due, and tells it how every request ended. Time comes in as
// arguments, so each decision can be checked as a table.
#ifndef VANTOR_POLL_POLL_PLAN_H
#define VANTOR_POLL_POLL_PLAN_H

#include "config/variables.h"
#include "engine/snapshot.h"
#include "engine/table_rewrite.h"
#include "line/link_settings.h"

#include <QtCore/QList>

#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

namespace vantor::poll {

// A read request as the driver sends it: in the bit areas `address` is the
// first bit (a multiple of 8) and `count` a number of bytes, in the word
// area both are in words; units of the driver's local copy, where a table
// variable's are those of its place there.
struct BlockKey {
    int station = 0;
    int area = 0;
    int address = 0;
    int count = 0;
    bool operator==(const BlockKey &o) const {
        return station == o.station && area == o.area && address == o.address && count == o.count;
    }
    bool operator<(const BlockKey &o) const;
};

struct PlanSettings {
    bool split = true; // split holes out of failing blocks
    int maxUnits = 123;
    int demoteAfter = 3; // give-ups in a row without an answer
    std::chrono::milliseconds probeFirst{1000};
    std::chrono::milliseconds probeMax{60000};
    std::chrono::milliseconds badAddressProbe{60000};
};

// The driver's cyclic list as the plan wants it.
struct CyclicList {
    QList<int> compiled;   // indices of variables, for ReCreatReadVarList
    QList<BlockKey> ready; // blocks appended as they are, with AddListReadVar
};

enum class ReadPurpose {
    Period,          // a variable with its own period
    BadAddressProbe, // is a bad address still bad?
    StationProbe,    // does a demoted station answer again?
};

struct PlannedRead {
    int var = -1;
    ReadPurpose purpose = ReadPurpose::Period;
    Clock::time_point dueAt{}; // set by TakeDueReads
    // Probes go out once: a probe that fails says all there is to know.
    bool SingleTry() const { return purpose != ReadPurpose::Period; }
};

// How a request ended, a read or a write, as far as the plan cares.
enum class EndKind {
    Good,      // accepted by the driver
    Exception, // given up; the station answered with an exception
    NoAnswer,  // given up; the last try timed out
    Garbled,   // given up on damaged or refused replies
    Dropped,   // never sent: another request's give-up purged it
};

struct RequestEnd {
    EndKind kind = EndKind::Good;
    int exceptionCode = 0;
};

struct VariableStatus {
    ValueStatus status = ValueStatus::None;
    int exceptionCode = 0;              // with BadAddress
    std::optional<Clock::duration> age; // of its oldest unit, when every unit was read
};

struct StationPlanState {
    bool demoted = false;
    Clock::time_point since{};     // demoted at
    Clock::time_point nextProbe{}; // while demoted
    bool setupPending = false;     // its set-up has not been written since it came online
    bool setupFailed = false;      // the last set-up failed
    Clock::time_point nextSetup{}; // while it failed and the station is not demoted
};

class PollPlan {
  public:
    PollPlan(const QList<Variable> &variables, const PlanSettings &settings, Clock::time_point now);

    // True when the driver's cyclic list no longer matches the plan.
    bool CyclicChanged() const { return changed_; }
    CyclicList TakeCyclic();

    // The one-shot reads due at `now`, each handed out once until it ends.
    QList<PlannedRead> TakeDueReads(Clock::time_point now);

    // Every read request that ended (success or give-up), cyclic or one-shot.
    void ReadEnded(const BlockKey &key, bool cyclic, const RequestEnd &end, Clock::time_point now);
    // Every request to a station that ended, reads and writes alike.
    void StationRequestEnded(int station, const RequestEnd &end, Clock::time_point now);
    // A read that TakeDueReads handed out has ended: its last chunk was
    // answered, one was given up, or it was purged.
    void PlannedReadEnded(const PlannedRead &read, const RequestEnd &end, Clock::time_point now);

    // The stations whose set-up is due at `now`, each handed out once until
    // it ends. A station with set-up writes (writeOnly variables) gets them
    // at the start and whenever it comes back; until they all went through,
    // none of its variables is read. A demoted station's set-up is its probe.
    std::vector<int> TakeDueSetups(Clock::time_point now);
    // A set-up that TakeDueSetups handed out has ended; one that failed is
    // tried again with the back-off of a probe.
    void SetupEnded(int station, bool ok, Clock::time_point now);

    VariableStatus StatusOf(int var, Clock::time_point now) const;
    StationPlanState StationState(int station) const;
    bool IsDemoted(int station) const { return StationState(station).demoted; }
    // A station that gave up on a request for want of an answer gets no
    // more of its cyclic blocks until the cycle ends or it answers: they
    // keep their status and age. One that answers with exceptions is alive.
    bool SkipsRestOfCycle(int station) const;
    void CycleEnded();
    // The link came back: every station is asked at once. A demoted one's
    // probe and every set-up are due now (one already under way stays as it
    // is), and a station with a set-up is read only after it went through
    // again; the others' blocks go out as they come.
    void ProbeNow(Clock::time_point now);
    // The variables (indices) of which a block covers at least a unit.
    std::vector<int> VarsCovering(const BlockKey &key) const;
    // The blocks that read one variable alone, at most maxUnits each.
    QList<BlockKey> ReadBlocksOf(int var) const { return BlocksOf({var}); }
    // Where every variable lives in the driver's local copy, and how the
    // requests of table variables go on the wire.
    const TableLayout &Tables() const { return layout_; }

  private:
    enum class Placement { Compiled, Grouped, Periodic, BadAddress, WriteOnly };
    struct VarState {
        Placement placement = Placement::Compiled;
        int exceptionCode = 0;
        std::vector<int> blocks; // every block seen that covers part of it
    };
    struct Block {
        BlockKey key;
        std::optional<Clock::time_point> lastGood;
        int exceptionStreak = 0; // give-ups on exception 02/03 in a row
    };
    struct Station {
        int streak = 0; // give-ups in a row without an answer
        bool demoted = false;
        bool skipsCycle = false; // gave up for want of an answer in this cycle
        Clock::time_point since{};
        Clock::time_point nextProbe{};
        std::chrono::milliseconds interval{};
        int probeVar = -1;
        bool hasSetup = false;
        bool setupDone = false;
        bool setupRunning = false;
        bool setupAsProbe = false; // the running set-up probes a demoted station
        bool setupFailed = false;
        Clock::time_point nextSetup{};
        std::vector<PlannedRead> held; // came due before its set-up was done
    };
    // Variables of one station and area in address order, to find those a
    // block covers without looking at the others.
    struct AreaIndex {
        std::vector<int> vars; // by first unit
        int longest = 0;       // units of the longest variable
    };

    static long long GroupKey(int station, int area) { return station * 8LL + area; }
    int FirstOf(int var) const { return layout_.PlaceOf(var).first; }
    // Bits or words that a block covers: [first, end).
    static std::pair<long long, long long> UnitsOf(const BlockKey &key);
    int StationOf(int var) const;
    // Its variables are read: neither demoted nor waiting for its set-up.
    bool Polled(int station) const;
    int BlockFor(const BlockKey &key);
    QList<BlockKey> BlocksOf(const std::vector<int> &group) const;
    void SplitCompiled(const Block &block, int exceptionCode, Clock::time_point now);
    void SplitGroup(int group, int exceptionCode, Clock::time_point now);
    void MarkBadAddress(int var, int exceptionCode, Clock::time_point now);
    void AddGroup(std::vector<int> vars);
    void Demote(Station &station, Clock::time_point now);
    void Schedule(Clock::time_point at, const PlannedRead &read);

    const QList<Variable> &vars_;
    PlanSettings settings_;
    TableLayout layout_;
    std::vector<VarState> state_;
    std::unordered_map<long long, AreaIndex> index_;
    std::vector<Block> blocks_;
    std::map<BlockKey, int> blockIds_;
    // Ready blocks: the groups of variables split out of failing blocks.
    std::map<int, std::vector<int>> groups_;
    std::map<BlockKey, int> groupOfReadyBlock_;
    // The groups of table blocks as the layout made them, not yet split.
    std::set<int> tableGroups_;
    int nextGroup_ = 0;
    std::map<int, Station> stations_;
    std::multimap<Clock::time_point, PlannedRead> schedule_;
    bool changed_ = true;
};

} // namespace vantor::poll

#endif
