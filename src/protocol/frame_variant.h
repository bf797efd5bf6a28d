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

// Multi-byte fields go on the wire most significant byte first, cut to the
// field's width.
inline void PutByte(QByteArray &frame, uint32_t value) {
    frame.append(static_cast<char>(value & 0xFF));
}
inline void PutBe16(QByteArray &frame, uint32_t value) {
    PutByte(frame, value >> 8);
    PutByte(frame, value);
}
inline void PutBe32(QByteArray &frame, uint32_t value) {
    PutBe16(frame, value >> 16);
    PutBe16(frame, value);
}

#endif
