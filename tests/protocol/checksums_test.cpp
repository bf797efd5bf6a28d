#include "protocol/checksums.h"

#include "frame_test_support.h"

#include <vector>

namespace {

struct CrcCase {
    const char *bytes;
    uint16_t crc;
};

TEST(Crc16, MatchesModbusRtuValues) {
    const CrcCase cases[] = {
        {"", 0xFFFF},
        {"00", 0x40BF},
        {"313233343536373839", 0x4B37}, // "123456789", the catalogue check value
        {"010475410001", 0xD27B},       // a request whose frame ends 7B D2
        {"02109C5B000204123456 78", 0x563A},
        {"0110 9C51 0000 00", 0xB0C9},
    };
    for (const CrcCase &c : cases) {
        const QByteArray bytes = Hex(c.bytes);
        EXPECT_EQ(Crc16(Bytes(bytes), bytes.size()), c.crc) << c.bytes;
    }
}

// A frame followed by its own CRC, low byte first, checks to 0: this is how a
// reply of any length is verified, up to the widest count.
TEST(Crc16, FrameWithItsCrcChecksToZero) {
    for (int size : {1, 6, 254, 0xFFFF - 2}) {
        std::vector<uint8_t> frame(size);
        for (int i = 0; i < size; ++i)
            frame[i] = static_cast<uint8_t>(i * 37 + 11);
        const uint16_t crc = Crc16(frame.data(), size);
        frame.push_back(crc & 0xFF);
        frame.push_back(crc >> 8);
        EXPECT_EQ(Crc16(frame.data(), frame.size()), 0) << "size " << size;
    }
}

TEST(Crc16, CoversExactlyTheCountedBytes) {
    const QByteArray bytes = Hex("010475410001 FFFF");
    EXPECT_EQ(Crc16(Bytes(bytes), 6), 0xD27B);
}

TEST(ByteSum, ReturnsTheFullSum) {
    struct Case {
        const char *bytes;
        uint32_t sum;
    };
    const Case cases[] = {
        {"", 0}, {"010203", 6}, {"FF", 0xFF}, {"FF02", 0x101}, {"80808080", 0x200}};
    for (const Case &c : cases) {
        const QByteArray bytes = Hex(c.bytes);
        EXPECT_EQ(ByteSum(Bytes(bytes), bytes.size()), c.sum) << c.bytes;
    }
}

TEST(ByteSum, WidestCountDoesNotWrap) {
    const std::vector<uint8_t> bytes(0xFFFF, 0xFF);
    EXPECT_EQ(ByteSum(bytes.data(), 0xFFFF), 0xFFFFu * 0xFF);
}

} // namespace
