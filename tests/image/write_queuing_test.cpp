// SetRegisterData with queued writes, through the driver object: the write
// queue is seen in what the poll loop sends.
#include "driver/vantor_core9.h"
#include "fuzz/modbus_reply.h"
#include "image_fixture.h"

#include <utility>
#include <vector>

namespace {

class QueuedWrites : public ::testing::Test {
  protected:
    void SetUp() override {
        info.maxUnitsPerRequest = 4;
        info.defaultStation = 7;
        info.writeMode = 2;
        info.protocolVariant = 1;
        info.variantCode = 77;
        Restart();
    }
    void Restart() {
        core = std::make_unique<VantorCore9>();
        core->SetComInfo(&info);
    }

    int Write(int area, const char *address, const QByteArray &values, int count, int station = 1) {
        return core->SetRegisterData(QStringLiteral("var"), area, QString::fromLatin1(address),
                                     station, values, count, 3, 42);
    }
    QByteArray Read(int area, const char *address, int count, int station = 1) {
        QByteArray out;
        EXPECT_EQ(core->GetRegisterData(area, QString::fromLatin1(address), station, out, count),
                  1);
        return out;
    }

    // Serves and answers every request until two polls in a row send no
    // write; the writes that went out, in order.
    QList<PlcVar> SentWrites() {
        QList<PlcVar> writes;
        for (int others = 0; others < 2;) {
            const PendingRequest *request = core->ComCommunication();
            if (request == nullptr || request->var.direction != 1)
                ++others;
            else
                others = 0;
            if (request == nullptr)
                continue;
            if (request->var.direction == 1)
                writes.append(request->var);
            const QByteArray reply = GoodReplyFor(*request, info.protocolVariant == 0, {});
            EXPECT_TRUE(vantor::IsSuccessResult(core->DataCom(reply, reply.size())->resultCode));
        }
        return writes;
    }

    // Gives a read up, so that the last exchange counts as failed.
    void FailAnExchange() {
        PlcVar block{};
        block.area = 3;
        block.address = 1000;
        block.count = 1;
        block.station = 7;
        core->AddListReadVar(block);
        ASSERT_NE(core->ComCommunication(), nullptr);
        ASSERT_FALSE(vantor::IsSuccessResult(core->DataCom(QByteArray(), 0)->resultCode));
    }

    std::unique_ptr<VantorCore9> core;
    ComInfo info{};
};

struct QueuedRecord {
    int address;
    int count;
    const char *value;
};

void ExpectQueue(const QList<PlcVar> &queue, const std::vector<QueuedRecord> &expected) {
    ASSERT_EQ(queue.size(), int(expected.size()));
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "record " << i);
        EXPECT_EQ(queue.at(int(i)).address, expected[i].address);
        EXPECT_EQ(queue.at(int(i)).count, expected[i].count);
        EXPECT_EQ(Hex(queue.at(int(i)).value), expected[i].value);
    }
}

QByteArray Counting(int size) {
    QByteArray bytes;
    for (int i = 0; i < size; ++i)
        bytes.append(char(i));
    return bytes;
}

struct WordSplit {
    int unitsPerRequest;
    int count;
    QByteArray values;
    std::vector<QueuedRecord> queued;
};

TEST_F(QueuedWrites, WordWritesAreSplitIntoRequestsOfAtMostMWords) {
    const WordSplit cases[] = {
        {4,
         10,
         Counting(20),
         {{100, 4, "00 01 02 03 04 05 06 07"},
          {104, 4, "08 09 0a 0b 0c 0d 0e 0f"},
          {108, 2, "10 11 12 13"}}},
        {5,
         10,
         Counting(20),
         {{100, 5, "00 01 02 03 04 05 06 07 08 09"}, {105, 5, "0a 0b 0c 0d 0e 0f 10 11 12 13"}}},
        {10, 3, Counting(6), {{100, 3, "00 01 02 03 04 05"}}},
        {1, 2, Counting(4), {{100, 1, "00 01"}, {101, 1, "02 03"}}},
        // Missing value bytes are sent as 0, never read past the value's end.
        {4, 6, Counting(5), {{100, 4, "00 01 02 03 04 00 00 00"}, {104, 2, "00 00 00 00"}}},
    };
    for (const WordSplit &c : cases) {
        SCOPED_TRACE(testing::Message() << "M " << c.unitsPerRequest << " count " << c.count);
        Restart();
        info.maxUnitsPerRequest = c.unitsPerRequest;
        EXPECT_EQ(Write(3, "200", c.values, c.count), int(c.queued.size()));
        ExpectQueue(SentWrites(), c.queued);
    }
}

