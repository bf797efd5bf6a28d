// The seam between the two frame variants. A variant decides how a variable
// becomes frame bytes, how a frame is closed and what a reply must repeat of
// the request; everything else a request needs (which stations can be
// addressed, the reply to expect, the record in flight) is shared and lives in
// request_envelope.cpp, and the checks both variants make of a reply (CRC-16,
// station, byte count) in reply_check.cpp.
//
//                     CRC variant (Modbus RTU)          sum variant
//   read body         function, address, quantity       21-byte header of the
//                     for areas 0-3, none otherwise     variable's fields, any area
//   write body        coil or register write for        header and the value
//                     areas 1-3, none otherwise         bytes, any area
//   seal              CRC-16, low byte first            length byte, 8-bit sum
//   reply check       CRC, station, function code;      CRC, station; the byte
//                     the echo of a write (05 06 0F    count of a read (the
//                     10), the byte count of a read    frame names no function)
#ifndef VANTOR_PROTOCOL_FRAME_VARIANT_H
#define VANTOR_PROTOCOL_FRAME_VARIANT_H

#include "protocol/requests.h"

#include <vantorcore9/records.h>

#include <QtCore/QByteArray>

#include <cstdint>
#include <cstring>
#include <optional>

namespace vantor::protocol {

struct FrameVariant {
    // The frame without its checksum, or nothing when the variant has no
    // request for this variable.
    std::optional<QByteArray> (*readBody)(const PlcVar &var);
    std::optional<QByteArray> (*writeBody)(const PlcVar &var);
    // Closes a body into the frame that goes on the wire.
    void (*seal)(QByteArray &frame);
    // Whether the counted bytes of `reply` answer `request`, and if not why.
    ReplyRefusal (*checkReply)(const PendingRequest &request, const QByteArray &reply);
};

// The checks every reply gets, whichever variant built its request: an intact
// CRC-16 over the counted bytes, then the station asked. A good CRC only says
// the frame is intact, not that it answers this request: a late reply to an
// earlier request on a shared line has one too.
ReplyRefusal CheckFrameAndStation(const PendingRequest &request, const QByteArray &reply);
// Whether a read reply's byte count is the number of data bytes asked for.
bool ByteCountMatches(const PendingRequest &request, const QByteArray &reply);

extern const FrameVariant kCrcFrameVariant;
extern const FrameVariant kSumFrameVariant;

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

} // namespace vantor::protocol

#endif
