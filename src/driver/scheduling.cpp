// Choice of the next request: writes first, then one-shot reads, then one
// block of the cyclic list, with caps so that a stream of writes or one-shot
// reads cannot starve the cyclic list.
#include "driver/vantor_core9.h"
#include "protocol/frame_variant.h"

#include <QtCore/QMutexLocker>

namespace {
// Requests a queue may send in a row before the cyclic list gets its turn.
constexpr int32_t kMaxBurst = 5;
} // namespace

PendingRequest *VantorCore9::ComCommunication() {
    if (!comInfo)
        return nullptr;
    {
        QMutexLocker lock(&queueLock);
        if (pendingList.isEmpty())
            ServeNextRequest();
    }
    // Only the poll calls touch pendingList, so it is read without the lock.
    return pendingList.isEmpty() ? nullptr : &pendingList.first();
}

void VantorCore9::ServeNextRequest() {
    const vantor::protocol::FrameVariant &variant =
        vantor::protocol::VariantFor(comInfo->protocolVariant);
    if (!writeQueue.isEmpty() && writeBurst < kMaxBurst) {
        currentSource = kSourceWrites;
        const PlcVar &write = writeQueue.constFirst();
        Launch(variant, vantor::protocol::BuildWrite(variant, write));
        MirrorWrite(write);
        ++writeBurst;
        // A write that no frame can carry would block every later write.
        if (pendingList.isEmpty())
            writeQueue.removeFirst();
    } else if (!onceQueue.isEmpty() && onceBurst < kMaxBurst) {
        currentSource = kSourceOnce;
        Launch(variant, vantor::protocol::BuildRead(variant, onceQueue.constFirst()));
        ++onceBurst;
        if (pendingList.isEmpty())
            onceQueue.removeFirst();
    } else if (!cyclicList.isEmpty()) {
        currentSource = kSourceCyclic;
        Launch(variant, vantor::protocol::BuildRead(variant, cyclicList.constFirst()));
        writeBurst = 0;
        onceBurst = 0;
        // A block that no frame can carry must not stop the cyclic reading.
        if (pendingList.isEmpty())
            cyclicList.move(0, cyclicList.size() - 1);
    } else {
        writeBurst = 0;
        onceBurst = 0;
        comInfo->cycleFinished = 1;
    }
}

// The builder's record goes in flight with the variant that checks its reply.
void VantorCore9::Launch(const vantor::protocol::FrameVariant &variant,
                         std::optional<PendingRequest> request) {
    if (!request)
        return;
    pendingList.append(std::move(*request));
    pendingVariant = &variant;
    comInfo->repliesReceived = 0;
    comInfo->repliesNeeded = 1;
}

// Mirrored on every serve, sent or not: whether SetRegisterData mirrored it
// already when it queued it can have changed since, and storing the same
// value twice changes nothing.
void VantorCore9::MirrorWrite(const PlcVar &write) { ApplyWrite(write); }
