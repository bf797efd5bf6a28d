// The local copy of PLC memory in single-station mode: flat arrays that live
// inside the driver object, so that no access allocates.
#ifndef VANTOR_IMAGE_REGISTER_IMAGE_H
#define VANTOR_IMAGE_REGISTER_IMAGE_H

#include <cstdint>

namespace vantor::image {

struct RegisterImage {
    static constexpr int kBitAreaBytes = 8193; // bit numbers 0..65543
    static constexpr int kWords = 65536;

    uint8_t bitArea0[kBitAreaBytes];
    uint8_t bitArea1[kBitAreaBytes];
    uint8_t bitArea2[kBitAreaBytes];
    uint16_t wordArea[kWords]; // native (little-endian) order

    // The array of bit area 0, 1 or 2; null for any other code.
    uint8_t *BitArea(int32_t area) {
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
};

} // namespace vantor::image

#endif
