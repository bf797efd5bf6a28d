// The local copy of PLC memory in single-station mode: flat arrays that live
// inside the driver object, so that no access allocates. Their elements are
// atomics, read and written relaxed, because readers copy them while the poll
// loop stores (see SequenceLock); on the platforms served they are plain bytes
// and words, with the layout of the arrays they replace.
#ifndef VANTOR_IMAGE_REGISTER_IMAGE_H
#define VANTOR_IMAGE_REGISTER_IMAGE_H

#include <atomic>
#include <cstdint>

namespace vantor::image {

using AtomicByte = std::atomic<uint8_t>;
using AtomicWord = std::atomic<uint16_t>;
static_assert(sizeof(AtomicByte) == 1 && AtomicByte::is_always_lock_free, "bytes stay bytes");
static_assert(sizeof(AtomicWord) == 2 && AtomicWord::is_always_lock_free, "words stay words");

// On cache lines of its own, so that readers of the image take no misses from
// the poll loop's writes to the driver's other members.
struct alignas(64) RegisterImage {
    static constexpr int kBitAreaBytes = 8193; // bit numbers 0..65543
    static constexpr int kWords = 65536;

    AtomicByte bitArea0[kBitAreaBytes];
    AtomicByte bitArea1[kBitAreaBytes];
    AtomicByte bitArea2[kBitAreaBytes];
    AtomicWord wordArea[kWords]; // native (little-endian) order

    // The array of bit area 0, 1 or 2; null for any other code.
    AtomicByte *BitArea(int32_t area) {
        switch (area) {
        case 0:
            return bitArea0;
        case 1:
            return bitArea1;
        case 2:
            return bitArea2;
        default:
            return nullptr;
        }
    }
    const AtomicByte *BitArea(int32_t area) const {
        return const_cast<RegisterImage *>(this)->BitArea(area);
    }
};

} // namespace vantor::image

#endif
