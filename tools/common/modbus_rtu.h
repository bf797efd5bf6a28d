// What both tools need to know of Modbus RTU: the CRC, the exception names,
// where the driver's memory areas sit in the Modbus tables, and the time of
// characters and silences on the wire. No Qt, so that the simulator can
// use it as well as the host.
#ifndef VANTOR_TOOLS_MODBUS_RTU_H
#define VANTOR_TOOLS_MODBUS_RTU_H

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vantor::rtu {

// CRC-16 of Modbus RTU: initial 0xFFFF, reflected polynomial 0xA001.
uint16_t Crc16(const uint8_t *bytes, size_t count);
inline uint16_t Crc16(const char *bytes, size_t count) {
    return Crc16(reinterpret_cast<const uint8_t *>(bytes), count);
}
// The frame's last two bytes are the CRC of the ones before, low byte first.
bool CrcHolds(const uint8_t *frame, size_t length);
inline bool CrcHolds(const char *frame, size_t length) {
    return CrcHolds(reinterpret_cast<const uint8_t *>(frame), length);
}
// Appends the CRC, low byte first, to any byte container.
template <typename Bytes> void AppendCrc(Bytes &frame) {
    const uint16_t crc = Crc16(frame.data(), size_t(frame.size()));
    frame.push_back(static_cast<typename Bytes::value_type>(crc & 0xFF));
    frame.push_back(static_cast<typename Bytes::value_type>(crc >> 8));
}

// Station, function | 0x80, code, CRC.
constexpr size_t kExceptionReplyLength = 5;
// The highest slave address; 0 is broadcast.
constexpr int kMaxStation = 247;
// A whole exception reply at the start of the bytes, its CRC holding.
bool IsExceptionReply(const uint8_t *bytes, size_t count);
inline bool IsExceptionReply(const char *bytes, size_t count) {
    return IsExceptionReply(reinterpret_cast<const uint8_t *>(bytes), count);
}
// The Modbus name of an exception code, e.g. "illegal data address".
const char *ExceptionName(int code);

// Where the driver's memory areas sit in the Modbus tables. Every address is
// the base plus the bit or word number, cut to 16 bits.
namespace address_map {
constexpr uint16_t kArea0Inputs = 10001; // area 0 bits: discrete inputs, read only
constexpr uint16_t kArea1Coils = 1;      // area 1 bits: coils, read and written
constexpr uint16_t kArea2Inputs = 10065; // area 2 bits, as read
constexpr uint16_t kArea2Coils = 65;     // area 2 bits, as written
constexpr uint16_t kWordInputs = 30017;  // words, as read (input registers)
constexpr uint16_t kWordHolding = 40017; // words, as written (holding registers)
} // namespace address_map

// One character at this rate and character frame, rounded up.
std::chrono::microseconds CharacterTime(int baud, int bitsPerCharacter);
// The inter-frame silence: 3.5 characters, and a fixed 1.75 ms above 19200 baud.
std::chrono::microseconds InterFrameSilence(int baud, int bitsPerCharacter);
// A character on a Modbus RTU line: start, 8 data, parity or a second stop
// bit, stop; no frame of the standard takes longer.
constexpr int kWireBitsPerCharacter = 11;
// So many characters at kWireBitsPerCharacter each, exact to the nanosecond.
std::chrono::nanoseconds WireTime(int baud, size_t characters);

} // namespace vantor::rtu

#endif
