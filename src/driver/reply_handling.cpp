// Handling of the reply to the request in flight: check, decode, retry or give
// up, advance the list the request came from, and report the outcome.
#include "driver/poll_cycle.h"
#include "protocol/frame_variant.h"
#include "vars/plc_var.h"

#include <utility>

namespace vantor::driver {

namespace {

constexpr int kAnyLength = -1;

int MakeResultCode(int base, int32_t requestKind) {
    const int k = requestKind >= 0 && requestKind <= kLargestKindShift ? requestKind : 0;
    return base + 1 + k;
}

// Hands `use` the bytes of `reply` that count: the reply itself when they are
// all of it, which saves a view's allocation and a reference count on every
// poll, else a view of the first `length`.
template <typename Use> auto WithCounted(const QByteArray &reply, int length, Use &&use) {
    if (length == reply.size())
        return use(reply);
    return use(QByteArray::fromRawData(reply.constData(), length));
}

} // namespace

void PollCycle::RegisterCallback(VantorCallback hostCallback, int32_t user) {
    callback = hostCallback;
    callbackUser = user;
}

// The variant says whether the reply answers the request; the record's
// direction then says what is done with a reply that does.
PollCycle::ReplyCheck PollCycle::CheckReplyFrame(const QByteArray &reply, int length) const {
    const PendingRequest &request = pendingList.constFirst();
    const PlcVar &var = request.var;
    if (var.station == 0 && length == 0)
        return kAcceptedNoData; // a request to all stations expects no reply
    if (length < 2 || length > reply.size())
        return kCheckFailed;
    const protocol::ReplyRefusal refusal =
        WithCounted(reply, length, [&](const QByteArray &counted) {
            return protocol::CheckReply(*pendingVariant, request, counted);
        });
    if (refusal != protocol::ReplyRefusal::None)
        return kCheckFailed;
    switch (var.direction) {
    case 0:
        return kReadReply;
    case 1:
        return kAcceptedNoData;
    default:
        return kCheckFailed;
    }
}

int PollCycle::DecodeAccepted(const ComInfo &info, const QByteArray &reply, int length) {
    // The decoder sees exactly the bytes that count, never what lies behind.
    WithCounted(reply, length, [&](const QByteArray &counted) {
        image.DecodeReply(info.multiStation != 0,
                          protocol::ParseReadReply(pendingList.constFirst(), counted));
    });
    return kResultAccepted;
}

int PollCycle::HandleMatchedReply(const ComInfo &info, const QByteArray &reply, int length) {
    const PendingRequest &request = pendingList.constFirst();
    const int32_t kind = request.var.requestKind;
    if (length == 0 && request.replyLength != 0)
        return MakeResultCode(kFailedNoReply, kind);
    if (request.replyLength != length && request.replyLength != kAnyLength)
        return MakeResultCode(kFailedLength, kind);
    switch (CheckReplyFrame(reply, length)) {
    case kReadReply:
        return DecodeAccepted(info, reply, length);
    case kAcceptedNoData:
        return kResultAccepted;
    case kCheckFailed:
        break;
    }
    return MakeResultCode(kFailedCheck, kind);
}

int PollCycle::HandleOtherReply(const ComInfo &info, const QByteArray &reply, int length) {
    const PendingRequest &request = pendingList.constFirst();
    const int32_t kind = request.var.requestKind;
    if (length == 0 && request.replyLength != 0)
        return MakeResultCode(kFailedOtherNoReply, kind);
    if (request.replyLength != length && request.replyLength != kAnyLength)
        return MakeResultCode(kFailedOtherLength, kind);
    if (CheckReplyFrame(reply, length) == kCheckFailed)
        return MakeResultCode(kFailedOtherCheck, kind);
    if (request.var.aux1 != -1)
        return kResultAcceptedOther;
    DecodeAccepted(info, reply, length);
    return info.repliesReceived == 1 ? kResultAcceptedOther : kResultAccepted;
}

PlcVar *PollCycle::DataCom(ComInfo *info, const QByteArray &reply, int length) {
    lastResult.resultCode = kResultAccepted;
    if (pendingList.isEmpty() || !info)
        return &lastResult;

    const PlcVar &inFlight = pendingList.constFirst().var;
    const bool matched = inFlight.variantCode == info->variantCode;
    // Saved now: the purge after a give-up is for this request's station,
    // whatever the list head has become meanwhile.
    const int32_t station = inFlight.station;
    const int result =
        matched ? HandleMatchedReply(*info, reply, length) : HandleOtherReply(*info, reply, length);
    return Finish(*info, result, matched, station);
}

PlcVar *PollCycle::Finish(ComInfo &info, int result, bool matched, int32_t station) {
    if (IsSuccessResult(result)) {
        lastExchangeFailed = false;
        // Moved out, not copied: its members make the result when its list no
        // longer holds it.
        const PendingRequest finished = std::move(pendingList.first());
        pendingList.removeFirst();
        ++info.repliesReceived;
        vars::RequestLists::Locked lists = requests.Lock();
        if (info.repliesReceived < info.repliesNeeded) {
            lastResult.resultCode = result;
            return &lastResult;
        }
        if (matched)
            lists.CountCycleReply(info);
        AdvanceSourceList(info, lists, matched, station, finished.var);
        lastResult.resultCode = result;
        return &lastResult;
    }

    lastExchangeFailed = true;
    requests.Lock().RestartCycle(info);
    if (++info.retryCount <= info.retryLimit) {
        const vars::RequestLists::Locked lists = requests.Lock();
        lastResult.resultCode = kResultRetrying; // sent again by the next poll
        return &lastResult;
    }
    info.retryCount = 0;
    const PendingRequest givenUp = std::move(pendingList.first());
    pendingList.clear();

    vars::RequestLists::Locked lists = requests.Lock();
    AdvanceSourceList(info, lists, matched, station, givenUp.var);
    lists.PurgeQueues({info.multiStation == 0, station});
    lastResult.resultCode = result;
    return &lastResult;
}

// A finished or given-up write or one-shot read leaves its queue; a cyclic
// block moves to the end of the cyclic list.
void PollCycle::AdvanceSourceList(const ComInfo &info, vars::RequestLists::Locked &lists,
                                  bool notifyHost, int32_t failedStation, const PlcVar &inFlight) {
    if (currentSource == vars::kSourceOnce && notifyHost && lists.Head(vars::kSourceOnce))
        NotifyOnceReadFinished(info, lists, failedStation);
    if (lists.Head(currentSource)) {
        lists.AdvanceHead(currentSource, lastResult);
        return;
    }
    // The host emptied the cyclic list while its block was in flight: the
    // result tells that block's outcome, not the previous request's again.
    vars::CopyWithoutValue(inFlight, lastResult);
}

// The host hears of a (requestKind, hostId) pair once, when the last of its
// queued reads finishes. At a give-up only the reads the purge keeps count:
// the others are dropped unreported, so this is the host's only word on them.
void PollCycle::NotifyOnceReadFinished(const ComInfo &info, const vars::RequestLists::Locked &lists,
                                       int32_t failedStation) {
    const bool gaveUp = lastExchangeFailed;
    const vars::Purge purge{info.multiStation == 0, failedStation};
    const QList<PlcVar> &onceQueue = lists.List(vars::kSourceOnce);
    const PlcVar &head = onceQueue.constFirst();
    for (int i = 1; i < onceQueue.size(); ++i) {
        const PlcVar &other = onceQueue.at(i);
        if (gaveUp && purge.Drops(other))
            continue; // purged below without a report
        if (other.requestKind == head.requestKind && other.hostId == head.hostId)
            return;
    }
    if (callback)
        callback(info.callbackTag, head.requestKind, head.hostId,
                 gaveUp ? kCallbackFailed : kCallbackDone);
}

} // namespace vantor::driver
