// Rules shared by the paths that put requests into the driver's lists: which
// stations and ranges can be served, where the CRC variant cannot read
// across, how far the queues may grow, and the one append of the cyclic list.
#ifndef VANTOR_VARS_REGISTRATION_RULES_H
#define VANTOR_VARS_REGISTRATION_RULES_H

#include "image/register_image.h"
#include "protocol/request_limits.h"
#include "vars/address_conversion.h"
#include "vars/plc_var.h"

#include <vantorcore9/records.h>
#include <vantorcore9/vantorcore9.h>

#include <QtCore/QList>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

namespace vantor::vars {

// The write and one-shot queues stop growing here, except by forced appends.
constexpr int kQueueLimit = 1024;

// The units an area holds: bits for the bit areas, words otherwise. Every
// other area code is compiled by the word area's rules and gets its extent.
inline int64_t AreaExtent(int32_t area) {
    return IsBitArea(area) ? int64_t(image::RegisterImage::kBitAreaBytes) * 8
                           : int64_t(image::RegisterImage::kWords);
}

// True when `count` units from `address` lie inside the area; an empty range
// still reads the unit at its address. Bounding ranges here keeps a huge count
// from turning into millions of requests.
inline bool RangeFitsArea(int32_t area, int32_t address, int32_t count) {
    return address >= 0 && count >= 0 &&
           int64_t(address) + std::max(count, int32_t(1)) <= AreaExtent(area);
}

// The units [before, after) of an area that no CRC-variant read can take in:
// a read must end by `before` or start at `after`, since no slave answers a
// read that runs on from the last Modbus address into 0. The bit areas lose
// the byte around that point whole: their reads start on a byte and take
// whole bytes.
struct PduEnd {
    int64_t before;
    int64_t after;
};
constexpr PduEnd kNoPduEnd{std::numeric_limits<int64_t>::max(),
                           std::numeric_limits<int64_t>::max()};

inline PduEnd ReadPduEnd(int32_t area, const ComInfo &info) {
    const std::optional<uint32_t> offset = protocol::PduReadOffset(area);
    if (info.protocolVariant != vantor::kCrcVariant || !offset)
        return kNoPduEnd; // the sum variant sends our own 32-bit addresses
    const int64_t end = protocol::PduUnitsBeforeEnd(*offset, 0);
    if (!IsBitArea(area))
        return {end, end};
    return {end / 8 * 8, (end + 7) / 8 * 8};
}

// The cyclic list's append, shared by AddListReadVar and the compilation; the
// caller holds queueLock.
inline void AppendCyclicBlock(QList<PlcVar> &cyclicList, const PlcVar &block) {
    cyclicList.append(block);
}

} // namespace vantor::vars

#endif
