#include "protocol/checksums.h"

#include "frame_test_support.h"
#include "support/crc_oracle.h"

#include <climits>

namespace {

struct FrameCase {
    const char *name;
    Builder builder;
    VarFields var;
    const char *frame;
    int32_t replyLength;
    int32_t replyDataOffset;
    int32_t replyDataLength;
};

class CrcFrames : public BuilderTest {
  protected:
    void ExpectFrames(const std::vector<FrameCase> &cases) {
        for (const FrameCase &c : cases) {
            SCOPED_TRACE(c.name);
            ExpectRequest(c.builder, MakeVar(c.var), c.frame, c.replyLength, c.replyDataOffset,
                          c.replyDataLength);
        }
    }
};

constexpr Builder kRead = Builder::CrcRead;
constexpr Builder kWrite = Builder::CrcWrite;

// Reads: area 0 and 2 read discrete inputs, area 1 coils, area 3 input
// registers, each at its own offset; bit reads count bytes and ask for bits.
TEST_F(CrcFrames, Reads) {
    ExpectFrames({
        {"area 3, one word", kRead, {1, 3, 0, 1}, "01 04 75 41 00 01 7B D2", 7, 3, 2},
        {"area 3, ten words", kRead, {1, 3, 100, 10}, "01 04 75 A5 00 0A 7A 22", 25, 3, 20},
        {"area 3, 125 words", kRead, {1, 3, 0, 125}, "01 04 75 41 00 7D 7A 33", 255, 3, 250},
        {"area 0, one byte", kRead, {1, 0, 0, 1}, "01 02 27 11 00 08 23 7D", 6, 3, 1},
        {"area 1, two bytes", kRead, {1, 1, 16, 2}, "01 01 00 11 00 10 6D C3", 7, 3, 2},
        {"area 2, one byte", kRead, {1, 2, 8, 1}, "01 02 27 59 00 08 A3 6B", 6, 3, 1},
        {"area 2, no bytes", kRead, {1, 2, 0, 0}, "01 02 27 51 00 00 23 6F", 5, 3, 0},
        {"station 255", kRead, {255, 1, 0, 1}, "FF 01 00 01 00 08 79 D2", 6, 3, 1},
        {"station 0 expects no reply", kRead, {0, 3, 0, 1}, "00 04 75 41 00 01 7A 03", 0, 0, 0},
    });
}

// Addresses and quantities are sent as their low 16 bits; the reply fields
// keep the whole count.
TEST_F(CrcFrames, ReadFieldsWrapAt16Bits) {
    ExpectFrames({
        {"word address reaches 65536", kRead, {1, 3, 35519, 1}, "01 04 00 00 00 01 31 CA", 7, 3, 2},
        {"bit address reaches 65536", kRead, {1, 0, 55535, 1}, "01 02 00 00 00 08 79 CC", 6, 3, 1},
        {"8192 bytes from coil 0 ask for 65536 bits",
         kRead,
         {1, 1, 65535, 8192},
         "01 01 00 00 00 00 3C 0A",
         8197,
         3,
         8192},
        {"65536 words from register 0",
         kRead,
         {1, 3, 35519, 65536},
         "01 04 00 00 00 00 F0 0A",
         131077,
         3,
         131072},
        {"last word alone", kRead, {1, 3, 35518, 1}, "01 04 FF FF 00 01 31 EE", 7, 3, 2},
    });
}

// No slave answers a range that runs on from the last Modbus address into 0,
// so none is sent; a range that ends on the last address or starts at 0 is.
TEST_F(CrcFrames, RangesRunningPastTheLastAddressBuildNoFrame) {
    const struct {
        const char *name;
        Builder builder;
        VarFields var;
        bool built;
    } cases[] = {
        {"21 words from 65527", kRead, {1, 3, 35510, 21}, false},
        {"two words from 65535", kRead, {1, 3, 35518, 2}, false},
        {"two words from 0", kRead, {1, 3, 35519, 2}, true},
        {"area 0 byte around the end", kRead, {1, 0, 55528, 1}, false},
        {"area 0 byte before it", kRead, {1, 0, 55520, 1}, true},
        {"area 1 from bit 0, 8192 bytes", kRead, {1, 1, 0, 8192}, false},
        {"area 2 byte around the end", kRead, {1, 2, 55464, 1}, false},
        {"65538 words", kRead, {1, 3, 0, 65538}, false},
        {"two registers from 65535", kWrite, {1, 3, 25518, 2, "01 00 02 00"}, false},
        {"two registers ending on 65535", kWrite, {1, 3, 25517, 2, "01 00 02 00"}, true},
        {"one register at 65535", kWrite, {1, 3, 25518, 1, "01 00"}, true},
        {"coil at 65535", kWrite, {1, 1, 65534, 1, "01"}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Build(c.builder, MakeVar(c.var)).has_value(), c.built);
    }
}

// Coils are switched on only by a first value byte of exactly 1.
TEST_F(CrcFrames, CoilWrites) {
    ExpectFrames({
        {"area 1 on", kWrite, {1, 1, 0, 1, "01"}, "01 05 00 01 FF 00 DD FA", 8, 0, 0},
        {"area 2 off", kWrite, {1, 2, 3, 1, "00"}, "01 05 00 44 00 00 8D DF", 8, 0, 0},
        {"area 2 on at 0 sends 65", kWrite, {1, 2, 0, 1, "01"}, "01 05 00 41 FF 00 DC 2E", 8, 0, 0},
        {"value 2 is off", kWrite, {1, 1, 0, 1, "02"}, "01 05 00 01 00 00 9C 0A", 8, 0, 0},
        {"value FF is off", kWrite, {1, 1, 0, 1, "FF"}, "01 05 00 01 00 00 9C 0A", 8, 0, 0},
        {"empty value is off", kWrite, {1, 1, 0, 1, ""}, "01 05 00 01 00 00 9C 0A", 8, 0, 0},
        {"only the first byte counts",
         kWrite,
         {1, 1, 0, 3, "01 00 00"},
         "01 05 00 01 FF 00 DD FA",
         8,
         0,
         0},
        {"address reaches 65536",
         kWrite,
         {1, 1, 65535, 1, "01"},
         "01 05 00 00 FF 00 8C 3A",
         8,
         0,
         0},
        {"station 0 expects no reply",
         kWrite,
         {0, 1, 0, 1, "01"},
         "00 05 00 01 FF 00 DC 2B",
         0,
         0,
         0},
    });
}

// Register values are stored low byte first and sent high byte first; bytes a
// short value lacks are sent as 0, bytes past the count are not sent.
TEST_F(CrcFrames, RegisterWrites) {
    ExpectFrames({
        {"single", kWrite, {1, 3, 0, 1, "34 12"}, "01 06 9C 51 12 34 FB 3C", 8, 0, 0},
        {"single, one value byte", kWrite, {1, 3, 0, 1, "34"}, "01 06 9C 51 00 34 F7 9C", 8, 0, 0},
        {"single, no value", kWrite, {1, 3, 0, 1, ""}, "01 06 9C 51 00 00 F6 4B", 8, 0, 0},
        {"single, longer value",
         kWrite,
         {1, 3, 0, 1, "34 12 FF"},
         "01 06 9C 51 12 34 FB 3C",
         8,
         0,
         0},
        {"single, address reaches 65536",
         kWrite,
         {1, 3, 25519, 1, "34 12"},
         "01 06 00 00 12 34 84 BD",
         8,
         0,
         0},
        {"two",
         kWrite,
         {2, 3, 10, 2, "34 12 78 56"},
         "02 10 9C 5B 00 02 04 12 34 56 78 3A 56",
         8,
         0,
         0},
        {"two, value one byte short",
         kWrite,
         {1, 3, 0, 2, "34 12 78"},
         "01 10 9C 51 00 02 04 12 34 00 78 8A CD",
         8,
         0,
         0},
        {"three, no value",
         kWrite,
         {1, 3, 0, 3, ""},
         "01 10 9C 51 00 03 06 00 00 00 00 00 00 76 56",
         8,
         0,
         0},
        {"none", kWrite, {1, 3, 0, 0, ""}, "01 10 9C 51 00 00 00 C9 B0", 8, 0, 0},
        {"station 0 expects no reply",
         kWrite,
         {0, 3, 10, 2, "34 12 78 56"},
         "00 10 9C 5B 00 02 04 12 34 56 78 31 EE",
         0,
         0,
         0},
    });
}

// A negative count carries no registers; quantity and byte count still show
// the low bits of the count.
TEST_F(CrcFrames, NegativeCountSendsNoRegisters) {
    ExpectFrames({
        {"count -1", kWrite, {1, 3, 0, -1, "34 12"}, "01 10 9C 51 FF FF FE 39 F0", 8, 0, 0},
        {"count -128", kWrite, {1, 3, 0, -128, "34 12"}, "01 10 9C 51 FF 80 00 98 40", 8, 0, 0},
    });
}

// 128 registers are 256 data bytes: the byte count field holds 0x00.
TEST_F(CrcFrames, ByteCountOf128RegistersIsItsLowByte) {
    QByteArray value(256, 0), wire;
    for (int i = 0; i < 256; ++i)
        value[i] = static_cast<char>(i);
    for (int i = 0; i < 256; i += 2)
        wire.append(value[i + 1]).append(value[i]);
    PlcVar var = MakeVar({1, 3, 0, 128});
    var.value = value;
    const std::optional<PendingRequest> request = vantor::protocol::BuildCrcWrite(var);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(ToHex(request->frame), ToHex(Hex("01 10 9C 51 00 80 00") + wire + Hex("09 48")));
    EXPECT_EQ(request->frameLength, 265);
}

// The CRC-16 counts at most 65535 bytes: a count beyond what fits sends as
// many registers as it covers, with a CRC over the whole frame, instead of an
// endless or unchecked frame.
TEST_F(CrcFrames, HugeCountIsCutToWhatTheCrcCovers) {
    struct Case {
        int32_t count;
        const char *head;
    };
    for (const Case &c :
         {Case{40000, "01 10 00 00 9C 40 80"}, Case{65536, "01 10 00 00 00 00 00"}}) {
        SCOPED_TRACE(c.count);
        const std::optional<PendingRequest> built =
            vantor::protocol::BuildCrcWrite(MakeVar({1, 3, 25519, c.count, "34 12"}));
        ASSERT_TRUE(built.has_value());
        const PendingRequest &request = *built;
        ASSERT_EQ(request.frameLength, 9 + 2 * 32764);
        EXPECT_EQ(ToHex(request.frame.left(9)), ToHex(Hex(c.head) + Hex("12 34")));
        EXPECT_TRUE(CrcHolds(Bytes(request.frame), size_t(request.frameLength)));
        EXPECT_EQ(request.replyLength, 8);
    }
}

// Areas the variant has no request for leave nothing to send.
TEST_F(CrcFrames, UnmappedAreasBuildNoFrame) {
    const struct {
        Builder builder;
        int32_t area;
    } cases[] = {{kRead, 4}, {kRead, -1}, {kRead, INT_MIN}, {kWrite, 0}, {kWrite, 4}, {kWrite, -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << BuilderName(c.builder) << " area " << c.area);
        EXPECT_FALSE(Build(c.builder, MakeVar({1, c.area, 0, 1, "01 00"})).has_value());
    }
}

} // namespace
