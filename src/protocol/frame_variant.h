// The seam between the two frame variants. A variant decides how a variable
// becomes frame bytes and how a frame is closed; everything else a request
// needs (which stations can be addressed, the reply to expect, the record in
// flight, its counters and the mirroring of writes) is shared and lives in
// request_envelope.cpp.
//
//                     CRC variant (Modbus RTU)          sum variant
//   read body         function, address, quantity       21-byte header of the
//                     for areas 0-3, none otherwise     variable's fields, any area
//   write body        coil or register write for        header and the value
//                     areas 1-3, none otherwise         bytes, any area
//   seal              CRC-16, low byte first            length byte, 8-bit sum
#ifndef VANTOR_PROTOCOL_FRAME_VARIANT_H
#define VANTOR_PROTOCOL_FRAME_VARIANT_H

#include <vantorcore9/records.h>

#include <QtCore/QByteArray>

#include <cstdint>
#include <cstring>
#include <optional>

struct FrameVariant {
    // The frame without its checksum, or nothing when the variant has no
    // request for this variable.
    std::optional<QByteArray> (*readBody)(const PlcVar &var);
    std::optional<QByteArray> (*writeBody)(const PlcVar &var);
    // Closes a body into the frame that goes on the wire.
    void (*seal)(QByteArray &frame);
};

extern const FrameVariant kCrcVariant;
extern const FrameVariant kSumVariant;

// Room behind a body for the widest checksum, so that sealing never
// reallocates.
constexpr int kMaxChecksumSize = 2;

// Writes a body of a size known up front in one allocation: a frame is built
// on every poll. Multi-byte fields go on the wire most significant byte first,
// cut to the field's width.
class FrameWriter {
  public:
    explicit FrameWriter(int bodySize) {
        frame.reserve(bodySize + kMaxChecksumSize);
        frame.resize(bodySize);
        next = reinterpret_cast<uint8_t *>(frame.data());
        end = next + bodySize;
    }
    FrameWriter(FrameWriter &&) = default;
    FrameWriter(const FrameWriter &) = delete;
    FrameWriter &operator=(const FrameWriter &) = delete;

    FrameWriter &Byte(uint32_t value) {
        Q_ASSERT(next < end);
        *next++ = static_cast<uint8_t>(value);
        return *this;
    }
    FrameWriter &Be16(uint32_t value) { return Byte(value >> 8).Byte(value); }
    FrameWriter &Be32(uint32_t value) { return Be16(value >> 16).Be16(value); }
    FrameWriter &Bytes(const QByteArray &bytes) {
        Q_ASSERT(end - next >= bytes.size());
        std::memcpy(next, bytes.constData(), bytes.size());
        next += bytes.size();
        return *this;
    }

    // The body, once every byte of it is written.
    QByteArray Finish() {
        Q_ASSERT(next == end);
        return std::move(frame);
    }

  private:
    QByteArray frame;
    uint8_t *next;
    uint8_t *end;
};

#endif
