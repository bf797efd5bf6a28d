#include "frame_splitter.h"

#include "modbus_rtu.h"

namespace sim {

uint8_t ByteSum(const uint8_t *bytes, size_t count) {
    unsigned sum = 0;
    for (size_t i = 0; i < count; ++i)
        sum += bytes[i];
    return uint8_t(sum);
}

namespace {

constexpr size_t kMinCrcFrameLength = 4; // station, function, CRC

// Length of a Modbus RTU request as its header states it; 0 while the header
// is not complete enough to tell, or for functions it cannot tell.
size_t CrcRequestLength(const uint8_t *bytes, size_t count) {
    if (count < 2)
        return 0;
    switch (bytes[1]) {
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x05:
    case 0x06:
        return 8;
    case 0x07:
    case 0x0B:
    case 0x0C:
    case 0x11:
        return 4;
    case 0x0F:
    case 0x10: // byte count at offset 6
        return count > 6 ? 9 + size_t(bytes[6]) : 0;
    case 0x16:
        return 10;
    case 0x17: // write byte count at offset 10
        return count > 10 ? 13 + size_t(bytes[10]) : 0;
    case 0x18:
        return 6;
    default:
        return 0;
    }
}

// The functions whose request length CrcRequestLength tells from the header:
// asked with a header long enough for any of them, it tells theirs alone.
bool LengthInHeader(uint8_t function) {
    const uint8_t header[11] = {0, function};
    return CrcRequestLength(header, sizeof header) != 0;
}

size_t SumFrameLength(uint8_t lengthByte) {
    const size_t length = lengthByte == 0 ? kMaxSumFrameLength : lengthByte;
    return length >= kMinSumFrameLength ? length : 0;
}

// Checks of the two readings of the received bytes: a Modbus request and a sum frame.
struct Reading {
    size_t length = 0; // 0: the bytes cannot start such a frame (yet)
    bool complete = false;
    bool valid = false;
};

Reading CrcReading(const uint8_t *bytes, size_t count) {
    Reading reading;
    reading.length = CrcRequestLength(bytes, count);
    reading.complete = reading.length != 0 && count >= reading.length;
    reading.valid = reading.complete && vantor::rtu::CrcHolds(bytes, reading.length);
    return reading;
}

Reading SumReading(const uint8_t *bytes, size_t count) {
    Reading reading;
    if (count == 0)
        return reading;
    reading.length = SumFrameLength(bytes[0]);
    reading.complete = reading.length != 0 && count >= reading.length;
    reading.valid =
        reading.complete && ByteSum(bytes, reading.length - 1) == bytes[reading.length - 1];
    return reading;
}

} // namespace

FrameMatch FindFrame(const uint8_t *bytes, size_t count) {
    const Reading crc = CrcReading(bytes, count);
    const Reading sum = SumReading(bytes, count);
    if (crc.valid && sum.valid) // the reading that spans exactly what came is the frame
        return sum.length == count && crc.length != count ? FrameMatch{FrameKind::Sum, sum.length}
                                                          : FrameMatch{FrameKind::Crc, crc.length};
    if (crc.valid)
        // The first bytes of a sum frame can pass for a whole Modbus request;
        // while the sum frame may still be arriving, only silence decides.
        return sum.length != 0 && !sum.complete ? FrameMatch{}
                                                : FrameMatch{FrameKind::Crc, crc.length};
    if (sum.valid)
        return {FrameKind::Sum, sum.length};
    return {};
}

FrameMatch FrameAtSilence(const uint8_t *bytes, size_t count) {
    const Reading crc = CrcReading(bytes, count);
    if (crc.valid)
        return {FrameKind::Crc, crc.length};
    // A request shorter than its header says is no frame, even where its last
    // two bytes pass for the CRC of the rest: the engine would read the missing
    // fields from past its end, and execute a write with its CRC for a value.
    // One longer than its header says (a byte count too small for it) the
    // engine refuses from the fields it has.
    if (count >= kMinCrcFrameLength && !(LengthInHeader(bytes[1]) && !crc.complete) &&
        vantor::rtu::CrcHolds(bytes, count))
        return {FrameKind::Crc, count};
    return {};
}

} // namespace sim
