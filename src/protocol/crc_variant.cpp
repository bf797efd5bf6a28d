// Modbus RTU requests. The PLC maps our four areas onto Modbus tables at fixed
// offsets, which are sent as they stand (a word read at 0 asks for 30017).
#include "protocol/checksums.h"
#include "protocol/frame_variant.h"
#include "protocol/request_limits.h"

#include <algorithm>

namespace vantor::protocol {

namespace {

constexpr uint8_t kReadCoils = 0x01;
constexpr uint8_t kReadDiscreteInputs = 0x02;
constexpr uint8_t kReadInputRegisters = 0x04;
constexpr uint8_t kWriteSingleCoil = 0x05;
constexpr uint8_t kWriteSingleRegister = 0x06;
constexpr uint8_t kWriteMultipleRegisters = 0x10;
constexpr uint8_t kWriteMultipleCoils = 0x0F;

// Station, function code and address: the head of every request.
constexpr int kHeadSize = 4;
// The most registers one write can carry: the CRC-16 covers at most 65535
// bytes, 7 of them ahead of the data.
constexpr int32_t kMaxWriteRegisters = (0xFFFF - 7) / 2;

// The address sent is offset + address, cut to 16 bits.
FrameWriter Head(const PlcVar &var, uint8_t function, uint32_t offset, int bodySize) {
    FrameWriter frame(bodySize);
    frame.Byte(static_cast<uint32_t>(var.station))
        .Byte(function)
        .Be16(offset + static_cast<uint32_t>(var.address));
    return frame;
}

// A missing value byte is sent as 0: a host may queue a value shorter than its
// count, and nothing past its end is ours to read.
uint8_t ValueByte(const QByteArray &value, int index) {
    return index < value.size() ? static_cast<uint8_t>(value[index]) : 0;
}

QByteArray ReadRequest(const PlcVar &var, uint8_t function, uint32_t offset, uint32_t quantity) {
    return Head(var, function, offset, kHeadSize + 2).Be16(quantity).Finish();
}

uint8_t ReadFunction(int32_t area) {
    switch (area) {
    case 1:
        return kReadCoils;
    case 3:
        return kReadInputRegisters;
    default:
        return kReadDiscreteInputs;
    }
}

// Bit reads (areas 0 to 2) count bytes of 8 bits; the request asks for bits.
std::optional<QByteArray> ReadBody(const PlcVar &var) {
    const std::optional<uint32_t> offset = PduReadOffset(var.area);
    if (!offset)
        return std::nullopt;
    const int64_t quantity = var.area == 3 ? var.count : 8 * int64_t(var.count);
    if (CrossesPduEnd(*offset, var.address, quantity))
        return std::nullopt;
    return ReadRequest(var, ReadFunction(var.area), *offset, static_cast<uint32_t>(quantity));
}

// One coil per request; only a first value byte of exactly 1 switches it on.
QByteArray CoilWrite(const PlcVar &var, uint32_t offset) {
    const uint32_t state = ValueByte(var.value, 0) == 1 ? 0xFF00 : 0x0000;
    return Head(var, kWriteSingleCoil, offset, kHeadSize + 2).Be16(state).Finish();
}

// Registers are stored low byte first and sent high byte first.
void PutRegister(FrameWriter &frame, const QByteArray &value, int index) {
    frame.Byte(ValueByte(value, 2 * index + 1)).Byte(ValueByte(value, 2 * index));
}

QByteArray SingleRegisterWrite(const PlcVar &var, uint32_t offset) {
    FrameWriter frame = Head(var, kWriteSingleRegister, offset, kHeadSize + 2);
    PutRegister(frame, var.value, 0);
    return frame.Finish();
}

// Quantity and byte count keep the low bits of the count as given, but only
// as many registers follow as a frame can hold: none for a negative count.
QByteArray MultipleRegisterWrite(const PlcVar &var, uint32_t offset) {
    const int32_t registers = std::clamp(var.count, 0, kMaxWriteRegisters);
    FrameWriter frame = Head(var, kWriteMultipleRegisters, offset, kHeadSize + 3 + 2 * registers);
    frame.Be16(static_cast<uint32_t>(var.count)).Byte(2 * static_cast<uint32_t>(var.count));
    for (int32_t i = 0; i < registers; ++i)
        PutRegister(frame, var.value, i);
    return frame.Finish();
}

std::optional<QByteArray> WriteBody(const PlcVar &var) {
    const std::optional<uint32_t> offset = PduWriteOffset(var.area);
    if (!offset)
        return std::nullopt;
    if (var.area != 3)
        return CoilWrite(var, *offset);
    if (var.count == 1)
        return SingleRegisterWrite(var, *offset);
    if (CrossesPduEnd(*offset, var.address, var.count))
        return std::nullopt;
    return MultipleRegisterWrite(var, *offset);
}

void AppendCrc(QByteArray &frame) {
    const uint16_t crc = Crc16(reinterpret_cast<const uint8_t *>(frame.constData()),
                               static_cast<uint16_t>(frame.size()));
    frame.append(static_cast<char>(crc & 0xFF)).append(static_cast<char>(crc >> 8));
}

bool IsWriteFunction(uint8_t function) {
    return function == kWriteSingleCoil || function == kWriteSingleRegister ||
           function == kWriteMultipleCoils || function == kWriteMultipleRegisters;
}

// A Modbus write reply echoes station, function, address and the value or
// quantity: the first six bytes of the request.
bool EchoesRequest(const QByteArray &reply, const QByteArray &frame) {
    return frame.size() >= 6 && reply.startsWith(frame.left(6));
}

// What the reply must repeat follows from the frame that was sent: an echo
// for a write function, the byte count asked for by a read. Which of them the
// record calls itself (its direction) decides only what is done with a reply
// that passes.
ReplyRefusal CheckReply(const PendingRequest &request, const QByteArray &reply) {
    const ReplyRefusal intact = CheckFrameAndStation(request, reply);
    if (intact != ReplyRefusal::None)
        return intact;
    const QByteArray &frame = request.frame;
    if (frame.size() < 2 || reply.at(1) != frame.at(1))
        return ReplyRefusal::Function;
    if (IsWriteFunction(uint8_t(frame.at(1))))
        return EchoesRequest(reply, frame) ? ReplyRefusal::None : ReplyRefusal::Echo;
    return ByteCountMatches(request, reply) ? ReplyRefusal::None : ReplyRefusal::ByteCount;
}

} // namespace

const FrameVariant kCrcFrameVariant{ReadBody, WriteBody, AppendCrc, CheckReply};

} // namespace vantor::protocol
