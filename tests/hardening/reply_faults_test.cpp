// The classic faults of Modbus masters, fed to the poll loop after a real
// request: each reply below is one a line or a PLC can deliver. Whatever
// result code a rejection gets, a rejected reply must never count as a
// success and must leave both stores exactly as they were; the replies are
// handed over in exactly sized buffers, so a sanitizer tree also catches any
// read past a reply's end.
#include "driver/vantor_core9.h"
#include "fuzz/modbus_reply.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

// The request in flight. All go to station 1.
enum class Request {
    kWords,       // read words 0 and 1: 01 04 75 41 00 02, reply of 9 bytes
    kBits,        // read 8 bits of area 1 from bit 0: 01 01 00 01 00 08, reply of 6 bytes
    kNoWords,     // read 0 words: 01 04 75 41 00 00, reply of 5 bytes
    kSingleWrite, // word 0 := 0x1234: 01 06 9C 51 12 34
    kMultiWrite,  // words 10, 11 := 0x1234, 0x5678: 01 10 9C 5B 00 02 04 12 34 56 78
};

enum class Crc {
    kGood,       // the CRC of every byte before it
    kNone,       // the bytes as given
    kSwapped,    // the right CRC, high byte first
    kFirstThree, // a correct CRC, of the first three bytes only
    kStale,      // the right CRC, then a data bit flipped on the line
};

enum class Outcome {
    kAccepted, // a good reply, accepted and stored
    kRejected, // never a success, nothing stored
};

struct FaultCase {
    const char *name;
    Request request;
    const char *reply; // hex, before the CRC
    Crc crc;
    const char *trailer; // hex, behind the CRC
    int lengthDelta;     // declared length = bytes handed over + lengthDelta
    Outcome outcome;
};

