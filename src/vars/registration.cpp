// The three ways a request enters the driver's lists by hand: a write, a
// one-shot read cut into chunks, and a block appended to the cyclic list.
#include "vars/address_conversion.h"
#include "vars/registration_rules.h"
#include "vars/request_lists.h"

#include <QtCore/QMutexLocker>

#include <algorithm>
#include <limits>
#include <vector>

namespace vantor::vars {

namespace {

bool SamePlace(const PlcVar &a, const PlcVar &b) {
    return a.station == b.station && a.area == b.area && a.address == b.address &&
           a.count == b.count;
}

// A write covers at least the unit at its address, whatever its count says.
bool WritesOverlap(const PlcVar &a, const PlcVar &b) {
    if (a.station != b.station || a.area != b.area)
        return false;
    const int64_t aEnd = int64_t(a.address) + std::max(a.count, 1);
    const int64_t bEnd = int64_t(b.address) + std::max(b.count, 1);
    return a.address < bEnd && b.address < aEnd;
}

// Position of the waiting write that `var` may replace, or -1. The head is in
// flight or next and never changes. Replacing is only safe when no later write
// overlaps the place: it would then land after the new value and undo it.
int CoalescibleWrite(const QList<PlcVar> &queue, const PlcVar &var) {
    bool overlappedLater = false;
    for (int i = queue.size() - 1; i >= 1; --i) {
        const PlcVar &queued = queue.at(i);
        if (SamePlace(queued, var))
            return overlappedLater ? -1 : i;
        overlappedLater = overlappedLater || WritesOverlap(queued, var);
    }
    return -1;
}

// How one one-shot read is cut: `units` from `start`, M units per chunk, chunk
// k at start + k × stride.
struct ChunkPlan {
    int32_t station;
    int64_t start;
    int64_t units;
    int64_t perChunk;
    int64_t stride;

