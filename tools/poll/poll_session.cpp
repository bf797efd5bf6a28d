#include "poll_session.h"

namespace vantor::poll {
namespace {

// The driver calls back on the poll thread, with no object argument.
PollSession *g_session = nullptr;

constexpr int32_t kCallbackTag = 0x7650;

} // namespace

PollSession::PollSession(const DriverApi &api, SerialLine &line, const Options &options)
    : api_(api), line_(line), options_(options), started_(Clock::now()) {
    g_session = this;
}

PollSession::~PollSession() {
    if (g_session == this)
        g_session = nullptr;
}

bool PollSession::Setup(QString *error) {
    info_.maxUnitsPerRequest = options_.maxUnits;
    info_.defaultStation = options_.station;
    info_.retryLimit = options_.retryLimit;
    info_.multiStation = options_.multiStation ? 1 : 0;
    info_.protocolVariant = options_.sumVariant ? vantor::kSumVariant : vantor::kCrcVariant;
    info_.writeMode = vantor::kWriteModeQueued;
    info_.callbackTag = kCallbackTag;
    api_.SetComInfo(&info_);
    api_.RegistCallBackFuncIntf(&PollSession::Callback, 0);
    for (const Variable &var : options_.variables) {
        const int converted = api_.PLCAddressChangeIntef(var.area, var.addressText);
        if (converted != var.FirstUnit()) {
            *error = QStringLiteral("the driver refuses address \"%1\" of variable \"%2\" in area "
                                    "%3 (it reads it as %4)")
                         .arg(var.addressText, var.name)
                         .arg(var.area)
                         .arg(converted);
            return false;
        }
    }
    return true;
}

void PollSession::StartCyclicPolling() {
    QList<VarDesc> descs;
    for (const Variable &var : options_.variables) {
        VarDesc desc{};
        desc.area = static_cast<uint8_t>(var.area);
        desc.station = static_cast<uint8_t>(var.station);
        desc.addressText = var.addressText;
        desc.name = var.name;
        desc.count = var.Units();
        descs << desc;
    }
    api_.ReCreatReadVarList(&descs);
    cycleStart_.reset();
    cyclicFinishedInCycle_ = 0;
}

StepResult PollSession::Step() {
    StepResult result;
    PendingRequest *request = api_.ComCommunication();
    if (request == nullptr)
        return result;
    // DataCom destroys the record, so keep what is needed afterwards.
    const PlcVar sent = request->var;
    const QByteArray frame = request->frame.left(request->frameLength);
    const int expected = request->replyLength;
    const bool fresh = lastOutcome_ != Outcome::Retry;
    // The driver counts failures across requests until a give-up, so a
    // request may be given up before retryLimit resends of its own.
    triesOfRequest_ = fresh ? 1 : triesOfRequest_ + 1;
    const bool freshCyclic = IsCyclic(sent) && fresh;
    if (freshCyclic && !cycleStart_) {
        cycleStart_ = KeyOf(sent);
        cycleStartedAt_ = Clock::now();
    }
    if (onTrace)
        onTrace({Clock::now(), true, sent.station, frame, QString()});

    const Exchange exchange = line_.Transact(frame, expected, sent.station);
    if (exchange.lineLost) {
        result.lineLost = true;
        return result;
    }
    const ReplyVerdict verdict = ClassifyReply(exchange.reply, expected);
    const auto latency = std::chrono::duration_cast<std::chrono::microseconds>(exchange.finishedAt -
                                                                               exchange.sentAt);
    if (onTrace) {
        const QString note = verdict.fault == ReplyFault::None
                                 ? QStringLiteral("%1 us").arg(latency.count())
                                 : DescribeFault(verdict);
        onTrace({exchange.finishedAt, false, sent.station, exchange.reply, note});
    }

    const PlcVar *lastResult =
        api_.DataCom(&exchange.reply, static_cast<int32_t>(exchange.reply.size()));
    const Outcome outcome = OutcomeOf(lastResult->resultCode);
    HealthOf(sent.station)
        .Record(verdict, outcome, expected > 0 ? latency : std::chrono::microseconds(-1));
    ++stats_.requests;
    stats_.goodReplies += outcome == Outcome::Success;
    stats_.retries += outcome == Outcome::Retry;
    stats_.giveUps += outcome == Outcome::GiveUp;
    AfterExchange(sent, outcome, verdict);
    lastOutcome_ = outcome;
    result.exchanged = true;

    if (outcome != Outcome::Retry) {
        cyclicFinishedInCycle_ += IsCyclic(sent);
        // The cyclic list rotates block by block, so a cycle has ended when
        // the block that opened it is about to be sent again. Asking now
        // builds that request early; the next Step gets the same record.
        const PendingRequest *next = api_.ComCommunication();
        if (next && cycleStart_ && cyclicFinishedInCycle_ > 0 && IsCyclic(next->var) &&
            KeyOf(next->var) == *cycleStart_) {
            const Clock::time_point now = Clock::now();
            ++stats_.cycles;
            stats_.lastCycle = now - cycleStartedAt_;
            stats_.allCycles += stats_.lastCycle;
            cycleStartedAt_ = now;
            cyclicFinishedInCycle_ = 0;
            result.cycleEnded = true;
        }
    }
    return result;
}

void PollSession::AfterExchange(const PlcVar &sent, Outcome outcome, const ReplyVerdict &verdict) {
    if (outcome == Outcome::Success && sent.direction == 0)
        MarkFresh(sent, Clock::now());
    if (activeShot_ && !activeShot_->done && !activeShot_->failed && sent.direction == 1 &&
        sent.hostId == activeShot_->hostId && outcome != Outcome::Retry) {
        if (outcome == Outcome::Success && --activeShot_->requestsLeft <= 0)
            activeShot_->done = true;
    }
    if (outcome == Outcome::GiveUp) {
        // A give-up purges the driver's queues (of that station in
        // multi-station mode), so queued one-shots will never be answered.
        FailOneShots(sent.station, QStringLiteral("gave up on station %1 after %2 %3 (%4)")
                                       .arg(sent.station)
                                       .arg(triesOfRequest_)
                                       .arg(triesOfRequest_ == 1 ? QStringLiteral("try")
                                                                 : QStringLiteral("tries"))
                                       .arg(DescribeFault(verdict)));
    }
}

void PollSession::MarkFresh(const PlcVar &block, Clock::time_point at) {
    const bool bits = block.area != 3;
    const long long first = block.address;
    const long long end = first + (bits ? 8LL * block.count : block.count);
    for (const Variable &var : options_.variables) {
        if (var.area != block.area || (options_.multiStation && var.station != block.station))
            continue;
        const long long varFirst = var.FirstUnit();
        if (varFirst < end && varFirst + var.Units() > first)
            freshAt_[&var] = at;
    }
}

void PollSession::FailOneShots(int station, const QString &reason) {
    // A read the callback reported as failed gets its reason here.
    if (!activeShot_ || activeShot_->done || !activeShot_->failure.isEmpty())
        return;
    if (options_.multiStation && activeShot_->station != station)
        return;
    activeShot_->failed = true;
    activeShot_->failure = reason;
}

int PollSession::Callback(int32_t, int32_t, int32_t hostId, int32_t status) {
    if (g_session == nullptr || g_session->activeShot_ == nullptr)
        return 0;
    OneShot &shot = *g_session->activeShot_;
    if (shot.hostId != hostId || shot.done || shot.failed)
        return 0;
    // A failure's reason follows from the exchange, once DataCom has returned.
    shot.done = status == vantor::kCallbackDone;
    shot.failed = status != vantor::kCallbackDone;
    return 0;
}

bool PollSession::RunUntilDone(OneShot &shot, QString *failure) {
    activeShot_ = &shot;
    while (!shot.done && !shot.failed) {
        if (stopRequested()) {
            shot.failed = true;
            shot.failure = QStringLiteral("stopped before the request was answered");
            break;
        }
        const StepResult step = Step();
        if (step.lineLost) {
            shot.failed = true;
            shot.failure = QStringLiteral("lost the link to %1").arg(line_.Settings().device);
        } else if (!step.exchanged && !shot.done && !shot.failed) {
            shot.failed = true;
            shot.failure = QStringLiteral("the driver dropped the request");
        }
    }
    activeShot_ = nullptr;
    *failure = shot.failure.isEmpty() && shot.failed
                   ? QStringLiteral("station %1 gave no valid reply").arg(shot.station)
                   : shot.failure;
    return shot.done;
}

bool PollSession::ReadOnce(const Variable &var, QByteArray *raw, QString *failure) {
    OneShot shot;
    shot.hostId = nextHostId_++;
    shot.station = options_.multiStation ? var.station : options_.station;
    PlcVar request{};
    request.hostId = shot.hostId;
    request.direction = 0;
    request.variantFlag = info_.protocolVariant;
    request.variantCode = info_.variantCode;
    request.name = var.name;
    request.addressText = var.addressText;
    request.area = var.area;
    request.station = shot.station;
    request.count = var.Units();
    if (api_.AddListOnceReadVar(&request, 0) == 0) {
        *failure = QStringLiteral("the driver refused the read of \"%1\"").arg(var.name);
        return false;
    }
    if (!RunUntilDone(shot, failure))
        return false;
    *raw = CurrentRaw(var);
    return true;
}

bool PollSession::WriteOnce(const Variable &var, const QByteArray &raw, QString *failure) {
    OneShot shot;
    shot.hostId = nextHostId_++;
    shot.station = options_.multiStation ? var.station : options_.station;
    const int units = var.Units();
    // The driver sends one request per bit, and words in blocks of max-units.
    shot.requestsLeft =
        var.IsBitArea() ? units : (units + options_.maxUnits - 1) / options_.maxUnits;
    if (api_.SetRegisterData(var.name, var.area, var.addressText, shot.station, raw, units, 0,
                             shot.hostId) == 0) {
        *failure = QStringLiteral("the driver refused the write of \"%1\"").arg(var.name);
        return false;
    }
    return RunUntilDone(shot, failure);
}

QByteArray PollSession::CurrentRaw(const Variable &var) {
    QByteArray out;
    const int units = var.Units();
    api_.GetRegisterData(QString(), var.area, var.addressText, var.station, out, units);
    out.resize(var.IsBitArea() ? units : 2 * units);
    return out;
}

Snapshot PollSession::TakeSnapshot() {
    Snapshot snapshot;
    const Clock::time_point now = Clock::now();
    snapshot.elapsed = now - started_;
    snapshot.stats = stats_;
    snapshot.stations = stations_;
    for (const Variable &var : options_.variables) {
        ValueSnapshot value;
        value.var = &var;
        value.raw = CurrentRaw(var);
        const auto fresh = freshAt_.constFind(&var);
        if (fresh != freshAt_.constEnd())
            value.age = now - fresh.value();
        snapshot.values << value;
    }
    return snapshot;
}

} // namespace vantor::poll
