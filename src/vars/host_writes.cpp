// A host write becomes PLC write requests here, next to the other paths that
// make requests: cut to what one request carries and to the PLC's address
// space, and queued as the write queue's coalescing allows.
#include "image/image_ranges.h"
#include "protocol/request_limits.h"
#include "vars/request_lists.h"

#include <vantorcore9/vantorcore9.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace vantor::vars {

namespace {

// The bytes [from, from + size) of `values`, with 0 for every byte past its end.
QByteArray ZeroPaddedSlice(const QByteArray &values, int64_t from, int size) {
    QByteArray slice(size, '\0');
    const int64_t available = std::clamp<int64_t>(values.size() - from, 0, size);
    std::memcpy(slice.data(), values.constData() + from, size_t(available));
    return slice;
}

// The most words one request may carry: M, and in the sum variant no more
// than its frame holds.
int64_t WordsPerRequest(const ComInfo &info) {
    const int64_t m = info.maxUnitsPerRequest;
    return info.protocolVariant == kCrcVariant ? m
                                               : std::min<int64_t>(m, protocol::kMaxSumWriteWords);
}

// Where the request from `address` must end at the latest: in the CRC variant
// no request may run on past the last holding register into register 0.
int64_t WordsBeforeCut(const ComInfo &info, int64_t address) {
    if (info.protocolVariant != kCrcVariant)
        return std::numeric_limits<int64_t>::max();
    return protocol::PduUnitsBeforeEnd(*protocol::PduWriteOffset(image::kWordAreaCode),
                                       int32_t(address));
}

} // namespace

void HostWritePlan::ForEach(const Visit &visit) const {
    if (record.area == 1 || record.area == 2)
        ForEachBit(visit);
    else if (record.area == image::kWordAreaCode)
        ForEachWordRun(visit);
}

void HostWritePlan::ForEachBit(const Visit &visit) const {
    PlcVar request = record;
    // Only positions inside the PLC's address space are sent: one beyond it
    // would land on a wrapped wire address, and a huge count would queue
    // billions of requests while the queue takes no more.
    const image::OffsetRange addressable = image::Clip(address, count, 0, image::kBitPositions);
    for (int64_t i = addressable.begin; i < addressable.end; ++i) {
        request.address = int32_t(address + i);
        request.count = 1;
        request.value = QByteArray(1, i < values.size() ? values.at(int(i)) : '\0');
        visit(request);
    }
}

void HostWritePlan::ForEachWordRun(const Visit &visit) const {
    const int32_t m = info.maxUnitsPerRequest;
    // A request whose value bytes could not be held in one array is refused whole.
    const int64_t largestRequest = std::min(m, count);
    if (m < 1 || count < 1 || 2 * largestRequest > std::numeric_limits<int>::max())
        return;
    const int64_t unitsPerRequest = WordsPerRequest(info);
    PlcVar request = record;
    // As for bits: words past the address space are not sent.
    const int64_t end = std::min<int64_t>(count, image::kWordPositions - address);
    for (int64_t start = 0, words = 0; start < end; start += words) {
        words = std::min({unitsPerRequest, end - start, WordsBeforeCut(info, address + start)});
        request.address = int32_t(address + start);
        request.count = int32_t(words);
        request.value = ZeroPaddedSlice(values, 2 * start, int(2 * words));
        visit(request);
    }
}

int RequestLists::QueueHostWrites(const HostWritePlan &plan) {
    QMutexLocker lock(&queueLock);
    int queued = 0;
    plan.ForEach([&](const PlcVar &request) { queued = AppendWrite(request, 0); });
    return queued;
}

} // namespace vantor::vars