// A request ends where one frame must: in the CRC variant at the last holding
// register (word 25518; 25519 is register 0), which no write may run past; in
// the sum variant after 116 words, the most its length byte can count.
TEST_F(QueuedWrites, WordWritesAreCutWhereOneFrameMustEnd) {
    const struct {
        int protocolVariant;
        int unitsPerRequest;
        const char *address;
        int count;
        std::vector<std::pair<int, int>> requests; // address, count
    } cases[] = {
        {0, 123, "51030", 10, {{25515, 4}, {25519, 6}}},
        {0, 4, "51034", 6, {{25517, 2}, {25519, 4}}},
        {0, 123, "51038", 3, {{25519, 3}}},
        {1, 123, "51030", 10, {{25515, 10}}},
        {1, 123, "0", 240, {{0, 116}, {116, 116}, {232, 8}}},
        {1, 50, "0", 60, {{0, 50}, {50, 10}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "variant " << c.protocolVariant << " M "
                                        << c.unitsPerRequest << " at " << c.address);
        Restart();
        info.protocolVariant = c.protocolVariant;
        info.maxUnitsPerRequest = c.unitsPerRequest;
        EXPECT_EQ(Write(3, c.address, Counting(2 * c.count), c.count), int(c.requests.size()));
        std::vector<std::pair<int, int>> queued;
        int valueBytes = 0;
        for (const PlcVar &record : SentWrites()) {
            queued.emplace_back(record.address, record.count);
            EXPECT_EQ(record.value, Counting(2 * c.count).mid(valueBytes, 2 * record.count));
            valueBytes += 2 * record.count;
        }
        EXPECT_EQ(queued, c.requests);
    }
}

TEST_F(QueuedWrites, BitWritesQueueOneRequestPerBit) {
    // Value bytes travel as given; short values send 0 for the missing bits.
    EXPECT_EQ(Write(2, "1.0", Bytes({0x01, 0x00, 0x02}), 5), 5);
    ExpectQueue(SentWrites(),
                {{8, 1, "01"}, {9, 1, "00"}, {10, 1, "02"}, {11, 1, "00"}, {12, 1, "00"}});
}

// A position past the PLC's address space would go out at a wrapped wire
// address; a huge count must not queue billions of requests either.
TEST_F(QueuedWrites, WritesStopAtTheEndOfTheAddressSpace) {
    for (int multiStation : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "multiStation " << multiStation);
        info.multiStation = multiStation;
        Restart();
        info.maxUnitsPerRequest = 4;
        EXPECT_EQ(Write(3, "131066", Counting(20), 10), 1); // words 65533..65535
        ExpectQueue(SentWrites(), {{65533, 3, "00 01 02 03 04 05"}});

        EXPECT_EQ(Write(2, "8192.6", Bytes({1, 1, 1}), 3), 2); // bits 65542, 65543
        EXPECT_EQ(SentWrites().constLast().address, 65543);

        EXPECT_EQ(Write(1, "8190.0", Bytes({1}), INT_MAX), 24);
        EXPECT_EQ(Write(3, "131070", Bytes({1, 2}), INT_MAX), 25);
        const QList<PlcVar> sent = SentWrites();
        ASSERT_EQ(sent.size(), 25);
        EXPECT_EQ(sent.at(23).address, 65543);
        EXPECT_EQ(sent.at(24).address, 65535);
    }
}

