// The checksum-framed variant: the variable's own fields behind a length byte,
// for writes the value bytes as stored, and an 8-bit sum. It accepts every
// variable.
#include "protocol/checksums.h"
#include "protocol/frame_variant.h"

namespace {

constexpr int kHeaderSize = 21;

// Byte 0 is the length, known only once the frame is complete.
QByteArray Header(const PlcVar &var, int valueSize) {
    QByteArray frame;
    frame.reserve(kHeaderSize + valueSize + 1);
    PutByte(frame, 0);
    PutByte(frame, static_cast<uint32_t>(var.requestKind));
    PutByte(frame, static_cast<uint32_t>(var.direction));
    PutByte(frame, static_cast<uint32_t>(var.variantCode));
    PutByte(frame, static_cast<uint32_t>(var.station));
    PutBe16(frame, static_cast<uint32_t>(var.area));
    PutBe32(frame, static_cast<uint32_t>(var.address));
    PutBe16(frame, static_cast<uint32_t>(var.count));
    PutBe32(frame, static_cast<uint32_t>(var.aux1));
    PutBe32(frame, static_cast<uint32_t>(var.aux2));
    return frame;
}

std::optional<QByteArray> ReadBody(const PlcVar &var) { return Header(var, 0); }

std::optional<QByteArray> WriteBody(const PlcVar &var) {
    QByteArray frame = Header(var, var.value.size());
    frame.append(var.value);
    return frame;
}

// The length byte counts the whole frame, itself and the sum included, and
// holds its final value before the sum is taken.
void AppendLengthAndSum(QByteArray &frame) {
    frame[0] = static_cast<char>((frame.size() + 1) & 0xFF);
    const uint32_t sum = ByteSum(reinterpret_cast<const uint8_t *>(frame.constData()),
                                 static_cast<uint16_t>(frame.size()));
    PutByte(frame, sum);
}

} // namespace

const FrameVariant kSumVariant{ReadBody, WriteBody, AppendLengthAndSum};
