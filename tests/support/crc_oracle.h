// The CRC-16 of Modbus RTU that every test checks and closes frames with. It
// is written bit by bit, apart from the library's table-driven one, so that
// no test checks the library against its own arithmetic.
#ifndef VANTOR_TESTS_SUPPORT_CRC_ORACLE_H
#define VANTOR_TESTS_SUPPORT_CRC_ORACLE_H

#include <cstddef>
#include <cstdint>

inline uint16_t ModbusCrc(const uint8_t *bytes, size_t count) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < count; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
    }
    return crc;
}

// The frame ends in the CRC-16 of the bytes before it, low byte first.
inline bool CrcHolds(const uint8_t *frame, size_t length) {
    if (length < 2)
        return false;
    const uint16_t crc = ModbusCrc(frame, length - 2);
    return frame[length - 2] == (crc & 0xFF) && frame[length - 1] == crc >> 8;
}

#endif