TEST_F(QueuedWrites, RecordsCarryTheHostsTextsAndTheSettings) {
    ASSERT_EQ(core->SetRegisterData("pump", 1, "4.2", 9, Bytes({1}), 1, 5, 1234), 1);
    info.multiStation = 1;
    ASSERT_EQ(core->SetRegisterData("pump", 1, "4.2", 9, Bytes({1}), 1, 5, 1234), 2);

    const QList<PlcVar> sent = SentWrites();
    ASSERT_EQ(sent.size(), 2);
    const PlcVar &single = sent.at(0);
    EXPECT_EQ(single.requestKind, 5);
    EXPECT_EQ(single.hostId, 1234);
    EXPECT_EQ(single.direction, 1);
    EXPECT_EQ(single.variantFlag, 1);
    EXPECT_EQ(single.variantCode, 77);
    EXPECT_EQ(single.name, QStringLiteral("pump"));
    EXPECT_EQ(single.addressText, QStringLiteral("4.2"));
    EXPECT_EQ(single.area, 1);
    EXPECT_EQ(single.address, 34);
    EXPECT_EQ(single.aux1, 0);
    EXPECT_EQ(single.aux2, 0);
    EXPECT_EQ(single.station, 7); // the default station in single-station mode
    EXPECT_EQ(sent.at(1).station, 9);
}

TEST_F(QueuedWrites, TheStoreWaitsForTheBuilderUnlessTheLastExchangeFailed) {
    EXPECT_EQ(Hex(Read(3, "0", 1)), "00 00");
    Write(3, "0", Bytes({0x11, 0x22}), 1);
    Write(1, "0.0", Bytes({1}), 1);
    EXPECT_EQ(Hex(Read(3, "0", 1)), "00 00");
    EXPECT_EQ(Hex(Read(1, "0.0", 1)), "00");

    Restart();
    FailAnExchange();
    Write(3, "0", Bytes({0x11}), 2); // mirrored with the zeros the request carries
    Write(1, "0.0", Bytes({1}), 1);
    EXPECT_EQ(Hex(Read(3, "0", 2)), "11 00 00 00");
    EXPECT_EQ(Hex(Read(1, "0.0", 1)), "01");
}

struct Refused {
    const char *what;
    int area;
    int count;
    int unitsPerRequest;
};

TEST_F(QueuedWrites, WritesThatCannotBeQueuedReturnZeroAndChangeNothing) {
    const Refused cases[] = {
        {"area 0 is read only", 0, 1, 4},
        {"unknown area", 4, 1, 4},
        {"negative area", -1, 1, 4},
        {"no bits", 1, 0, 4},
        {"no words", 3, 0, 4},
        {"M of 0", 3, 2, 0},
        {"negative M", 3, 2, -3},
        {"requests too large to hold", 3, 0x40000000, 0x40000000},
    };
    FailAnExchange(); // anything queued would be mirrored at once
    for (const Refused &c : cases) {
        SCOPED_TRACE(c.what);
        info.maxUnitsPerRequest = c.unitsPerRequest;
        EXPECT_EQ(
            Write(c.area, c.area == 3 || c.area == 4 ? "0" : "0.0", Bytes({1, 1, 1, 1}), c.count),
            0);
    }
    EXPECT_EQ(Hex(Read(0, "0.0", 2)), "00 00");
    EXPECT_EQ(Hex(Read(3, "0", 2)), "00 00 00 00");
    EXPECT_TRUE(SentWrites().isEmpty());
}

TEST(LocalWrites, WithoutQueuedModeNothingIsQueuedAndEveryAreaIsStored) {
    for (const int writeMode : {0, 1, 3}) {
        SCOPED_TRACE(testing::Message() << "writeMode " << writeMode);
        auto core = std::make_unique<VantorCore9>();
        ComInfo info{};
        info.writeMode = writeMode;
        info.maxUnitsPerRequest = 0; // plays no part
        core->SetComInfo(&info);
        for (int area = 0; area <= 2; ++area)
            EXPECT_EQ(core->SetRegisterData("v", area, "0.1", 1, Bytes({1}), 1, 0, 0), 1);
        EXPECT_EQ(core->SetRegisterData("v", 3, "2", 1, Bytes({0x01, 0x02}), 1, 0, 0), 1);
        EXPECT_EQ(core->ComCommunication(), nullptr) << "nothing was queued";
        for (int area = 0; area <= 2; ++area) {
            QByteArray bits;
            core->GetRegisterData(area, QStringLiteral("0.0"), 1, bits, 8);
            EXPECT_EQ(Hex(bits), "00 01 00 00 00 00 00 00") << "area " << area;
        }
        QByteArray word;
        core->GetRegisterData(3, QStringLiteral("2"), 1, word, 1);
        EXPECT_EQ(Hex(word), "01 02");
    }
}

} // namespace