const FaultCase kCrcVariantCases[] = {
    {"GoodWordReply", Request::kWords, "01 04 04 12 34 56 78", Crc::kGood, "", 0,
     Outcome::kAccepted},
    {"GoodBitReply", Request::kBits, "01 01 01 a5", Crc::kGood, "", 0, Outcome::kAccepted},
    {"GoodEmptyRead", Request::kNoWords, "01 04 00", Crc::kGood, "", 0, Outcome::kAccepted},
    {"GoodSingleWriteEcho", Request::kSingleWrite, "01 06 9c 51 12 34", Crc::kGood, "", 0,
     Outcome::kAccepted},
    {"GoodMultiWriteEcho", Request::kMultiWrite, "01 10 9c 5b 00 02", Crc::kGood, "", 0,
     Outcome::kAccepted},
    // Bytes behind the declared length do not count.
    {"JunkBehindTheDeclaredLength", Request::kWords, "01 04 04 12 34 56 78", Crc::kGood, "ff ff",
     -2, Outcome::kAccepted},

    // Frames of 0 to 4 bytes.
    {"NothingArrived", Request::kWords, "", Crc::kNone, "", 0, Outcome::kRejected},
    {"OneByte", Request::kWords, "01", Crc::kNone, "", 0, Outcome::kRejected},
    {"TwoBytes", Request::kWords, "01 04", Crc::kNone, "", 0, Outcome::kRejected},
    {"ThreeBytes", Request::kWords, "01 04 04", Crc::kNone, "", 0, Outcome::kRejected},
    {"FourBytesWithCrc", Request::kWords, "01 04", Crc::kGood, "", 0, Outcome::kRejected},
    // Byte count against the bytes that arrived.
    {"ByteCountBeyondTheData", Request::kWords, "01 04 08 12 34 56 78", Crc::kGood, "", 0,
     Outcome::kRejected},
    {"DeclaredLengthBeyondTheBytes", Request::kWords, "01 04 04 12 34 56 78", Crc::kGood, "", 1,
     Outcome::kRejected},
    {"DeclaredLengthFarBeyondTheBytes", Request::kWords, "01 04 04 12 34 56 78", Crc::kGood, "",
     1000000, Outcome::kRejected},
    {"TrailingBytesCounted", Request::kWords, "01 04 04 12 34 56 78", Crc::kGood, "00 00", 0,
     Outcome::kRejected},
    {"ShortByOneByte", Request::kWords, "01 04 04 12 34 56", Crc::kGood, "", 0, Outcome::kRejected},
    // Byte count against the request.
    {"OddByteCount", Request::kWords, "01 04 03 12 34 56 78", Crc::kGood, "", 0,
     Outcome::kRejected},
    {"ZeroByteCount", Request::kWords, "01 04 00 12 34 56 78", Crc::kGood, "", 0,
     Outcome::kRejected},
    {"ByteCountOver250", Request::kWords, "01 04 fb 12 34 56 78", Crc::kGood, "", 0,
     Outcome::kRejected},
    {"ByteCountNotTwiceTheQuantity", Request::kWords, "01 04 02 12 34 56 78", Crc::kGood, "", 0,
     Outcome::kRejected},
    {"BitBytesNotAsAsked", Request::kBits, "01 01 02 a5", Crc::kGood, "", 0, Outcome::kRejected},
    // The CRC.
    {"GoodCrcOverAWrongSpan", Request::kWords, "01 04 04 12 34 56 78", Crc::kFirstThree, "", 0,
     Outcome::kRejected},
    {"SwappedCrcBytes", Request::kWords, "01 04 04 12 34 56 78", Crc::kSwapped, "", 0,
     Outcome::kRejected},
    {"FlippedDataBit", Request::kWords, "01 04 04 12 34 56 78", Crc::kStale, "", 0,
     Outcome::kRejected},
    // Who answers, and to what.
    {"AnotherStation", Request::kWords, "02 04 04 12 34 56 78", Crc::kGood, "", 0,
     Outcome::kRejected},
    {"StationZero", Request::kWords, "00 04 04 12 34 56 78", Crc::kGood, "", 0, Outcome::kRejected},
    {"AnotherFunctionCode", Request::kWords, "01 03 04 12 34 56 78", Crc::kGood, "", 0,
     Outcome::kRejected},
    {"ExceptionForThisFunction", Request::kWords, "01 84 02", Crc::kGood, "", 0,
     Outcome::kRejected},
    {"ExceptionForAnotherFunction", Request::kWords, "01 83 02", Crc::kGood, "", 0,
     Outcome::kRejected},
    {"ExceptionCodeZero", Request::kWords, "01 84 00", Crc::kGood, "", 0, Outcome::kRejected},
    {"ExceptionCodeOutOfRange", Request::kWords, "01 84 ff", Crc::kGood, "", 0, Outcome::kRejected},
    // An exception as long as the expected reply: only its function code tells.
    {"ExceptionAsLongAsTheReply", Request::kNoWords, "01 84 02", Crc::kGood, "", 0,
     Outcome::kRejected},
    // Write echoes.
    {"EchoOfAnotherValue", Request::kSingleWrite, "01 06 9c 51 12 35", Crc::kGood, "", 0,
     Outcome::kRejected},
    {"EchoOfAnotherAddress", Request::kSingleWrite, "01 06 9c 52 12 34", Crc::kGood, "", 0,
     Outcome::kRejected},
    {"EchoOfAnotherQuantity", Request::kMultiWrite, "01 10 9c 5b 00 03", Crc::kGood, "", 0,
     Outcome::kRejected},
    {"ExceptionForAWrite", Request::kSingleWrite, "01 86 02", Crc::kGood, "", 0,
     Outcome::kRejected},
    {"ReadReplyForAWrite", Request::kSingleWrite, "01 04 02 12 34", Crc::kGood, "", 0,
     Outcome::kRejected},
    // A late reply to an earlier request arrives while this one is in flight.
    {"LateReplyOfAWordReadDuringABitRead", Request::kBits, "01 04 01 a5", Crc::kGood, "", 0,
     Outcome::kRejected},
    {"LateReplyOfABitReadDuringAWordRead", Request::kWords, "01 01 04 12 34 56 78", Crc::kGood, "",
     0, Outcome::kRejected},
    {"LateWriteEchoDuringAWordRead", Request::kWords, "01 06 9c 51 12 34 00", Crc::kGood, "", 0,
     Outcome::kRejected},
};

// The sum variant's requests are no Modbus frames, so a reply's function code
// cannot be checked against them; everything else can.
const FaultCase kSumVariantCases[] = {
    {"GoodWordReply", Request::kWords, "01 04 04 12 34 56 78", Crc::kGood, "", 0,
     Outcome::kAccepted},
    {"NothingArrived", Request::kWords, "", Crc::kNone, "", 0, Outcome::kRejected},
    {"AnotherStation", Request::kWords, "02 04 04 12 34 56 78", Crc::kGood, "", 0,
     Outcome::kRejected},
    {"SwappedCrcBytes", Request::kWords, "01 04 04 12 34 56 78", Crc::kSwapped, "", 0,
     Outcome::kRejected},
    {"ByteCountBeyondTheData", Request::kWords, "01 04 08 12 34 56 78", Crc::kGood, "", 0,
     Outcome::kRejected},
    {"DeclaredLengthBeyondTheBytes", Request::kWords, "01 04 04 12 34 56 78", Crc::kGood, "", 1,
     Outcome::kRejected},
};

QByteArray Closed(const QByteArray &body, Crc crc) {
    switch (crc) {
    case Crc::kGood:
        return WithCrc(body);
    case Crc::kNone:
        return body;
    case Crc::kSwapped: {
        const QByteArray good = WithCrc(body);
        return body + good.right(1) + good.mid(good.size() - 2, 1);
    }
    case Crc::kFirstThree:
        return body + WithCrc(body.left(3)).right(2);
    case Crc::kStale: {
        QByteArray sent = WithCrc(body);
        sent[3] = char(sent[3] ^ 0x01);
        return sent;
    }
    }
    return body;
}

