// Position arithmetic shared by data access and reply decoding. Positions are
// 64-bit so that an address plus a count never wraps into a valid location.
#ifndef VANTOR_IMAGE_IMAGE_RANGES_H
#define VANTOR_IMAGE_IMAGE_RANGES_H

#include "image/register_image.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace vantor::image {

constexpr int32_t kWordAreaCode = 3;
constexpr int64_t kBitPositions = int64_t(RegisterImage::kBitAreaBytes) * 8;
constexpr int64_t kWordPositions = RegisterImage::kWords;
// Cells are keyed by 32-bit addresses; positions beyond them have no cell.
constexpr int64_t kFirstCellKey = std::numeric_limits<int32_t>::min();
constexpr int64_t kCellKeyEnd = int64_t(std::numeric_limits<int32_t>::max()) + 1;

// Offsets [begin, end) into a run of positions.
struct OffsetRange {
    int64_t begin;
    int64_t end;
};

// The offsets i in [0, count) whose position first + i lies in [low, high).
inline OffsetRange Clip(int64_t first, int64_t count, int64_t low, int64_t high) {
    const int64_t begin = std::max<int64_t>(0, low - first);
    const int64_t end = std::min<int64_t>(count, high - first);
    return {begin, std::max(begin, end)};
}

inline OffsetRange Intersect(OffsetRange a, OffsetRange b) {
    const int64_t begin = std::max(a.begin, b.begin);
    return {begin, std::max(begin, std::min(a.end, b.end))};
}

} // namespace vantor::image

#endif
