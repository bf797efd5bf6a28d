// The reply side shared by both variants: the checks every reply gets and the
// parse of an accepted read reply into the data the image stores.
#include "protocol/checksums.h"
#include "protocol/frame_variant.h"

#include <algorithm>

namespace vantor::protocol {

namespace {

uint8_t ByteAt(const QByteArray &bytes, int index) { return uint8_t(bytes.at(index)); }

} // namespace

ReplyRefusal CheckFrameAndStation(const PendingRequest &request, const QByteArray &reply) {
    const int length = reply.size();
    if (length < 2)
        return ReplyRefusal::Crc;
    const uint16_t crc =
        Crc16(reinterpret_cast<const uint8_t *>(reply.constData()), uint16_t(length - 2));
    if (ByteAt(reply, length - 2) != (crc & 0xFF) || ByteAt(reply, length - 1) != (crc >> 8))
        return ReplyRefusal::Crc;
    if (ByteAt(reply, 0) != uint8_t(request.var.station))
        return ReplyRefusal::Station;
    return ReplyRefusal::None;
}

bool ByteCountMatches(const PendingRequest &request, const QByteArray &reply) {
    return reply.size() >= 3 && ByteAt(reply, 2) == uint8_t(request.replyDataLength);
}

ReplyRefusal CheckReply(const FrameVariant &variant, const PendingRequest &request,
                        const QByteArray &reply) {
    return variant.checkReply(request, reply);
}

image::ReadBlock ParseReadReply(const PendingRequest &request, const QByteArray &reply) {
    const PlcVar &var = request.var;
    const int64_t length = std::max(request.replyDataLength, 0);
    const int64_t offset = request.replyDataOffset;
    // Only bytes the reply really holds are data; nothing before it counts.
    const int64_t held = offset < 0 ? 0 : std::clamp<int64_t>(reply.size() - offset, 0, length);
    return {var.station, var.area, var.address, length, reply.constData() + (held ? offset : 0),
            held};
}

} // namespace vantor::protocol
