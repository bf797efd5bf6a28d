#include "modbus_rtu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantor::rtu {
namespace {

std::vector<uint8_t> FromHex(const std::string &hex) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Frames whose CRC is known from other masters and slaves.
TEST(Crc16, ClosesKnownFrames) {
    for (const char *frame :
         {"0104754100017BD2", "018402C2C1", "010402002A38EF", "01069C510007B789"}) {
        std::vector<uint8_t> bytes = FromHex(frame);
        EXPECT_TRUE(CrcHolds(bytes.data(), bytes.size())) << frame;
        std::vector<uint8_t> body(bytes.begin(), bytes.end() - 2);
        AppendCrc(body);
        EXPECT_EQ(body, bytes) << frame;
    }
    EXPECT_EQ(Crc16(static_cast<const uint8_t *>(nullptr), 0), 0xFFFF);
}

// The CRC is worked out a byte at a time; each byte value, after each of a
// few running CRCs, must give what the polynomial gives a bit at a time, so
// that no entry of the byte-wise work is wrong where the known frames do not
// reach it.
TEST(Crc16, MatchesTheBitwiseDefinitionForEveryByte) {
    const auto bitwise = [](const std::vector<uint8_t> &bytes) {
        uint16_t crc = 0xFFFF;
        for (uint8_t byte : bytes) {
            crc ^= byte;
            for (int bit = 0; bit < 8; ++bit)
                crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
        }
        return crc;
    };
    for (const std::vector<uint8_t> &prefix :
         std::vector<std::vector<uint8_t>>{{}, {0x01}, {0xFF, 0x00}, {0x11, 0x03, 0x00, 0x6B}}) {
        for (int value = 0; value < 256; ++value) {
            std::vector<uint8_t> bytes = prefix;
            bytes.push_back(uint8_t(value));
            EXPECT_EQ(Crc16(bytes.data(), bytes.size()), bitwise(bytes))
                << "byte " << value << " after " << prefix.size() << " bytes";
        }
    }
}

struct ExceptionCase {
    const char *hex;
    bool exception;
};

TEST(ExceptionReply, IsFiveBytesWithTheHighBitAndAHoldingCrc) {
    const ExceptionCase cases[] = {
        {"018402C2C1", true},      // exception 02 to function 04
        {"018402C2C1AABB", true},  // bytes after it are not part of it
        {"018402C2C2", false},     // CRC broken
        {"018402C2", false},       // cut short
        {"010402002A38EF", false}, // an ordinary reply
        {"0104020000B930", false},
        {"010402A3010000", false}, // an ordinary reply whose first five bytes hold a CRC
    };
    for (const ExceptionCase &c : cases) {
        const std::vector<uint8_t> bytes = FromHex(c.hex);
        EXPECT_EQ(IsExceptionReply(bytes.data(), bytes.size()), c.exception) << c.hex;
    }
    EXPECT_STREQ(ExceptionName(2), "illegal data address");
    EXPECT_STREQ(ExceptionName(99), "unknown exception");
}

struct TimingCase {
    int baud;
    int bits;
    long long characterUs;
    long long silenceUs;
    long long wireNsPerCharacter;
};

TEST(LineTiming, CharactersSilencesAndWireTime) {
    const TimingCase cases[] = {
        {9600, 11, 1146, 4011, 1145833}, {9600, 10, 1042, 3647, 1145833},
        {19200, 11, 573, 2006, 572916},  {38400, 11, 287, 1750, 286458},
        {115200, 10, 87, 1750, 95486},
    };
    for (const TimingCase &c : cases) {
        EXPECT_EQ(CharacterTime(c.baud, c.bits).count(), c.characterUs) << c.baud;
        EXPECT_EQ(InterFrameSilence(c.baud, c.bits).count(), c.silenceUs) << c.baud;
        EXPECT_EQ(WireTime(c.baud, 1).count(), c.wireNsPerCharacter) << c.baud;
    }
    // Exact over a whole frame, not one rounded character times the length.
    EXPECT_EQ(WireTime(115200, 251).count(), 23967013);
}

} // namespace
} // namespace vantor::rtu
