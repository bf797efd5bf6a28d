// Choice of the next request: writes first, then one-shot reads, then one
// block of the cyclic list, with caps so that a stream of writes or one-shot
// reads cannot starve the cyclic list.
#include "driver/vantor_core9.h"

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
    const bool crcVariant = comInfo->protocolVariant == vantor::kCrcVariant;
    pendingIsCrcVariant = crcVariant;
    if (!writeQueue.isEmpty() && writeBurst < kMaxBurst) {
        currentSource = kSourceWrites;
        crcVariant ? BuildCrcWrite(writeQueue.constFirst())
                   : BuildSumWrite(writeQueue.constFirst());
        ++writeBurst;
        // A write that no frame can carry would block every later write.
        if (pendingList.isEmpty())
            writeQueue.removeFirst();
    } else if (!onceQueue.isEmpty() && onceBurst < kMaxBurst) {
        currentSource = kSourceOnce;
        crcVariant ? BuildCrcRead(onceQueue.constFirst()) : BuildSumRead(onceQueue.constFirst());
        ++onceBurst;
        if (pendingList.isEmpty())
            onceQueue.removeFirst();
    } else if (!cyclicList.isEmpty()) {
        currentSource = kSourceCyclic;
        crcVariant ? BuildCrcRead(cyclicList.constFirst()) : BuildSumRead(cyclicList.constFirst());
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
