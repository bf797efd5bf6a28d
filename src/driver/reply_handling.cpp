// Handling of the reply to the request in flight: check, decode, retry or give
// up, advance the list the request came from, and report the outcome.
#include "driver/vantor_core9.h"
#include "protocol/checksums.h"
#include "vars/plc_var.h"

#include <QtCore/QMutexLocker>

#include <algorithm>

namespace {

constexpr int kAnyLength = -1;

int MakeResultCode(int base, int32_t requestKind) {
    const int k = requestKind >= 0 && requestKind <= vantor::kLargestKindShift ? requestKind : 0;
    return base + 1 + k;
}

uint8_t ByteAt(const QByteArray &bytes, int index) { return uint8_t(bytes.at(index)); }

// A Modbus write reply echoes station, function, address and the value or
// quantity: the first six bytes of the request.
bool EchoesRequest(const QByteArray &reply, const QByteArray &frame) {
    return frame.size() >= 6 && reply.startsWith(frame.left(6));
}

} // namespace

VantorCore9::ReplyCheck VantorCore9::CheckReplyFrame(const QByteArray &reply, int length) const {
    const PendingRequest &request = pendingList.constFirst();
    const PlcVar &var = request.var;
    if (var.station == 0 && length == 0)
        return kAcceptedNoData; // a request to all stations expects no reply
    if (length < 2 || length > reply.size())
        return kCheckFailed;
    const auto *bytes = reinterpret_cast<const uint8_t *>(reply.constData());
    const uint16_t crc = Crc16(bytes, uint16_t(length - 2));
    if (bytes[length - 2] != (crc & 0xFF) || bytes[length - 1] != (crc >> 8))
        return kCheckFailed;

    // A good CRC only says the frame is intact, not that it answers this
    // request: a late reply to an earlier request on a shared line has one too.
    if (ByteAt(reply, 0) != uint8_t(var.station))
        return kCheckFailed;
    const QByteArray &frame = request.frame;
    if (pendingIsCrcVariant && ByteAt(reply, 1) != ByteAt(frame, 1))
        return kCheckFailed;

    if (var.direction == 0) {
        if (length < 3 || ByteAt(reply, 2) != uint8_t(request.replyDataLength))
            return kCheckFailed;
        return kReadReply;
    }
    if (var.direction == 1) {
        if (pendingIsCrcVariant && !EchoesRequest(reply.left(length), frame))
            return kCheckFailed;
        return kAcceptedNoData;
    }
    return kCheckFailed;
}

int VantorCore9::DecodeAccepted(const QByteArray &reply, int length) {
    // The decoder sees exactly the bytes that count, never what lies behind.
    const QByteArray counted = QByteArray::fromRawData(reply.constData(), length);
    QMutexLocker lock(&imageLock);
    DecodeReply(counted);
    return vantor::kResultAccepted;
}

int VantorCore9::HandleMatchedReply(const QByteArray &reply, int length) {
    const PendingRequest &request = pendingList.constFirst();
    const int32_t kind = request.var.requestKind;
    if (length == 0 && request.replyLength != 0)
        return MakeResultCode(vantor::kFailedNoReply, kind);
    if (request.replyLength != length && request.replyLength != kAnyLength)
        return MakeResultCode(vantor::kFailedLength, kind);
    switch (CheckReplyFrame(reply, length)) {
    case kReadReply:
        return DecodeAccepted(reply, length);
    case kAcceptedNoData:
        return vantor::kResultAccepted;
    case kCheckFailed:
        break;
    }
    return MakeResultCode(vantor::kFailedCheck, kind);
}

int VantorCore9::HandleOtherReply(const QByteArray &reply, int length) {
    const PendingRequest &request = pendingList.constFirst();
    const int32_t kind = request.var.requestKind;
    if (length == 0 && request.replyLength != 0)
        return MakeResultCode(vantor::kFailedOtherNoReply, kind);
    if (request.replyLength != length && request.replyLength != kAnyLength)
        return MakeResultCode(vantor::kFailedOtherLength, kind);
    if (CheckReplyFrame(reply, length) == kCheckFailed)
        return MakeResultCode(vantor::kFailedOtherCheck, kind);
    if (request.var.aux1 != -1)
        return vantor::kResultAcceptedOther;
    DecodeAccepted(reply, length);
    return comInfo->repliesReceived == 1 ? vantor::kResultAcceptedOther : vantor::kResultAccepted;
}

