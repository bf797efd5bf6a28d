// The reply side of both variants as pure functions: why a reply is refused,
// and what an accepted read reply holds for the image.
#include "frame_test_support.h"
#include "fuzz/modbus_reply.h" // a CRC-16 written apart from the library's

#include <cctype>
#include <string>

namespace {

using vantor::protocol::ReplyRefusal;

struct CheckCase {
    const char *what;
    int32_t protocolVariant;
    int32_t direction;     // what the record calls itself
    const char *frameBody; // the request without its seal
    int32_t replyDataLength;
    const char *replyBody; // the reply without its CRC-16
    bool breakCrc;
    ReplyRefusal expected;
};
void PrintTo(const CheckCase &c, std::ostream *os) { *os << c.what; }

constexpr const char *kWordRead = "01 04 75 4B 00 02";
constexpr const char *kRegisterWrite = "01 06 9C 5B 12 34";
constexpr const char *kCoilsWrite = "01 0F 00 01 00 08 01 FF";
constexpr const char *kTwoWords = "01 04 04 12 34 AB CD";

class ReplyCheck : public testing::TestWithParam<CheckCase> {};

TEST_P(ReplyCheck, SaysWhyAReplyIsRefused) {
    const CheckCase c = GetParam();
    PendingRequest request{};
    request.frame = WithCrc(Hex(c.frameBody));
    request.replyDataLength = c.replyDataLength;
    request.var.station = 1;
    request.var.direction = c.direction;
    QByteArray reply = WithCrc(Hex(c.replyBody));
    if (c.breakCrc)
        reply[reply.size() - 1] = char(reply.at(reply.size() - 1) ^ 0x01);
    const auto &variant = vantor::protocol::VariantFor(c.protocolVariant);
    EXPECT_EQ(vantor::protocol::CheckReply(variant, request, reply), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    BothVariants, ReplyCheck,
    testing::Values(
        CheckCase{"crc read answered", 0, 0, kWordRead, 4, kTwoWords, false, ReplyRefusal::None},
        CheckCase{"crc read, broken CRC", 0, 0, kWordRead, 4, kTwoWords, true, ReplyRefusal::Crc},
        CheckCase{"crc read, other station", 0, 0, kWordRead, 4, "02 04 04 12 34 AB CD", false,
                  ReplyRefusal::Station},
        CheckCase{"crc read, other function", 0, 0, kWordRead, 4, "01 03 04 12 34 AB CD", false,
                  ReplyRefusal::Function},
        CheckCase{"crc read, exception", 0, 0, kWordRead, 4, "01 84 02", false,
                  ReplyRefusal::Function},
        CheckCase{"crc read, other byte count", 0, 0, kWordRead, 4, "01 04 02 12 34", false,
                  ReplyRefusal::ByteCount},
        CheckCase{"crc write echoed", 0, 1, kRegisterWrite, 0, kRegisterWrite, false,
                  ReplyRefusal::None},
        CheckCase{"crc write, echo of another value", 0, 1, kRegisterWrite, 0, "01 06 9C 5B 12 35",
                  false, ReplyRefusal::Echo},
        CheckCase{"crc coils write echoed", 0, 1, kCoilsWrite, 0, "01 0F 00 01 00 08", false,
                  ReplyRefusal::None},
        CheckCase{"crc coils write, other quantity", 0, 1, kCoilsWrite, 0, "01 0F 00 01 00 09",
                  false, ReplyRefusal::Echo},
        // The frame, not the record's direction, says what the reply repeats.
        CheckCase{"crc read frame of a direction 1 record", 0, 1, kWordRead, 4, kTwoWords, false,
                  ReplyRefusal::None},
        CheckCase{"crc write frame of a direction 0 record", 0, 0, kRegisterWrite, 0,
                  kRegisterWrite, false, ReplyRefusal::None},
        CheckCase{"sum read answered", 1, 0, "16", 4, kTwoWords, false, ReplyRefusal::None},
        CheckCase{"sum read, any function code", 1, 0, "16", 4, "01 03 04 12 34 AB CD", false,
                  ReplyRefusal::None},
        CheckCase{"sum read, other byte count", 1, 0, "16", 4, "01 04 02 12 34", false,
                  ReplyRefusal::ByteCount},
        CheckCase{"sum read, broken CRC", 1, 0, "16", 4, kTwoWords, true, ReplyRefusal::Crc},
        CheckCase{"sum read, other station", 1, 0, "16", 4, "02 04 04 12 34 AB CD", false,
                  ReplyRefusal::Station},
        CheckCase{"sum write, no echo compared", 1, 1, "18", 0, "01 06 00 00 00 00", false,
                  ReplyRefusal::None}),
    [](const auto &info) {
        std::string name;
        for (const char *p = info.param.what; *p; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

// The data of an accepted read reply: the bytes from the data offset on, at
// most as many as were asked for, and none the reply does not hold.
TEST(ParseReadReply, TakesTheDataBytesTheReplyHolds) {
    struct Case {
        const char *what;
        int32_t dataOffset, dataLength;
        const char *reply;
        int64_t length;
        const char *data;
    };
    const Case cases[] = {
        {"whole reply", 3, 4, "01 04 04 12 34 AB CD C0 DE", 4, "12 34 AB CD"},
        {"CRC bytes are no data", 3, 2, "01 04 02 12 34 C0 DE", 2, "12 34"},
        {"reply falls short", 3, 4, "01 04 04 12", 4, "12"},
        {"reply ends before the data", 3, 4, "01 04", 4, ""},
        {"nothing asked for", 0, 0, "01 06 9C 5B 12 34", 0, ""},
        {"a wrapped length asks for nothing", 3, -2, "01 04 04 12 34", 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        PendingRequest request{};
        request.replyDataOffset = c.dataOffset;
        request.replyDataLength = c.dataLength;
        request.var.station = 9;
        request.var.area = 3;
        request.var.address = 100;
        const QByteArray reply = Hex(c.reply);
        const vantor::image::ReadBlock block = vantor::protocol::ParseReadReply(request, reply);
        EXPECT_EQ(block.station, 9);
        EXPECT_EQ(block.area, 3);
        EXPECT_EQ(block.address, 100);
        EXPECT_EQ(block.length, c.length);
        EXPECT_EQ(ToHex(QByteArray(block.data, int(block.held))), ToHex(Hex(c.data)));
    }
}

} // namespace