    int64_t Chunks() const { return (units + perChunk - 1) / perChunk; }
    int32_t Address(int64_t k) const { return int32_t(start + k * stride); }
    int32_t Count(int64_t k) const { return int32_t(std::min(perChunk, units - k * perChunk)); }
};

// The plan for `var`, whose address text converted to `converted`, or false
// when the read cannot be served.
bool PlanOnceRead(const PlcVar &var, int32_t converted, const ComInfo &info, ChunkPlan &plan) {
    const int64_t m = info.maxUnitsPerRequest;
    plan.station = info.multiStation == 0 ? info.defaultStation : var.station;
    if (m < 1 || var.count < 0 || !IsSendableStation(plan.station))
        return false;
    plan.perChunk = m;
    if (IsBitArea(var.area)) {
        plan.start = converted - converted % 8;
        plan.units = (converted % 8 + int64_t(var.count)) / 8 + 1;
        plan.stride = 8 * m;
        return RangeFitsArea(var.area, converted, var.count);
    }
    plan.stride = m;
    plan.units = var.count;
    if (var.area == 3) {
        plan.start = converted;
        return RangeFitsArea(var.area, converted, var.count);
    }
    // Areas the driver does not know keep the caller's own address; their
    // chunk addresses must still fit the record.
    plan.start = var.address;
    return plan.start + plan.units - 1 <= std::numeric_limits<int32_t>::max();
}

// The plan cut where the CRC variant cannot read across, as the cyclic
// list's blocks are: the parts on either side, in address order.
std::vector<ChunkPlan> CutAtPduEnd(const ChunkPlan &plan, int32_t area, const ComInfo &info) {
    const PduEnd pduEnd = ReadPduEnd(area, info);
    const int64_t unitSize = IsBitArea(area) ? 8 : 1; // a plan's bit units are bytes
    const int64_t end = plan.start + plan.units * unitSize;
    std::vector<ChunkPlan> parts;
    if (plan.start < pduEnd.before) {
        ChunkPlan below = plan;
        below.units = (std::min(end, pduEnd.before) - plan.start) / unitSize;
        parts.push_back(below);
    }
    if (end > pduEnd.after) {
        ChunkPlan above = plan;
        above.start = std::max(plan.start, pduEnd.after);
        above.units = (end - above.start) / unitSize;
        parts.push_back(above);
    }
    return parts;
}

bool SameRead(const PlcVar &a, const PlcVar &b) {
    return a.requestKind == b.requestKind && a.hostId == b.hostId && a.station == b.station &&
           a.area == b.area;
}

// Marks which of the first `considered` chunks of `plan` are queued already,
// in one pass over the queue however many chunks there are.
std::vector<bool> QueuedChunks(const QList<PlcVar> &queue, const PlcVar &var, const ChunkPlan &plan,
                               int64_t considered) {
    std::vector<bool> queued(size_t(considered), false);
    for (const PlcVar &element : queue) {
        if (!SameRead(element, var))
            continue;
        const int64_t offset = int64_t(element.address) - plan.start;
        if (offset < 0 || offset % plan.stride != 0)
            continue;
        const int64_t k = offset / plan.stride;
        if (k < considered && element.count == plan.Count(k))
            queued[size_t(k)] = true;
    }
    return queued;
}

// Appends the chunks of `plan` that are not queued yet; `var` is left with
// the last chunk's address and count. The caller holds queueLock.
void QueueChunks(QList<PlcVar> &queue, PlcVar &var, const ChunkPlan &plan) {
    const int64_t chunks = plan.Chunks();
    // Every chunk is either queued already or appended until the queue is
    // full, so no more than kQueueLimit chunks can matter: a huge count costs
    // no more than a full queue.
    if (queue.size() < kQueueLimit) {
        const int64_t considered = std::min<int64_t>(chunks, kQueueLimit);
        const std::vector<bool> queued = QueuedChunks(queue, var, plan, considered);
        for (int64_t k = 0; k < considered && queue.size() < kQueueLimit; ++k) {
            if (queued[size_t(k)])
                continue;
            var.address = plan.Address(k);
            var.count = plan.Count(k);
            queue.append(var);
        }
    }
    if (chunks > 0) {
        var.address = plan.Address(chunks - 1);
        var.count = plan.Count(chunks - 1);
    }
}

} // namespace

int RequestLists::AddListReadVar(const PlcVar &block) {
    QMutexLocker lock(&queueLock);
    if (IsSendableStation(block.station))
        AppendCyclicBlock(cyclicList, block);
    return cyclicList.size();
}

int RequestLists::AddListWriteVar(const PlcVar &var, int force) {
    QMutexLocker lock(&queueLock);
    return AppendWrite(var, force);
}

// The caller holds queueLock.
int RequestLists::AppendWrite(const PlcVar &var, int force) {
    if (!IsSendableStation(var.station))
        return writeQueue.size();
    if (force == 1 || writeQueue.size() < 2) {
        writeQueue.append(var);
        return writeQueue.size();
    }
    const int match = CoalescibleWrite(writeQueue, var);
    if (match > 0)
        writeQueue[match] = var; // newest value, in the place of the waiting write
    else if (writeQueue.size() < kQueueLimit)
        writeQueue.append(var);
    return writeQueue.size();
}

int RequestLists::AddListOnceReadVar(const ComInfo *comInfo, PlcVar &var, int force) {
    if (force == 1) {
        QMutexLocker lock(&queueLock);
        if (IsSendableStation(var.station))
            onceQueue.append(var);
        return onceQueue.size();
    }
    if (!comInfo) {
        QMutexLocker lock(&queueLock);
        return onceQueue.size();
    }
    const int32_t converted = ConvertPlcAddress(var.area, var.addressText);
    if (converted < 0)
        return 0;
    ChunkPlan plan;
    if (!PlanOnceRead(var, converted, *comInfo, plan)) {
        QMutexLocker lock(&queueLock);
        return onceQueue.size();
    }

    // The caller's record is rewritten before the lock, as the host expects.
    var.aux1 = 0;
    var.aux2 = 0;
    var.station = plan.station;
    var.address = int32_t(plan.start);
    var.count = int32_t(plan.units);

    QMutexLocker lock(&queueLock);
    for (const ChunkPlan &part : CutAtPduEnd(plan, var.area, *comInfo))
        QueueChunks(onceQueue, var, part);
    return onceQueue.size();
}

} // namespace vantor::vars
