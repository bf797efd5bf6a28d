#include "protocol/checksums.h"

#include "frame_test_support.h"

#include <climits>

namespace {

// Every header field of the variable, so that each one lands in its own bytes.
struct HeaderFields {
    int32_t requestKind;
    int32_t direction;
    int32_t variantCode;
    int32_t station;
    int32_t area;
    int32_t address;
    int32_t count;
    int32_t aux1;
    int32_t aux2;
    const char *valueHex = "";
};

struct FrameCase {
    const char *name;
    Builder builder;
    HeaderFields var;
    const char *frame;
    int32_t replyLength;
    int32_t replyDataOffset;
    int32_t replyDataLength;
};

PlcVar MakeHeaderVar(const HeaderFields &f) {
    PlcVar var = MakeVar({f.station, f.area, f.address, f.count, f.valueHex});
    var.requestKind = f.requestKind;
    var.direction = f.direction;
    var.variantCode = f.variantCode;
    var.aux1 = f.aux1;
    var.aux2 = f.aux2;
    return var;
}

using SumFrames = BuilderTest;

constexpr Builder kRead = Builder::SumRead;
constexpr Builder kWrite = Builder::SumWrite;

// Header: length, kind, direction, variant code, station (1 byte each), area
// (2), address (4), count (2), aux1 (4), aux2 (4), big-endian and cut to their
// width; then a write's value bytes as stored, then the byte sum.
TEST_F(SumFrames, WholeFrames) {
    const FrameCase cases[] = {
        {"word read",
         kRead,
         {0, 0, 0, 1, 3, 100, 10, 0, 0},
         "16 00 00 00 01 00 03 00 00 00 64 00 0A 00 00 00 00 00 00 00 00 88",
         25,
         3,
         20},
        {"word write keeps value order",
         kWrite,
         {0, 1, 0, 1, 3, 100, 1, 0, 0, "34 12"},
         "18 00 01 00 01 00 03 00 00 00 64 00 01 00 00 00 00 00 00 00 00 34 12 C8",
         8,
         0,
         0},
        {"aux1 of -1",
         kRead,
         {0, 0, 0, 1, 3, 100, 10, -1, 0},
         "16 00 00 00 01 00 03 00 00 00 64 00 0A FF FF FF FF 00 00 00 00 84",
         25,
         3,
         20},
        {"every field cut to its width",
         kRead,
         {7, 0, 0x12345, 255, 0x10003, 0x01020304, 0x10005, 0x0A0B0C0D, -2},
         "16 07 00 45 FF 00 03 01 02 03 04 00 05 0A 0B 0C 0D FF FF FF FE 9C",
         2 * 0x10005 + 5,
         3,
         2 * 0x10005},
        {"bit area read counts bytes",
         kRead,
         {0, 0, 0, 1, 0, 8, 4, 0, 0},
         "16 00 00 00 01 00 00 00 00 00 08 00 04 00 00 00 00 00 00 00 00 23",
         9,
         3,
         4},
        {"negative area reads words",
         kRead,
         {0, 0, 0, 1, -1, 8, 4, 0, 0},
         "16 00 00 00 01 FF FF 00 00 00 08 00 04 00 00 00 00 00 00 00 00 21",
         13,
         3,
         8},
        {"area 0 write is built",
         kWrite,
         {0, 1, 0, 1, 0, 5, 1, 0, 0, "01"},
         "17 00 01 00 01 00 00 00 00 00 05 00 01 00 00 00 00 00 00 00 00 01 20",
         8,
         0,
         0},
        {"sum keeps its low 8 bits",
         kWrite,
         {0, 1, 0, 2, 3, 10, 2, 0, 0, "FF FF FF FF"},
         "1A 00 01 00 02 00 03 00 00 00 0A 00 02 00 00 00 00 00 00 00 00 FF FF FF FF 28",
         8,
         0,
         0},
        {"station 0 expects no reply",
         kWrite,
         {3, 1, 2, 0, 1, 9, 1, 0, 0, "01"},
         "17 03 01 02 00 00 01 00 00 00 09 00 01 00 00 00 00 00 00 00 00 01 29",
         0,
         0,
         0},
    };
    for (const FrameCase &c : cases) {
        SCOPED_TRACE(c.name);
        ExpectRequest(c.builder, MakeHeaderVar(c.var), c.frame, c.replyLength, c.replyDataOffset,
                      c.replyDataLength);
    }
}

// The length byte counts the whole frame, so no write is framed beyond the
// 255 bytes it can count.
TEST_F(SumFrames, NoFrameIsLongerThanItsLengthByteCounts) {
    const struct {
        int valueBytes;
        int frameLength; // 0: no frame
    } cases[] = {{232, 254}, {233, 255}, {234, 0}, {4000, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.valueBytes);
        PlcVar var = MakeVar({1, 3, 0, c.valueBytes / 2});
        var.value = QByteArray(c.valueBytes, '\x01');
        const std::optional<PendingRequest> request = vantor::protocol::BuildSumWrite(var);
        if (c.frameLength == 0) {
            EXPECT_FALSE(request.has_value());
            continue;
        }
        ASSERT_TRUE(request.has_value());
        const QByteArray &frame = request->frame;
        ASSERT_EQ(frame.size(), c.frameLength);
        EXPECT_EQ(request->frameLength, c.frameLength);
        EXPECT_EQ(static_cast<uint8_t>(frame[0]), c.frameLength);
        EXPECT_EQ(frame.mid(21, c.valueBytes), var.value);
        EXPECT_EQ(static_cast<uint8_t>(frame[c.frameLength - 1]),
                  ByteSum(Bytes(frame), c.frameLength - 1) & 0xFF);
    }
}

// Unlike the CRC variant, every area has a frame.
TEST_F(SumFrames, EveryAreaIsFramed) {
    for (int32_t area : {0, 4, 0xFFFF, -1, INT_MIN}) {
        for (Builder builder : {kRead, kWrite}) {
            SCOPED_TRACE(testing::Message() << BuilderName(builder) << " area " << area);
            EXPECT_TRUE(Build(builder, MakeVar({1, area, 0, 1, "01"})).has_value());
        }
    }
}

} // namespace
