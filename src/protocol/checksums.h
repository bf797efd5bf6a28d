// The two checksums of our frames. Both take the byte count as 16 bits, the
// widest length any frame of ours checksums.
#ifndef VANTOR_PROTOCOL_CHECKSUMS_H
#define VANTOR_PROTOCOL_CHECKSUMS_H

#include <cstdint>

namespace vantor::protocol {

// Sum of the bytes taken as unsigned values; 0 for no bytes. The full sum is
// returned: callers keep the low 8 bits.
uint32_t ByteSum(const uint8_t *bytes, uint16_t count);

// CRC-16/MODBUS (reflected polynomial 0xA001, initial 0xFFFF, no final XOR);
// 0xFFFF for no bytes. Frames carry it low byte first.
uint16_t Crc16(const uint8_t *bytes, uint16_t count);

} // namespace vantor::protocol

#endif
