#include "line/sync_request.h"

#include "modbus_rtu.h"

namespace vantor::poll {
namespace {

// The most units one Modbus read may ask for: 2000 bits, 125 registers.
constexpr int kMaxBitBytes = 250;
constexpr int kMaxWords = 125;
constexpr int kPduAddresses = 0x10000;

// A read reply: station, function, byte count, the data, two check bytes.
constexpr int kReplyOverhead = 5;

// The sum variant's 21-byte header: length, kind, direction, variant code,
// station, area (2 bytes), address (4), count (2), two 4-byte fields; then
// the value bytes of a write and the byte sum.
constexpr int kSumHeader = 21;
constexpr int kSumDirection = 2;
constexpr int kSumArea = 5;
constexpr int kSumCount = 11;

uint8_t At(const QByteArray &bytes, int index) { return static_cast<uint8_t>(bytes[index]); }
int Be16(const QByteArray &bytes, int at) { return At(bytes, at) << 8 | At(bytes, at + 1); }
void PutBe16(QByteArray &bytes, int at, int value) {
    bytes[at] = static_cast<char>((value >> 8) & 0xFF);
    bytes[at + 1] = static_cast<char>(value & 0xFF);
}

struct ReadOf {
    uint8_t function;
    bool bits;
};

// The read that reaches what a request of this function reads or writes.
std::optional<ReadOf> ReadFor(uint8_t function) {
    switch (function) {
    case 0x01:
    case 0x02:
        return ReadOf{function, true};
    case 0x03:
    case 0x04:
        return ReadOf{function, false};
    case 0x05:
    case 0x0F:
        return ReadOf{0x01, true};
    case 0x06:
    case 0x10:
        return ReadOf{0x03, false};
    default:
        return std::nullopt;
    }
}

bool CountFits(int count, bool bits) {
    return count > 0 && count <= (bits ? kMaxBitBytes : kMaxWords);
}

std::optional<SyncRequest> CrcSync(const QByteArray &next, int count) {
    if (next.size() < 8)
        return std::nullopt;
    const std::optional<ReadOf> read = ReadFor(At(next, 1));
    if (!read || !CountFits(count, read->bits))
        return std::nullopt;
    const int address = Be16(next, 2);
    const int quantity = read->bits ? 8 * count : count;
    if (address + quantity > kPduAddresses)
        return std::nullopt;
    QByteArray frame(6, '\0');
    frame[0] = next[0];
    frame[1] = static_cast<char>(read->function);
    PutBe16(frame, 2, address);
    PutBe16(frame, 4, quantity);
    rtu::AppendCrc(frame);
    const int expected = kReplyOverhead + (read->bits ? count : 2 * count);
    return SyncRequest{frame, expected, {read->function, expected}};
}

// The driver's bit areas, 0 to 2, count bytes; the others words.
std::optional<SyncRequest> SumSync(const QByteArray &next, int count) {
    if (next.size() <= kSumHeader)
        return std::nullopt;
    const bool bits = Be16(next, kSumArea) <= 2;
    if (!CountFits(count, bits))
        return std::nullopt;
    QByteArray frame = next.left(kSumHeader);
    frame[0] = static_cast<char>(kSumHeader + 1);
    frame[kSumDirection] = 0;
    PutBe16(frame, kSumCount, count);
    uint8_t sum = 0;
    for (char byte : frame)
        sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(byte));
    frame.append(static_cast<char>(sum));
    const int expected = kReplyOverhead + (bits ? count : 2 * count);
    return SyncRequest{frame, expected, {0, expected}};
}

} // namespace

ReplyShape RequestShape(const QByteArray &frame, int expected, Framing framing) {
    if (framing == Framing::Sum || frame.size() < 2)
        return {0, expected};
    return {At(frame, 1), expected};
}

ReplyShape ReplyShapeOf(const QByteArray &frame, Framing framing) {
    if (framing == Framing::Sum || frame.size() < 2)
        return {0, static_cast<int>(frame.size())};
    return {At(frame, 1), static_cast<int>(frame.size())};
}

std::optional<SyncRequest> SyncRead(const QByteArray &next, Framing framing, int count) {
    return framing == Framing::Crc ? CrcSync(next, count) : SumSync(next, count);
}

} // namespace vantor::poll
