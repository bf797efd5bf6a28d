// The checksum-framed variant: the variable's own fields behind a length byte,
// for writes the value bytes as stored, and an 8-bit sum. It frames every
// area; only a write too long for the length byte has no frame.
#include "protocol/checksums.h"
#include "protocol/frame_variant.h"
#include "protocol/request_limits.h"

namespace vantor::protocol {

namespace {

// The sum byte closes the frame behind the header and the value.
constexpr int kHeaderSize = kSumFrameOverhead - 1;

// Byte 0 is the length, known only once the frame is complete.
FrameWriter Header(const PlcVar &var, int valueSize) {
    FrameWriter frame(kHeaderSize + valueSize);
    frame.Byte(0)
        .Byte(static_cast<uint32_t>(var.requestKind))
        .Byte(static_cast<uint32_t>(var.direction))
        .Byte(static_cast<uint32_t>(var.variantCode))
        .Byte(static_cast<uint32_t>(var.station))
        .Be16(static_cast<uint32_t>(var.area))
        .Be32(static_cast<uint32_t>(var.address))
        .Be16(static_cast<uint32_t>(var.count))
        .Be32(static_cast<uint32_t>(var.aux1))
        .Be32(static_cast<uint32_t>(var.aux2));
    return frame;
}

std::optional<QByteArray> ReadBody(const PlcVar &var) { return Header(var, 0).Finish(); }

std::optional<QByteArray> WriteBody(const PlcVar &var) {
    if (kSumFrameOverhead + var.value.size() > kMaxSumFrameLength)
        return std::nullopt;
    return Header(var, var.value.size()).Bytes(var.value).Finish();
}

// The length byte counts the whole frame, itself and the sum included, and
// holds its final value before the sum is taken.
void AppendLengthAndSum(QByteArray &frame) {
    frame[0] = static_cast<char>((frame.size() + 1) & 0xFF);
    const uint32_t sum = ByteSum(reinterpret_cast<const uint8_t *>(frame.constData()),
                                 static_cast<uint16_t>(frame.size()));
    frame.append(static_cast<char>(sum & 0xFF));
}

// The frame names no Modbus function, so there is neither a function code
// nor an echo to compare; a read frame (direction 0 in its header) still
// tells how many data bytes it asked for.
ReplyRefusal CheckReply(const PendingRequest &request, const QByteArray &reply) {
    const ReplyRefusal intact = CheckFrameAndStation(request, reply);
    if (intact != ReplyRefusal::None || request.var.direction != 0)
        return intact;
    return ByteCountMatches(request, reply) ? ReplyRefusal::None : ReplyRefusal::ByteCount;
}

} // namespace

const FrameVariant kSumFrameVariant{ReadBody, WriteBody, AppendLengthAndSum, CheckReply};

} // namespace vantor::protocol
