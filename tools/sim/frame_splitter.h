#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

// Additive checksum of the sum frames, modulo 256.
uint8_t ByteSum(const uint8_t *bytes, size_t count);

enum class FrameKind { None, Crc, Sum };

struct FrameMatch {
    FrameKind kind = FrameKind::None;
    size_t length = 0;
};

// Shortest and longest sum frame: the 21-byte header plus checksum, and the
// most a length byte can say (0 stands for 256).
constexpr size_t kSumHeaderLength = 21;
constexpr size_t kMinSumFrameLength = kSumHeaderLength + 1;
constexpr size_t kMaxSumFrameLength = 256;

// A complete, intact frame at the start of the received bytes. The length
// comes from the header (function code or length byte), the checksum decides.
// Where the bytes read both ways, the frame that spans exactly the received
// bytes wins, else the Modbus request; a Modbus request that may still turn
// out to be the start of a sum frame is left to FrameAtSilence.
FrameMatch FindFrame(const uint8_t *bytes, size_t count);

// After the line has gone silent: the Modbus request at the start, or all
// received bytes as one where their CRC holds, for functions whose request
// length the header does not tell and for requests longer than their header
// says; never a request shorter than its header says.
FrameMatch FrameAtSilence(const uint8_t *bytes, size_t count);

} // namespace sim
