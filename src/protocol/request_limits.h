// How far one request can reach. In the CRC variant: where our four areas
// lie on the PLC's Modbus tables, and where a request runs off the end of
// their 16-bit address space. The address
// sent is offset + unit, cut to 16 bits: the cut is how a host reaches the
// Modbus addresses below each offset (input register 0 is word 35519), so it
// stays. But no slave answers a range that runs on from 0xFFFF into 0, so no
// such request is sent, and the lists cut their requests where it would.
#ifndef VANTOR_PROTOCOL_REQUEST_LIMITS_H
#define VANTOR_PROTOCOL_REQUEST_LIMITS_H

#include <cstdint>
#include <optional>

namespace vantor::protocol {

constexpr int64_t kPduAddresses = 0x10000;

// The Modbus address of unit 0 of a read of the area; nothing for an area
// the variant does not read.
inline std::optional<uint32_t> PduReadOffset(int32_t area) {
    switch (area) {
    case 0:
        return 10001;
    case 1:
        return 1;
    case 2:
        return 10065;
    case 3:
        return 30017;
    default:
        return std::nullopt;
    }
}

// The same for writes: coils for areas 1 and 2, holding registers for area 3.
inline std::optional<uint32_t> PduWriteOffset(int32_t area) {
    switch (area) {
    case 1:
        return 1;
    case 2:
        return 65;
    case 3:
        return 40017;
    default:
        return std::nullopt;
    }
}

// How many Modbus units a request at `address` can take before the address
// space ends.
inline int64_t PduUnitsBeforeEnd(uint32_t offset, int32_t address) {
    return kPduAddresses - ((offset + static_cast<uint32_t>(address)) & 0xFFFF);
}

inline bool CrossesPduEnd(uint32_t offset, int32_t address, int64_t units) {
    return units > PduUnitsBeforeEnd(offset, address);
}

// The sum variant's length byte counts the whole frame: header, value bytes
// and sum. A longer frame would carry a false length that no peer can frame
// by, so none is built, and queued word writes stop at what one frame holds.
constexpr int kMaxSumFrameLength = 255;
constexpr int kSumFrameOverhead = 22; // a 21-byte header and the sum
constexpr int kMaxSumWriteWords = (kMaxSumFrameLength - kSumFrameOverhead) / 2;

} // namespace vantor::protocol

#endif
