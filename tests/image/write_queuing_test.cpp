#include "image_fixture.h"

#include <utility>
#include <vector>

namespace {

class QueuedWrites : public ImageFixture {
  protected:
    void SetUp() override {
        ImageFixture::SetUp();
        info.writeMode = 2;
        info.protocolVariant = 1;
        info.variantCode = 77;
    }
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
        core = std::make_unique<VantorCore9>();
        core->SetComInfo(&info);
        info.maxUnitsPerRequest = c.unitsPerRequest;
        EXPECT_EQ(Write(3, "200", c.values, c.count), int(c.queued.size()));
        ExpectQueue(core->writeQueue, c.queued);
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
        core->writeQueue.clear();
        info.protocolVariant = c.protocolVariant;
        info.maxUnitsPerRequest = c.unitsPerRequest;
        EXPECT_EQ(Write(3, c.address, Counting(2 * c.count), c.count), int(c.requests.size()));
        std::vector<std::pair<int, int>> queued;
        int valueBytes = 0;
        for (const PlcVar &record : core->writeQueue) {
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
    ExpectQueue(core->writeQueue,
                {{8, 1, "01"}, {9, 1, "00"}, {10, 1, "02"}, {11, 1, "00"}, {12, 1, "00"}});
}

// A position past the PLC's address space would go out at a wrapped wire
// address; a huge count must not queue billions of requests either.
TEST_F(QueuedWrites, WritesStopAtTheEndOfTheAddressSpace) {
    for (int multiStation : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "multiStation " << multiStation);
        info.multiStation = multiStation;
        core->writeQueue.clear();
        info.maxUnitsPerRequest = 4;
        EXPECT_EQ(Write(3, "131066", Counting(20), 10), 1); // words 65533..65535
        ExpectQueue(core->writeQueue, {{65533, 3, "00 01 02 03 04 05"}});

        core->writeQueue.clear();
        EXPECT_EQ(Write(2, "8192.6", Bytes({1, 1, 1}), 3), 2); // bits 65542, 65543
        EXPECT_EQ(core->writeQueue.constLast().address, 65543);

        core->writeQueue.clear();
        EXPECT_EQ(Write(1, "8190.0", Bytes({1}), INT_MAX), 24);
        EXPECT_EQ(core->writeQueue.constLast().address, 65543);
        EXPECT_EQ(Write(3, "131070", Bytes({1, 2}), INT_MAX), 25);
        EXPECT_EQ(core->writeQueue.constLast().address, 65535);
    }
}

TEST_F(QueuedWrites, RecordsCarryTheHostsTextsAndTheSettings) {
    ASSERT_EQ(core->SetRegisterData("pump", 1, "4.2", 9, Bytes({1}), 1, 5, 1234), 1);
    info.multiStation = 1;
    ASSERT_EQ(core->SetRegisterData("pump", 1, "4.2", 9, Bytes({1}), 1, 5, 1234), 2);

    const PlcVar &single = core->writeQueue.at(0);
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
    EXPECT_EQ(core->writeQueue.at(1).station, 9);
}

TEST_F(QueuedWrites, TheStoreWaitsForTheBuilderUnlessTheLastExchangeFailed) {
    EXPECT_EQ(Hex(Read(3, "0", 1)), "00 00");
    Write(3, "0", Bytes({0x11, 0x22}), 1);
    Write(1, "0.0", Bytes({1}), 1);
    EXPECT_EQ(Hex(Read(3, "0", 1)), "00 00");
    EXPECT_EQ(Hex(Read(1, "0.0", 1)), "00");

    core->lastExchangeFailed = true;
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
    core->lastExchangeFailed = true; // would mirror anything queued
    for (const Refused &c : cases) {
        SCOPED_TRACE(c.what);
        info.maxUnitsPerRequest = c.unitsPerRequest;
        EXPECT_EQ(
            Write(c.area, c.area == 3 || c.area == 4 ? "0" : "0.0", Bytes({1, 1, 1, 1}), c.count),
            0);
    }
    EXPECT_TRUE(core->writeQueue.isEmpty());
    EXPECT_EQ(Hex(Read(0, "0.0", 2)), "00 00");
    EXPECT_EQ(Hex(Read(3, "0", 2)), "00 00 00 00");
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
        EXPECT_TRUE(core->writeQueue.isEmpty());
        EXPECT_EQ(core->image.bitArea0[0], 0x02);
        EXPECT_EQ(core->image.bitArea1[0], 0x02);
        EXPECT_EQ(core->image.bitArea2[0], 0x02);
        EXPECT_EQ(core->image.wordArea[1], 0x0201);
    }
}

} // namespace
