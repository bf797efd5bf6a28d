#include "engine/poll_session.h"

#include "config/typed_view.h"
#include "line/serial_line.h"
#include "modbus_rtu.h"

#include <algorithm>

namespace vantor::poll {
namespace {

// The driver calls back on the poll thread, with no object argument.
PollSession *g_session = nullptr;

constexpr int32_t kCallbackTag = 0x7650;
// A write that other requests' give-ups purge more often than this fails.
constexpr int kMaxRequeues = 3;

const QString kLinkLost = QStringLiteral("link lost");

RequestEnd EndOf(DriverDecision decision, const ReplyVerdict &verdict) {
    if (decision == DriverDecision::Success)
        return {EndKind::Good, 0};
    switch (verdict.fault) {
    case ReplyFault::Timeout:
        return {EndKind::NoAnswer, 0};
    case ReplyFault::Exception:
        return {EndKind::Exception, verdict.exceptionCode};
    default:
        return {EndKind::Garbled, 0};
    }
}

// A sum frame's block, which carries no Modbus function: the driver's area
// and its bits or words, "3:100-222".
QString DriverBlockText(const BlockKey &key) {
    const int units = key.area == 3 ? key.count : 8 * key.count;
    return QStringLiteral("%1:%2-%3").arg(key.area).arg(key.address).arg(key.address + units - 1);
}

QString Tries(int tries) {
    return QStringLiteral("%1 %2").arg(tries).arg(tries == 1 ? QStringLiteral("try")
                                                             : QStringLiteral("tries"));
}

} // namespace

PollSession::PollSession(const DriverApi &api, Link &line, const QList<Variable> &variables,
                         const SessionSettings &settings)
    : api_(api), line_(line), vars_(variables), byName_(variables), settings_(settings),
      planVars_(WithSetupTargets(variables, settings.setup)), started_(Clock::now()),
      plan_(planVars_, settings.plan, started_) {
    g_session = this;
    line_.SetFraming(settings.sumVariant ? Framing::Sum : Framing::Crc);
    for (int i = vars_.size(); i < planVars_.size(); ++i)
        indexOf_[&planVars_.at(i)] = i;
    for (int k = 0; k < settings_.setup.size(); ++k)
        setupOf_[settings_.setup[k].target.station].push_back(k);
    for (int i = 0; i < vars_.size(); ++i) {
        indexOf_[&vars_[i]] = i;
        wirePlaces_.emplace_back(WireReadText(vars_[i]),
                                 WireWriteText(vars_[i], settings.plan.maxUnits));
        varsOfStation_[vars_[i].station].push_back(i);
    }
    exceptionsOfVar_.resize(size_t(vars_.size()));
    varLoad_.resize(size_t(vars_.size()));
}

// A list of its own, element by element: a copy of the caller's list would
// share its data, so that the caller's next use of its own list that may
// change it would copy that one, and move every variable the session knows
// by address.
QList<Variable> PollSession::WithSetupTargets(const QList<Variable> &vars,
                                              const QList<SetupWrite> &setup) {
    QList<Variable> all;
    all.reserve(vars.size() + setup.size());
    for (const Variable &var : vars)
        all << var;
    for (const SetupWrite &write : setup)
        all << write.target;
    return all;
}

PollSession::~PollSession() {
    line_.onNote = nullptr;
    if (g_session == this)
        g_session = nullptr;
}

// The line is heard only while there is a trace: some of its notes cost it
// a call of their own.
void PollSession::TraceTo(std::function<void(const TraceEvent &)> trace) {
    onTrace = std::move(trace);
    line_.onNote = nullptr;
    if (onTrace)
        line_.onNote = [this](const LineNote &note) {
            onTrace({note.at, false, note.station, QByteArray(), note.text, true});
        };
}

bool PollSession::Setup(QString *error) {
    info_.maxUnitsPerRequest = settings_.plan.maxUnits;
    info_.defaultStation = settings_.station;
    info_.retryLimit = settings_.retryLimit;
    info_.multiStation = settings_.multiStation ? 1 : 0;
    info_.protocolVariant = settings_.sumVariant ? vantor::kSumVariant : vantor::kCrcVariant;
    info_.writeMode = vantor::kWriteModeQueued;
    info_.callbackTag = kCallbackTag;
    api_.SetComInfo(&info_);
    api_.RegistCallBackFuncIntf(&PollSession::Callback, 0);
    if (!plan_.Tables().Error().isEmpty()) {
        *error = plan_.Tables().Error();
        return false;
    }
    for (const Variable &var : vars_) {
        const LocalPlace &place = PlaceOf(var);
        const int converted = api_.PLCAddressChangeIntef(var.area, place.text);
        if (converted != place.first) {
            *error = QStringLiteral("the driver refuses address \"%1\" of variable \"%2\" in area "
                                    "%3 (it reads it as %4)")
                         .arg(place.text, var.name)
                         .arg(var.area)
                         .arg(converted);
            return false;
        }
    }
    return true;
}

void PollSession::StartCyclicPolling() {
    cyclicStarted_ = true;
    ApplyCyclicList();
}

int PollSession::StationOf(const Variable &var) const {
    return settings_.multiStation ? var.station : settings_.station;
}

// Before each request: due set-ups begin, the driver's lists follow the
// plan, due one-shot reads are queued, and the next write is handed over.
void PollSession::Prepare() {
    StartDueSetups();
    if (cyclicStarted_) {
        if (plan_.CyclicChanged())
            ApplyCyclicList();
        for (const PlannedRead &read : plan_.TakeDueReads(Clock::now())) {
            const int id = nextHostId_++;
            const Variable &var = vars_[read.var];
            reads_[id] = HostRead{&var, StationOf(var), read, 0, nullptr};
            QueueRead(id);
        }
    }
    HandNextWrite();
    QueueWaitingReads();
}

void PollSession::ApplyCyclicList() {
    const CyclicList list = plan_.TakeCyclic();
    QList<VarDesc> descs;
    for (int index : list.compiled) {
        const Variable &var = vars_[index];
        VarDesc desc{};
        desc.area = static_cast<uint8_t>(var.area);
        desc.station = static_cast<uint8_t>(var.station);
        desc.addressText = var.addressText;
        desc.name = var.name;
        desc.count = var.Units();
        descs << desc;
    }
    api_.ReCreatReadVarList(&descs);
    cycleBlocks_.clear();
    for (const BlockKey &key : list.ready) {
        PlcVar block{};
        block.hostId = -1;
        block.variantFlag = info_.protocolVariant;
        block.variantCode = info_.variantCode;
        block.area = key.area;
        block.station = key.station;
        block.address = key.address;
        block.count = key.count;
        api_.AddListReadVar(&block);
    }
    cycle_.ListReplaced(list.compiled.isEmpty() && list.ready.isEmpty());
}

// A table variable's read is queued as the blocks it takes, as they stand,
// since the driver would cut a bit read into bytes of its own that reach
// past the variable's table block.
void PollSession::QueueRead(int id) {
    const HostRead &read = reads_.at(id);
    PlcVar request{};
    request.hostId = id;
    request.direction = 0;
    request.variantFlag = info_.protocolVariant;
    request.variantCode = info_.variantCode;
    request.name = read.var->name;
    request.addressText = PlaceOf(*read.var).text;
    request.area = read.var->area;
    request.station = read.station;
    request.count = read.var->Units();
    bool queued = true;
    if (read.var->IsTableVariable()) {
        for (const BlockKey &block : plan_.ReadBlocksOf(indexOf_.at(read.var))) {
            request.address = block.address;
            request.count = block.count;
            queued = queued && api_.AddListOnceReadVar(&request, 1) != 0;
        }
    } else {
        queued = api_.AddListOnceReadVar(&request, 0) != 0;
    }
    if (!queued)
        FinishRead(id, {EndKind::Garbled, 0},
                   QStringLiteral("the driver refused the read of \"%1\"").arg(read.var->name));
}

// One write at a time is in the driver, so that its queue never folds two of
// them into one and every purge is known to the host.
void PollSession::HandNextWrite() {
    while (!writeInDriver_ && !writes_.empty()) {
        HostWrite &write = writes_.front();
        if (plan_.IsDemoted(write.station) && !write.setup) {
            FinishWrite(false, QStringLiteral("station offline"));
            continue;
        }
        if (write.readFirst == ReadFirst::Reading)
            return;
        if (write.readFirst == ReadFirst::Due) {
            ReadBeforeWrite(write); // may fail it at once
            continue;
        }
        const Variable &var = *write.var;
        const int units = var.Units();
        const LocalPlace &place = PlaceOf(var);
        write.requestsLeft = var.IsBitArea() ? units : WordWriteRequests(place.first, units);
        if (api_.SetRegisterData(var.name, var.area, place.text, write.station, write.raw, units, 0,
                                 write.id) == 0) {
            FinishWrite(false,
                        QStringLiteral("the driver refused the write of \"%1\"").arg(var.name));
            continue;
        }
        writeInDriver_ = true;
    }
}

// The register as it is now, so that the field's write keeps its other
// bits; a write after a failed read could overwrite them with anything.
void PollSession::ReadBeforeWrite(HostWrite &write) {
    write.readFirst = ReadFirst::Reading;
    const int id = write.id;
    OutcomeHandler merge = [this, id](const RequestOutcome &read) {
        if (writes_.empty() || writes_.front().id != id)
            return; // the write has ended meanwhile
        HostWrite &waiting = writes_.front();
        if (!read.ok) {
            FinishWrite(false,
                        QStringLiteral("the read of the register before the write failed: %1")
                            .arg(read.failure));
            return;
        }
        waiting.raw = MergeWrite(*waiting.var, read.raw, waiting.raw);
        waiting.readFirst = ReadFirst::No; // goes next, before anything else is asked
    };
    const int readId = nextHostId_++;
    reads_[readId] = HostRead{write.var, write.station, std::nullopt, 0, std::move(merge)};
    QueueRead(readId);
}

// A bit field's write reaches the driver only after a read of its own, which
// queues behind the reads already there; so a read submitted after it waits
// until it has ended. A read of a station whose set-up is not done waits for
// it, and fails with it.
void PollSession::QueueWaitingReads() {
    std::vector<int> due;
    for (const auto &read : reads_) {
        const int write = read.second.afterWrite;
        const bool writeEnded = std::none_of(writes_.begin(), writes_.end(),
                                             [write](const HostWrite &w) { return w.id == write; });
        if ((write != 0 || read.second.afterSetup) && writeEnded)
            due.push_back(read.first);
    }
    for (int id : due) {
        const auto read = reads_.find(id);
        if (read == reads_.end())
            continue;
        HostRead &waiting = read->second;
        const StationPlanState state = plan_.StationState(waiting.station);
        waiting.afterWrite = 0;
        waiting.afterSetup = state.setupPending && !state.setupFailed && !state.demoted;
        if (waiting.afterSetup)
            continue;
        if (state.demoted)
            FinishRead(id, {EndKind::Dropped, 0}, QStringLiteral("station offline"));
        else if (state.setupPending)
            FinishRead(id, {EndKind::Dropped, 0}, SetupFailure(waiting.station));
        else
            QueueRead(id);
    }
}

void PollSession::SubmitWrite(const Variable &var, const QByteArray &raw, OutcomeHandler done) {
    const int station = StationOf(var);
    if (LinkDown() || plan_.IsDemoted(station)) {
        ++HealthOf(station).writesQueued;
        ++HealthOf(station).writesFailed;
        done({false, LinkDown() ? kLinkLost : QStringLiteral("station offline"), {}});
        return;
    }
    QueueWrite(var, raw, std::move(done), false);
}

// A set-up's writes go before the writes waiting behind the one in the
// driver: the station gets its set-up before anything else is asked of it.
void PollSession::QueueWrite(const Variable &var, const QByteArray &raw, OutcomeHandler done,
                             bool setup) {
    const int station = StationOf(var);
    ++HealthOf(station).writesQueued;
    const ReadFirst readFirst = var.field ? ReadFirst::Due : ReadFirst::No;
    HostWrite write{nextHostId_++,
                    &var,
                    raw,
                    station,
                    0,
                    0,
                    std::move(done),
                    readFirst,
                    setup,
                    setup && plan_.IsDemoted(station)};
    // The front write may be under way: in the driver, or reading its register.
    const bool underWay =
        writeInDriver_ || (!writes_.empty() && writes_.front().readFirst == ReadFirst::Reading);
    const auto place = setup ? writes_.begin() + (underWay ? 1 : 0) : writes_.end();
    writes_.insert(place, std::move(write));
}

void PollSession::SubmitRead(const Variable &var, OutcomeHandler done) {
    const int station = StationOf(var);
    const StationPlanState state = plan_.StationState(station);
    if (LinkDown()) {
        done({false, kLinkLost, {}});
        return;
    }
    if (state.demoted || (state.setupPending && state.setupFailed)) {
        done(
            {false, state.demoted ? QStringLiteral("station offline") : SetupFailure(station), {}});
        return;
    }
    const int id = nextHostId_++;
    reads_[id] = HostRead{&var, station, std::nullopt, 0, std::move(done)};
    const auto fieldWrite = std::find_if(writes_.rbegin(), writes_.rend(), [](const HostWrite &w) {
        return w.var->field.has_value();
    });
    if (fieldWrite != writes_.rend())
        reads_[id].afterWrite = fieldWrite->id;
    else if (state.setupPending)
        reads_[id].afterSetup = true;
    else
        QueueRead(id);
}

// ---- the stations' set-up ----

void PollSession::StartDueSetups() {
    for (int station : plan_.TakeDueSetups(Clock::now()))
        WriteSetup(station, 0);
}

void PollSession::WriteSetup(int station, std::size_t step) {
    const int k = setupOf_.at(station)[step];
    QueueWrite(
        planVars_.at(vars_.size() + k), settings_.setup[k].raw,
        [this, station, step](const RequestOutcome &outcome) {
            SetupWriteEnded(station, step, outcome);
        },
        true);
}

// Each write after the one before it went through; the first that fails
// ends the attempt.
void PollSession::SetupWriteEnded(int station, std::size_t step, const RequestOutcome &outcome) {
    const std::vector<int> &writes = setupOf_.at(station);
    const int k = writes[step];
    QString &told = lastSetupFailure_[k];
    if (onSetup && (outcome.ok || outcome.failure != told))
        onSetup({station, &settings_.setup[k], outcome.ok, outcome.failure});
    told = outcome.ok ? QString() : outcome.failure;
    if (outcome.ok && step + 1 < writes.size()) {
        WriteSetup(station, step + 1);
        return;
    }
    StationHealth &health = HealthOf(station);
    ++(outcome.ok ? health.setups : health.setupFailures);
    if (!outcome.ok)
        setupFailure_[station] = QStringLiteral("set-up write \"%1\" failed: %2")
                                     .arg(settings_.setup[k].target.name, outcome.failure);
    plan_.SetupEnded(station, outcome.ok, Clock::now());
}

QString PollSession::SetupFailure(int station) const {
    const auto failure = setupFailure_.find(station);
    return QStringLiteral("setup failed") + (failure != setupFailure_.end()
                                                 ? QStringLiteral(" (%1)").arg(failure->second)
                                                 : QString());
}

bool PollSession::RequestsPending() const {
    return !writes_.empty() || std::any_of(reads_.begin(), reads_.end(),
                                           [](const auto &read) { return !read.second.planned; });
}

void PollSession::AbandonRequests(const QString &reason) {
    while (!writes_.empty())
        FinishWrite(false, reason);
    while (!reads_.empty())
        FinishRead(reads_.begin()->first, {EndKind::Dropped, 0}, reason);
}

// The plan's own reads stay where they are, in the driver or due: the plan
// stands still while the link is down.
StepResult PollSession::LinkLost() {
    if (LinkDown())
        return {};
    linkLostAt_ = Clock::now();
    lastLinkLoss_ = *linkLostAt_;
    ++stats_.linkLosses;
    for (const auto &station : varsOfStation_) {
        HealthOf(station.first);
        unanswered_.insert(station.first);
    }
    while (!writes_.empty())
        FinishWrite(false, kLinkLost);
    std::vector<int> submitted;
    for (const auto &read : reads_)
        if (!read.second.planned)
            submitted.push_back(read.first);
    for (int id : submitted)
        FinishRead(id, {EndKind::Dropped, 0}, kLinkLost);
    return EveryVariableTouched();
}

StepResult PollSession::LinkBack() {
    if (!LinkDown())
        return {};
    linkLostAt_.reset();
    plan_.ProbeNow(Clock::now());
    return EveryVariableTouched();
}

StepResult PollSession::EveryVariableTouched() {
    StepResult result;
    result.linkChanged = true;
    for (int i = 0; i < vars_.size(); ++i)
        result.touched.push_back(i);
    return result;
}

StepResult PollSession::Step() {
    StepResult result;
    if (LinkDown()) {
        result.lineLost = true;
        return result;
    }
    Prepare();
    PendingRequest *request = api_.ComCommunication();
    if (request == nullptr)
        return result;
    // DataCom destroys the record, so keep what is needed afterwards.
    const PlcVar sent = request->var;
    const QByteArray frame = request->frame.left(request->frameLength);
    const int expected = request->replyLength;
    if (sent.direction == 1 && !(writeInDriver_ && writes_.front().id == sent.hostId))
        return DropStaleWrite(sent);
    if (lastDecision_ != DriverDecision::Retry) {
        BeginRequest(sent);
        if (IsCyclic(sent) && plan_.SkipsRestOfCycle(sent.station))
            return SkipBlock(sent, frame);
    }
    ++triesOfRequest_;
    const WireRequest wire = plan_.Tables().ToWire(sent, frame);
    if (onTrace)
        onTrace({Clock::now(), true, sent.station, wire.frame, QString()});

    ChooseTimeout(sent.station, expected);
    const Exchange exchange = line_.Transact(wire.frame, expected, sent.station);
    result.lineLost = exchange.lineLost;
    result.stopped = exchange.stopped;
    if (exchange.lineLost || exchange.stopped)
        return result;
    // The variables the request covers, asked of the plan once for the
    // line's counters and for what the exchange touched.
    const std::vector<int> covered = plan_.VarsCovering(KeyOf(sent));
    CountWireTime(sent, wire.frame, exchange, covered);
    if (IsCyclic(sent))
        NoteCycleBlock(sent, wire.frame, expected);
    const DriverDecision decision = HandOver(sent, exchange, expected, wire.reply, covered);
    result.exchanged = true;
    result.cycleEnded = decision != DriverDecision::Retry && CycleEndedAfter(sent);
    result.touched = TakeTouched();
    return result;
}

// A block of a station that gave up for want of an answer in this cycle is
// not sent. The driver hears that it failed, with no retries left, so that
// it gives the block up and moves its list on; nothing is counted, and the
// block keeps its values, status and age. The give-up purges the driver's
// queues as any other does.
StepResult PollSession::SkipBlock(const PlcVar &sent, const QByteArray &frame) {
    return GiveUpUnsent(sent,
                        QStringLiteral("skipped %1: the station gave up on a request for want of "
                                       "an answer in this cycle")
                            .arg(QString::fromLatin1(frame.toHex(' ')).toUpper()),
                        QStringLiteral("skipped a block of station %1, which gave up for want "
                                       "of an answer in this cycle")
                            .arg(sent.station));
}

// A write the host has failed (the link was lost while it was in the
// driver) is never sent: whoever asked for it was told it did not happen.
StepResult PollSession::DropStaleWrite(const PlcVar &sent) {
    return GiveUpUnsent(sent,
                        QStringLiteral("dropped a write of station %1 unsent: it failed while "
                                       "the link was lost")
                            .arg(sent.station),
                        QStringLiteral("dropped a write of station %1 that failed while the "
                                       "link was lost")
                            .arg(sent.station));
}

// The driver hears that the request failed, with no retries left, so that
// it gives it up without its going on the wire; nothing is counted. The
// trace tells why it was not sent.
StepResult PollSession::GiveUpUnsent(const PlcVar &sent, const QString &traced,
                                     const QString &reason) {
    if (onTrace)
        onTrace({Clock::now(), false, sent.station, QByteArray(), traced, true});
    info_.retryLimit = 0;
    const QByteArray none;
    api_.DataCom(&none, 0);
    callbacks_.clear();
    lastDecision_ = DriverDecision::GiveUp;
    Purged(sent.station, reason);
    StepResult result;
    result.exchanged = true;
    result.cycleEnded = CycleEndedAfter(sent);
    return result;
}

// The reply goes to the driver, as the driver's request would have got it,
// and what it made of it to the counters, the plan and the requests waiting
// for an outcome; the counters judge the reply as it came.
DriverDecision PollSession::HandOver(const PlcVar &sent, const Exchange &exchange, int expected,
                                     const ReplyRewrite &rewrite, const std::vector<int> &covered) {
    if (exchange.lateReplies > 0)
        HealthOf(exchange.lateStation).lateReplies += uint64_t(exchange.lateReplies);
    HealthOf(sent.station).syncs += uint64_t(exchange.syncs);
    // Of a late reply and the answer that ran into it, the driver gets neither.
    const QByteArray reply = exchange.unusable ? QByteArray() : rewrite.ToDriver(exchange.reply);
    const ReplyVerdict verdict = exchange.unusable ? ReplyVerdict{ReplyFault::Unusable, 0}
                                                   : ClassifyReply(exchange.reply, expected);
    // A peer that answers before the request could have reached it (a
    // pseudo-terminal's, unpaced) is as quick as can be.
    const auto latency = std::max(std::chrono::microseconds(0),
                                  std::chrono::duration_cast<std::chrono::microseconds>(
                                      exchange.finishedAt - exchange.sentAt));
    if (onTrace) {
        const QString note = verdict.fault == ReplyFault::None
                                 ? QStringLiteral("%1 us").arg(latency.count())
                                 : DescribeFault(verdict);
        onTrace({exchange.finishedAt, false, sent.station, exchange.reply, note});
    }

    CountException(sent, verdict);
    const PlcVar *lastResult = api_.DataCom(&reply, static_cast<int32_t>(reply.size()));
    const DriverDecision decision = DecisionOf(lastResult->resultCode);
    HealthOf(sent.station)
        .Record(verdict, decision, expected > 0 ? latency : std::chrono::microseconds(-1));
    LearnTimeout(sent.station, exchange, decision);
    ++stats_.requests;
    stats_.goodReplies += decision == DriverDecision::Success;
    stats_.answers += decision == DriverDecision::Success || verdict.fault == ReplyFault::Exception;
    stats_.retries += decision == DriverDecision::Retry;
    stats_.giveUps += decision == DriverDecision::GiveUp;
    const bool demotedBefore = plan_.IsDemoted(sent.station);
    const bool answeredBefore = AnsweredSinceLinkLoss(sent.station);
    AfterExchange(sent, decision, verdict);
    NoteTouched(sent, decision,
                plan_.IsDemoted(sent.station) != demotedBefore ||
                    AnsweredSinceLinkLoss(sent.station) != answeredBefore,
                covered);
    lastDecision_ = decision;
    return decision;
}

// Whether the driver's next request opens a new cycle. Asking now builds
// that request early; the next Step gets the same record.
bool PollSession::CycleEndedAfter(const PlcVar &done) {
    Prepare();
    const PendingRequest *next = api_.ComCommunication();
    NextRequest upcoming;
    upcoming.any = next != nullptr;
    if (next && IsCyclic(next->var))
        upcoming.cyclic = KeyOf(next->var);
    const std::optional<Clock::duration> length =
        cycle_.Done(IsCyclic(done), upcoming, Clock::now());
    if (!length)
        return false;
    plan_.CycleEnded();
    ++stats_.cycles;
    stats_.lastCycle = *length;
    stats_.allCycles += *length;
    stats_.cycleTimes.Add(*length);
    return true;
}

// A read's wire time is shared among the variables it covers, each by the
// units of its own that the read takes; a write's goes to its variable. The
// gaps a read takes along are nobody's, so the variables' shares add up to
// their station's.
void PollSession::CountWireTime(const PlcVar &sent, const QByteArray &frame,
                                const Exchange &exchange, const std::vector<int> &covered) {
    const std::chrono::nanoseconds wire =
        ExchangeWireTime(line_.Settings(), WireSilence(line_.Settings()), int(frame.size()),
                         int(exchange.reply.size()));
    const Clock::time_point at = exchange.finishedAt;
    lineLoad_.Add(at, wire);
    stationLoad_[sent.station].Add(at, wire);
    if (sent.direction == 1) {
        const int var = writeInDriver_ && writes_.front().id == sent.hostId
                            ? indexOf_.at(writes_.front().var)
                            : -1;
        if (var >= 0 && var < vars_.size()) // a set-up's is its station's only
            varLoad_[size_t(var)].Add(at, wire);
        return;
    }
    const long long first = sent.address;
    const long long end = first + (sent.area == 3 ? sent.count : 8LL * sent.count);
    const auto unitsTaken = [&](int var) {
        const long long from = plan_.Tables().PlaceOf(var).first;
        return std::min(end, from + vars_[var].Units()) - std::max(first, from);
    };
    long long all = 0;
    for (int var : covered)
        all += unitsTaken(var);
    for (int var : covered)
        varLoad_[size_t(var)].Add(at, wire * unitsTaken(var) / all);
}

// What a cyclic block takes of the line when all goes well: its request and
// the reply it expects.
void PollSession::NoteCycleBlock(const PlcVar &sent, const QByteArray &frame, int expected) {
    const BlockKey key = KeyOf(sent);
    // The same request as last time is told the same way: its text and the
    // names it covers are not made again for every cycle.
    const auto known = cycleBlocks_.find(key);
    if (known != cycleBlocks_.end() && known->second.frame == frame &&
        known->second.block.replyBytes == expected)
        return;
    CycleBlock block;
    block.station = sent.station;
    block.read = settings_.sumVariant ? DriverBlockText(key) : WireRequestText(frame);
    block.requestBytes = int(frame.size());
    block.replyBytes = expected;
    block.wire = ExchangeWireTime(line_.Settings(), WireSilence(line_.Settings()),
                                  block.requestBytes, expected);
    for (int var : plan_.VarsCovering(key))
        block.variables << vars_[var].name;
    cycleBlocks_[key] = NotedBlock{frame, block};
}

// With --timeout auto, a request to a station whose time-out is learnt gets
// that one, with room for the wire time of the reply it awaits; before, the
// line's own.
void PollSession::ChooseTimeout(int station, int expected) {
    if (!settings_.timeouts.on)
        return;
    const LearnedTimeout &timeout = TimeoutOf(station);
    line_.SetReplyTimeout(timeout.Learnt() ? std::optional(timeout.For(
                                                 WireTime(line_.Settings(), std::max(0, expected))))
                                           : std::nullopt);
}

// A late reply lengthens its station's time-out; every so many answers the
// time-out is learnt again from the latencies.
void PollSession::LearnTimeout(int station, const Exchange &exchange, DriverDecision decision) {
    if (!settings_.timeouts.on)
        return;
    const Clock::time_point now = Clock::now();
    if (exchange.lateReplies > 0 &&
        TimeoutOf(exchange.lateStation).LateReply(exchange.lateness, now))
        NoteTimeout(exchange.lateStation,
                    QStringLiteral("a late reply came %1 ms after the time-out")
                        .arg(exchange.lateness.count() / 1000.0, 0, 'f', 3));
    const StationHealth &health = HealthOf(station);
    if (decision != DriverDecision::Success ||
        !LearnedTimeout::Due(health.latencyHistogram.Count()))
        return;
    const std::chrono::microseconds p99 = health.latency.Percentile(0.99);
    if (TimeoutOf(station).Learn(p99, now))
        NoteTimeout(station, QStringLiteral("learnt from its latency's p99 of %1 ms")
                                 .arg(p99.count() / 1000.0, 0, 'f', 3));
}

void PollSession::NoteTimeout(int station, const QString &why) {
    if (onTrace)
        onTrace({Clock::now(), false, station, QByteArray(),
                 QStringLiteral("time-out %1 ms: %2")
                     .arg(TimeoutOf(station).Value().count() / 1000.0, 0, 'f', 3)
                     .arg(why),
                 true});
}

// Exception replies are counted for every variable the request was for.
void PollSession::CountException(const PlcVar &sent, const ReplyVerdict &verdict) {
    if (verdict.fault != ReplyFault::Exception)
        return;
    std::vector<int> vars;
    if (sent.direction == 0)
        vars = plan_.VarsCovering(KeyOf(sent));
    else if (writeInDriver_ && writes_.front().id == sent.hostId)
        vars.push_back(indexOf_.at(writes_.front().var));
    for (int var : vars)
        if (var < vars_.size()) // a set-up's target is no variable of the run
            ++exceptionsOfVar_[size_t(var)][verdict.exceptionCode];
}

// Each request gets its own retries: the driver counts failed replies until
// the next give-up, whatever request they belonged to, so the count starts
// afresh here. Probes go out once, a set-up's first write to a demoted
// station too.
void PollSession::BeginRequest(const PlcVar &sent) {
    cycle_.FirstTry(IsCyclic(sent) ? std::optional<BlockKey>(KeyOf(sent)) : std::nullopt,
                    Clock::now());
    triesOfRequest_ = 0;
    info_.retryCount = 0;
    const auto read = reads_.find(sent.hostId);
    const bool probeRead = sent.direction == 0 && read != reads_.end() && read->second.planned &&
                           read->second.planned->SingleTry();
    const bool probeWrite = sent.direction == 1 && writeInDriver_ &&
                            writes_.front().id == sent.hostId && writes_.front().probe;
    info_.retryLimit = probeRead || probeWrite ? 0 : settings_.retryLimit;
}

void PollSession::AfterExchange(const PlcVar &sent, DriverDecision decision,
                                const ReplyVerdict &verdict) {
    if (decision == DriverDecision::Retry) {
        callbacks_.clear();
        return;
    }
    const Clock::time_point now = Clock::now();
    const RequestEnd end = EndOf(decision, verdict);
    plan_.StationRequestEnded(sent.station, end, now);
    if (end.kind == EndKind::Good || end.kind == EndKind::Exception)
        unanswered_.erase(sent.station);
    // Only a give-up tells why; the text is not made for every reply.
    const QString reason =
        decision == DriverDecision::GiveUp ? GiveUpReason(sent.station, verdict) : QString();
    if (sent.direction == 0)
        plan_.ReadEnded(KeyOf(sent), IsCyclic(sent), end, now);
    if (sent.direction == 1 && writeInDriver_ && writes_.front().id == sent.hostId) {
        if (decision == DriverDecision::GiveUp)
            FinishWrite(false, reason);
        else if (--writes_.front().requestsLeft <= 0)
            FinishWrite(true, QString());
    }
    if (sent.direction == 0 && decision == DriverDecision::GiveUp && reads_.count(sent.hostId))
        FinishRead(sent.hostId, end, reason);
    for (const auto &callback : callbacks_)
        if (callback.second == vantor::kCallbackDone && reads_.count(callback.first))
            FinishRead(callback.first, {EndKind::Good, 0}, QString());
    callbacks_.clear();
    if (decision == DriverDecision::GiveUp)
        Purged(sent.station, reason);
    // A station demoted (or kept so by its probe) shows its demotion instead.
    if (plan_.IsDemoted(sent.station)) {
        HealthOf(sent.station).state = StationState::Offline;
        unanswered_.erase(sent.station);
    }
}

// What an exchange may have changed: the values and statuses of the
// variables its request covers (a reply's values, a write's, a block split
// or an address found bad), and when its station went offline or came back,
// the status of every variable of that station.
void PollSession::NoteTouched(const PlcVar &sent, DriverDecision decision, bool stationChanged,
                              const std::vector<int> &covered) {
    if (decision == DriverDecision::Retry)
        return; // the reply was refused and the plan was not told
    touched_.insert(touched_.end(), covered.begin(), covered.end());
    if (stationChanged) {
        const std::vector<int> &ofStation = varsOfStation_[sent.station];
        touched_.insert(touched_.end(), ofStation.begin(), ofStation.end());
    }
}

// The driver's copy takes a write's value when the write is handed over or
// its request is built, which may be a step before its exchange: as long as
// a write is in the driver, the variables that share its units may change.
std::vector<int> PollSession::TakeTouched() {
    if (writeInDriver_) {
        const Variable &var = *writes_.front().var;
        const int units = var.Units();
        const BlockKey written{var.station, var.area, PlaceOf(var).first,
                               var.IsBitArea() ? (units + 7) / 8 : units};
        const std::vector<int> sharing = plan_.VarsCovering(written);
        touched_.insert(touched_.end(), sharing.begin(), sharing.end());
    }
    std::vector<int> touched;
    touched.swap(touched_);
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    return touched;
}

QString PollSession::GiveUpReason(int station, const ReplyVerdict &verdict) const {
    return QStringLiteral("gave up on station %1 after %2 (%3)")
        .arg(station)
        .arg(Tries(triesOfRequest_), DescribeFault(verdict));
}

void PollSession::FinishWrite(bool ok, const QString &failure) {
    HostWrite write = std::move(writes_.front());
    writes_.pop_front();
    writeInDriver_ = false;
    StationHealth &health = HealthOf(write.station);
    ++(ok ? health.writesAcknowledged : health.writesFailed);
    if (write.done)
        write.done({ok, failure, write.raw});
}

void PollSession::FinishRead(int id, const RequestEnd &end, const QString &failure) {
    const auto it = reads_.find(id);
    if (it == reads_.end())
        return;
    HostRead read = std::move(it->second);
    reads_.erase(it);
    if (read.planned)
        plan_.PlannedReadEnded(*read.planned, end, Clock::now());
    if (read.done)
        read.done({end.kind == EndKind::Good, failure,
                   end.kind == EndKind::Good ? CurrentRaw(*read.var) : QByteArray()});
}

// A give-up purges the driver's queued writes and one-shot reads (of that
// station in multi-station mode, all of them otherwise) without a word; the
// host knows what it had queued and asks again.
void PollSession::Purged(int station, const QString &reason) {
    const auto hit = [&](int ofStation) { return !settings_.multiStation || ofStation == station; };
    if (writeInDriver_ && hit(writes_.front().station)) {
        HostWrite &write = writes_.front();
        if (write.requeues < kMaxRequeues) {
            ++write.requeues;
            ++HealthOf(write.station).writesRequeued;
            writeInDriver_ = false; // handed over again before the next request
        } else {
            FinishWrite(false, QStringLiteral("dropped %1 times by give-ups of other requests "
                                              "(last: %2)")
                                   .arg(write.requeues + 1)
                                   .arg(reason));
        }
    }
    std::vector<int> dropped;
    for (const auto &read : reads_)
        if (hit(read.second.station) && read.second.afterWrite == 0 &&
            !read.second.afterSetup) // else not in the driver
            dropped.push_back(read.first);
    for (int id : dropped) {
        HostRead &read = reads_.at(id);
        if (read.planned) {
            FinishRead(id, {EndKind::Dropped, 0}, reason);
        } else if (read.requeues < kMaxRequeues && !plan_.IsDemoted(read.station)) {
            ++read.requeues;
            QueueRead(id);
        } else {
            FinishRead(id, {EndKind::Dropped, 0},
                       plan_.IsDemoted(read.station)
                           ? QStringLiteral("station offline")
                           : QStringLiteral("dropped %1 times by give-ups of other requests "
                                            "(last: %2)")
                                 .arg(read.requeues + 1)
                                 .arg(reason));
        }
    }
}

int PollSession::Callback(int32_t, int32_t, int32_t hostId, int32_t status) {
    // The driver holds its queue lock here: note it, act once DataCom returned.
    if (g_session != nullptr)
        g_session->callbacks_ << qMakePair(static_cast<int>(hostId), static_cast<int>(status));
    return 0;
}

// Runs the poll loop until `done`; a stop, a lost link or a driver with
// nothing left to send fails whatever is still waiting.
bool PollSession::RunUntil(const bool &done) {
    int idle = 0;
    while (!done) {
        if (stopRequested()) {
            AbandonRequests(QStringLiteral("stopped before the request was answered"));
            break;
        }
        const StepResult step = Step();
        if (step.lineLost) {
            LinkLost();
            break;
        }
        // One empty poll may only mark the end of a burst of writes.
        idle = step.exchanged ? 0 : idle + 1;
        if (idle >= 2 && !done)
            AbandonRequests(QStringLiteral("the driver dropped the request"));
    }
    return done;
}

bool PollSession::ReadOnce(const Variable &var, QByteArray *raw, QString *failure) {
    bool finished = false;
    RequestOutcome result;
    SubmitRead(var, [&](const RequestOutcome &outcome) {
        result = outcome;
        finished = true;
    });
    RunUntil(finished);
    *raw = result.raw;
    *failure = result.failure;
    return result.ok;
}

// The driver sends words in blocks of max-units, and in the CRC variant cuts
// a write where the holding registers run from 65535 on to 0 (word 25519).
int PollSession::WordWriteRequests(int firstWord, int words) const {
    constexpr int kHoldingRegisterZero = 65536 - rtu::address_map::kWordHolding;
    const auto blocks = [this](int n) {
        return (n + settings_.plan.maxUnits - 1) / settings_.plan.maxUnits;
    };
    if (!settings_.sumVariant && firstWord < kHoldingRegisterZero &&
        firstWord + words > kHoldingRegisterZero)
        return blocks(kHoldingRegisterZero - firstWord) +
               blocks(firstWord + words - kHoldingRegisterZero);
    return blocks(words);
}

bool PollSession::WriteOnce(const Variable &var, const QByteArray &raw, QString *failure,
                            QByteArray *sent) {
    bool finished = false;
    RequestOutcome result;
    SubmitWrite(var, raw, [&](const RequestOutcome &outcome) {
        result = outcome;
        finished = true;
    });
    RunUntil(finished);
    *failure = result.failure;
    if (sent)
        *sent = result.raw;
    return result.ok;
}

QByteArray PollSession::CurrentRawAt(int index) {
    const Variable &var = vars_[index];
    QByteArray out;
    const int units = var.Units();
    api_.GetRegisterData(QString(), var.area, plan_.Tables().PlaceOf(index).text, var.station, out,
                         units);
    out.resize(var.IsBitArea() ? units : 2 * units);
    return out;
}

Snapshot PollSession::TakeSnapshot(bool withValues) {
    Snapshot snapshot;
    const Clock::time_point now = Clock::now();
    snapshot.elapsed = now - started_;
    snapshot.stats = stats_;
    snapshot.stations = stations_;
    snapshot.linkDown = LinkDown();
    for (auto it = snapshot.stations.begin(); it != snapshot.stations.end(); ++it) {
        const StationPlanState state = plan_.StationState(it.key());
        StationHealth &health = it.value();
        // A snapshot is read on other threads (the print thread, the metrics
        // server) while the session counts on. A Qt container it shares
        // with the session would be written in place by the session once
        // the other thread let go of it, which orders nothing between the
        // two: so it takes a copy of its own here.
        health.exceptionsByCode.detach();
        if (!AnsweredSinceLinkLoss(it.key())) {
            health.state = StationState::Offline;
            health.reason = kLinkLost;
            health.offlineFor = now - lastLinkLoss_;
        } else if (state.demoted) {
            health.state = StationState::Offline;
            health.offlineFor = now - state.since;
            health.nextProbeIn = std::max(Clock::duration::zero(), state.nextProbe - now);
        } else if (state.setupPending && state.setupFailed) {
            // It answers, but is not what its variables need until its set-up went through.
            health.state = StationState::Retrying;
            health.reason = QStringLiteral("setup failed");
            health.setupFailure = setupFailure_[it.key()];
            health.nextSetupIn = std::max(Clock::duration::zero(), state.nextSetup - now);
        }
    }
    for (auto it = snapshot.stations.begin(); it != snapshot.stations.end(); ++it)
        it.value().busLoad = stationLoad_[it.key()].At(now, started_);
    if (settings_.timeouts.on)
        for (auto it = snapshot.stations.begin(); it != snapshot.stations.end(); ++it) {
            const LearnedTimeout &timeout = TimeoutOf(it.key());
            const std::optional<Clock::time_point> changed = timeout.ChangedAt();
            it.value().timeout = TimeoutHealth{
                timeout.Value(), timeout.Learnt(),
                changed ? std::optional<Clock::duration>(now - *changed) : std::nullopt};
        }
    snapshot.stats.busLoad = lineLoad_.At(now, started_);
    if (withValues)
        snapshot.values = ValuesAt(now);
    for (int i = 0; i < snapshot.values.size(); ++i) {
        snapshot.values[i].readPlace = wirePlaces_[size_t(i)].first;
        snapshot.values[i].writePlace = wirePlaces_[size_t(i)].second;
        snapshot.values[i].busLoad = varLoad_[size_t(i)].At(now, started_);
    }
    for (const auto &block : cycleBlocks_)
        snapshot.cycleBlocks << block.second.block;
    return snapshot;
}

QList<ValueSnapshot> PollSession::TakeValues() { return ValuesAt(Clock::now()); }

ValueSnapshot PollSession::ValueOf(const Variable &var) {
    return ValueAt(indexOf_.at(&var), Clock::now());
}

QList<ValueSnapshot> PollSession::ValuesAt(Clock::time_point now) {
    QList<ValueSnapshot> values;
    for (int i = 0; i < vars_.size(); ++i)
        values << ValueAt(i, now);
    return values;
}

ValueSnapshot PollSession::ValueAt(int index, Clock::time_point now) {
    const Variable &var = vars_[index];
    const VariableStatus status = plan_.StatusOf(index, now);
    ValueSnapshot value;
    value.var = &var;
    value.raw = CurrentRawAt(index);
    value.age = status.age;
    if (status.age)
        value.readAt = now - *status.age;
    const bool lost = !AnsweredSinceLinkLoss(var.station);
    value.status = lost ? ValueStatus::Offline : status.status;
    value.exceptionCode = lost ? 0 : status.exceptionCode;
    value.exceptionsByCode = exceptionsOfVar_[size_t(index)];
    value.exceptionsByCode.detach(); // see TakeSnapshot
    return value;
}

} // namespace vantor::poll