PlcVar *VantorCore9::DataCom(const QByteArray &reply, int length) {
    lastResult.resultCode = vantor::kResultAccepted;
    if (pendingList.isEmpty() || !comInfo)
        return &lastResult;

    const PlcVar &inFlight = pendingList.constFirst().var;
    const bool matched = inFlight.variantCode == comInfo->variantCode;
    // Saved now: the purge after a give-up is for this request's station,
    // whatever the list head has become meanwhile.
    const int32_t station = inFlight.station;
    const int result =
        matched ? HandleMatchedReply(reply, length) : HandleOtherReply(reply, length);

    if (vantor::IsSuccessResult(result)) {
        lastExchangeFailed = false;
        pendingList.removeFirst();
        ++comInfo->repliesReceived;
        if (comInfo->repliesReceived < comInfo->repliesNeeded) {
            QMutexLocker lock(&queueLock);
            lastResult.resultCode = result;
            return &lastResult;
        }
        QMutexLocker lock(&queueLock);
        if (comInfo->cycleFinished == 0 && matched && ++cycleReplyCount > cyclicList.size()) {
            cycleReplyCount = 0;
            comInfo->cycleFinished = 1;
        }
        AdvanceSourceList(matched, station);
        lastResult.resultCode = result;
        return &lastResult;
    }

    lastExchangeFailed = true;
    {
        QMutexLocker lock(&queueLock);
        cycleReplyCount = 0;
        comInfo->cycleFinished = 0;
    }
    if (++comInfo->retryCount <= comInfo->retryLimit) {
        QMutexLocker lock(&queueLock);
        lastResult.resultCode = vantor::kResultRetrying; // sent again by the next poll
        return &lastResult;
    }
    comInfo->retryCount = 0;
    pendingList.clear();

    QMutexLocker lock(&queueLock);
    AdvanceSourceList(matched, station);
    PurgeQueues(station);
    lastResult.resultCode = result;
    return &lastResult;
}

// Caller holds queueLock. A finished or given-up write or one-shot read leaves
// its queue; a cyclic block moves to the end of the cyclic list.
void VantorCore9::AdvanceSourceList(bool notifyHost, int32_t failedStation) {
    switch (currentSource) {
    case kSourceWrites:
        if (!writeQueue.isEmpty()) {
            CopyWithoutValue(writeQueue.constFirst(), lastResult);
            writeQueue.removeFirst();
        }
        break;
    case kSourceOnce:
        if (!onceQueue.isEmpty()) {
            if (notifyHost)
                NotifyOnceReadFinished(onceQueue.constFirst(), failedStation);
            CopyWithoutValue(onceQueue.constFirst(), lastResult);
            onceQueue.removeFirst();
        }
        break;
    case kSourceCyclic:
        if (!cyclicList.isEmpty()) {
            CopyWithoutValue(cyclicList.constFirst(), lastResult);
            cyclicList.move(0, cyclicList.size() - 1);
        }
        break;
    default:
        break;
    }
}

// The host hears of a (requestKind, hostId) pair once, when the last of its
// queued reads finishes. At a give-up only the reads the purge keeps count:
// the others are dropped unreported, so this is the host's only word on them.
void VantorCore9::NotifyOnceReadFinished(const PlcVar &head, int32_t failedStation) {
    const bool gaveUp = lastExchangeFailed;
    const bool multiStation = comInfo->multiStation != 0;
    for (int i = 1; i < onceQueue.size(); ++i) {
        const PlcVar &other = onceQueue.at(i);
        if (gaveUp && (!multiStation || other.station == failedStation))
            continue; // purged below without a report
        if (other.requestKind == head.requestKind && other.hostId == head.hostId)
            return;
    }
    if (callback)
        callback(comInfo->callbackTag, head.requestKind, head.hostId,
                 gaveUp ? vantor::kCallbackFailed : vantor::kCallbackDone);
}

// Caller holds queueLock. After a give-up the queued requests of the station
// that stopped answering go (all of them in single-station mode); the cyclic
// list keeps every block.
void VantorCore9::PurgeQueues(int32_t station) {
    if (comInfo->multiStation == 0) {
        onceQueue.clear();
        writeQueue.clear();
        return;
    }
    const auto sameStation = [station](const PlcVar &var) { return var.station == station; };
    onceQueue.erase(std::remove_if(onceQueue.begin(), onceQueue.end(), sameStation),
                    onceQueue.end());
    writeQueue.erase(std::remove_if(writeQueue.begin(), writeQueue.end(), sameStation),
                     writeQueue.end());
}
