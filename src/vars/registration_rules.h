// Rules shared by the paths that put requests into the driver's lists: which
// stations and ranges can be served, how far the queues may grow, and the one
// append of the cyclic list.
#ifndef VANTOR_VARS_REGISTRATION_RULES_H
#define VANTOR_VARS_REGISTRATION_RULES_H

#include "image/register_image.h"
#include "vars/address_conversion.h"
#include "vars/plc_var.h"

#include <vantorcore9/records.h>

#include <QtCore/QList>

#include <algorithm>
#include <cstdint>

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

// The cyclic list's append, shared by AddListReadVar and the compilation; the
// caller holds queueLock.
inline void AppendCyclicBlock(QList<PlcVar> &cyclicList, const PlcVar &block) {
    cyclicList.append(block);
}

} // namespace vantor::vars

#endif