QByteArray ReplyBytes(const FaultCase &c) {
    return Closed(QByteArray::fromHex(c.reply), c.crc) + QByteArray::fromHex(c.trailer);
}

struct Param {
    FaultCase fault;
    bool crcVariant;
    bool multiStation;
};

class ReplyFaults : public testing::TestWithParam<Param> {
  protected:
    void SetUp() override {
        info.maxUnitsPerRequest = 125;
        info.defaultStation = 1;
        info.multiStation = GetParam().multiStation ? 1 : 0;
        info.protocolVariant = GetParam().crcVariant ? 0 : 1;
        core->SetComInfo(&info);
    }

    void PutInFlight(Request request) {
        PlcVar var{};
        var.hostId = -1;
        var.station = 1;
        var.area = request == Request::kBits ? 1 : 3;
        var.address = request == Request::kMultiWrite ? 10 : 0;
        switch (request) {
        case Request::kNoWords:
            var.count = 0;
            break;
        case Request::kBits:        // a read block of one byte
        case Request::kSingleWrite: // one word
            var.count = 1;
            break;
        default:
            var.count = 2;
        }
        if (request == Request::kSingleWrite || request == Request::kMultiWrite) {
            var.direction = 1;
            var.value = QByteArray::fromHex(request == Request::kSingleWrite ? "3412" : "34127856");
            core->AddListWriteVar(var, 1);
        } else {
            core->AddListReadVar(var);
        }
        ASSERT_NE(core->ComCommunication(), nullptr) << "the request is built";
    }

    int Feed(const QByteArray &reply, int length) {
        // An exactly sized copy: nothing of the host's lies behind the reply.
        buffer.assign(reply.constData(), reply.constData() + reply.size());
        const QByteArray view = QByteArray::fromRawData(buffer.data(), int(buffer.size()));
        return core->DataCom(view, length)->resultCode;
    }

    // What the host reads of every place a reply to these requests could
    // land in, for the station asked and its neighbours.
    QByteArray Image() {
        QByteArray all;
        for (int station : {0, 1, 2}) {
            for (int area : {0, 1, 2}) {
                QByteArray bits;
                core->GetRegisterData(area, QStringLiteral("0.0"), station, bits, 64);
                all += bits;
            }
            QByteArray words;
            core->GetRegisterData(3, QStringLiteral("0"), station, words, 16);
            all += words;
        }
        return all;
    }

    QByteArray Words(int first, int count) {
        QByteArray out;
        EXPECT_EQ(core->GetRegisterData(3, QString::number(2 * first), 1, out, count), 1);
        return out;
    }

    std::vector<char> buffer;
    ComInfo info{};
    std::unique_ptr<VantorCore9> core = std::make_unique<VantorCore9>();
};

TEST_P(ReplyFaults, RejectedRepliesNeverSucceedAndStoreNothing) {
    const FaultCase &fault = GetParam().fault;
    PutInFlight(fault.request);
    const QByteArray reply = ReplyBytes(fault);
    const QByteArray imageBefore = Image();

    const int code = Feed(reply, reply.size() + fault.lengthDelta);

    const bool success = code == 1 || code == 100;
    if (fault.outcome == Outcome::kRejected) {
        EXPECT_FALSE(success) << "result code " << code;
        EXPECT_EQ(Image().toHex(' '), imageBefore.toHex(' '))
            << "a rejected reply changed the image";
        return;
    }
    EXPECT_EQ(code, 1);
    if (fault.request == Request::kWords) {
        EXPECT_EQ(Words(0, 2).toHex(' '), "34 12 78 56");
    }
    if (fault.request == Request::kBits) {
        QByteArray bits;
        core->GetRegisterData(1, QStringLiteral("0.0"), 1, bits, 8);
        EXPECT_EQ(bits.toHex(' '), "01 00 01 00 00 01 00 01"); // 0xA5, lowest bit first
    }
}

std::vector<Param> AllCases() {
    std::vector<Param> params;
    for (bool multi : {false, true}) {
        for (const FaultCase &c : kCrcVariantCases)
            params.push_back({c, true, multi});
        for (const FaultCase &c : kSumVariantCases)
            params.push_back({c, false, multi});
    }
    return params;
}

INSTANTIATE_TEST_SUITE_P(Lines, ReplyFaults, testing::ValuesIn(AllCases()),
                         [](const testing::TestParamInfo<Param> &p) {
                             return std::string(p.param.crcVariant ? "Crc_" : "Sum_") +
                                    (p.param.multiStation ? "Multi_" : "Single_") +
                                    p.param.fault.name;
                         });

} // namespace
