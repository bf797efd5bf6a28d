#include "modbus_rtu.h"

namespace vantor::rtu {

namespace {

// The CRC of every byte value, eight shifts of the polynomial each, worked
// out once by the compiler: a reply is checked and its CRC put back on the
// way from the socket to the driver, which a bit at a time costs several
// microseconds for a long block.
struct CrcTable {
    uint16_t of[256];
    constexpr CrcTable() : of() {
        for (int byte = 0; byte < 256; ++byte) {
            uint16_t crc = uint16_t(byte);
            for (int bit = 0; bit < 8; ++bit)
                crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
            of[byte] = crc;
        }
    }
};
constexpr CrcTable kCrcTable;

} // namespace

uint16_t Crc16(const uint8_t *bytes, size_t count) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < count; ++i)
        crc = uint16_t((crc >> 8) ^ kCrcTable.of[(crc ^ bytes[i]) & 0xFF]);
    return crc;
}

bool CrcHolds(const uint8_t *frame, size_t length) {
    if (length < 3)
        return false;
    const uint16_t crc = Crc16(frame, length - 2);
    return frame[length - 2] == (crc & 0xFF) && frame[length - 1] == (crc >> 8);
}

bool IsExceptionReply(const uint8_t *bytes, size_t count) {
    return count >= kExceptionReplyLength && (bytes[1] & 0x80) &&
           CrcHolds(bytes, kExceptionReplyLength);
}

const char *ExceptionName(int code) {
    switch (code) {
    case 1:
        return "illegal function";
    case 2:
        return "illegal data address";
    case 3:
        return "illegal data value";
    case 4:
        return "server device failure";
    case 5:
        return "acknowledge";
    case 6:
        return "server device busy";
    case 8:
        return "memory parity error";
    case 10:
        return "gateway path unavailable";
    case 11:
        return "gateway target failed to respond";
    default:
        return "unknown exception";
    }
}

std::chrono::microseconds CharacterTime(int baud, int bitsPerCharacter) {
    const long long bits = bitsPerCharacter;
    return std::chrono::microseconds((bits * 1000000 + baud - 1) / baud);
}

std::chrono::microseconds InterFrameSilence(int baud, int bitsPerCharacter) {
    constexpr int kFixedAbove = 19200;
    if (baud > kFixedAbove)
        return std::chrono::microseconds(1750);
    return std::chrono::microseconds((CharacterTime(baud, bitsPerCharacter).count() * 7 + 1) / 2);
}

std::chrono::nanoseconds WireTime(int baud, size_t characters) {
    const long long bits = static_cast<long long>(characters) * kWireBitsPerCharacter;
    return std::chrono::nanoseconds(bits * 1000000000LL / baud);
}

} // namespace vantor::rtu
