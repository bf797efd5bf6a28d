#include "protocol/checksums.h"

#include <array>

namespace vantor::protocol {

namespace {

// One entry per value of the byte XORed into the low end of the register: the
// effect of its eight shift steps. Replies up to 256 bytes are checked on
// every poll, so the CRC goes a byte at a time instead of a bit at a time.
constexpr std::array<uint16_t, 256> MakeCrcTable() {
    std::array<uint16_t, 256> table{};
    for (unsigned byte = 0; byte < 256; ++byte) {
        uint16_t reg = static_cast<uint16_t>(byte);
        for (int bit = 0; bit < 8; ++bit)
            reg = (reg & 1) ? static_cast<uint16_t>((reg >> 1) ^ 0xA001) : (reg >> 1);
        table[byte] = reg;
    }
    return table;
}

constexpr std::array<uint16_t, 256> kCrcTable = MakeCrcTable();

} // namespace

uint32_t ByteSum(const uint8_t *bytes, uint16_t count) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < count; ++i)
        sum += bytes[i];
    return sum;
}

uint16_t Crc16(const uint8_t *bytes, uint16_t count) {
    uint16_t crc = 0xFFFF;
    for (uint32_t i = 0; i < count; ++i)
        crc = static_cast<uint16_t>((crc >> 8) ^ kCrcTable[(crc ^ bytes[i]) & 0xFF]);
    return crc;
}

} // namespace vantor::protocol
