#include "poll_fixture.h"

namespace {

class Scheduling : public PollFixture {
  protected:
    // One poll answered with an accepted reply; returns the source served, or
    // -1 when the poll had nothing to send.
    int PollAndAnswer() {
        const PendingRequest *request = core->ComCommunication();
        if (!request)
            return -1;
        const int source = core->currentSource;
        const QByteArray reply =
            request->var.direction == 1
                ? WithCrc(request->frame.left(6))
                : WordReply(request->var.station, std::vector<uint16_t>(request->var.count, 0));
        EXPECT_EQ(DataCom(reply), 1);
        return source;
    }
};

TEST_F(Scheduling, NothingToSendFinishesTheCycle) {
    core->currentSource = 2;
    core->writeBurst = 3;
    EXPECT_EQ(core->ComCommunication(), nullptr);
    EXPECT_EQ(info.cycleFinished, 1);
    EXPECT_EQ(core->currentSource, 2);
    EXPECT_EQ(core->writeBurst, 0);
}

TEST_F(Scheduling, RequestInFlightIsHandedOutAgainUnchanged) {
    core->writeQueue = {Var(3, 0, 1, 1, 1)};
    core->cyclicList = {Var(3, 10, 2)};
    const PendingRequest *first = core->ComCommunication();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(core->writeBurst, 1);
    EXPECT_EQ(core->ComCommunication(), first);
    EXPECT_EQ(core->writeBurst, 1);
    EXPECT_EQ(core->currentSource, 1);
    EXPECT_EQ(core->pendingList.size(), 1);
}

TEST_F(Scheduling, WriteBurstIsCappedAtFive) {
    for (int i = 0; i < 7; ++i)
        core->writeQueue.append(Var(3, i, 1, 1, 1));
    std::vector<int> sources;
    for (int poll = 0; poll < 8; ++poll)
        sources.push_back(PollAndAnswer());
    EXPECT_EQ(sources, (std::vector<int>{1, 1, 1, 1, 1, -1, 1, 1}));
    EXPECT_TRUE(core->writeQueue.isEmpty());
}

TEST_F(Scheduling, AllListsBusyGiveFiveWritesFiveOnceReadsOneBlock) {
    for (int i = 0; i < 12; ++i) {
        core->writeQueue.append(Var(3, i, 1, 1, 1));
        core->onceQueue.append(Var(3, 100 + i, 1));
    }
    core->cyclicList = {Var(3, 200, 1)};
    std::vector<int> sources;
    for (int poll = 0; poll < 13; ++poll)
        sources.push_back(PollAndAnswer());
    EXPECT_EQ(sources, (std::vector<int>{1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 0, 1, 1}));
}

TEST_F(Scheduling, VariantIsReadFromTheSettingsAtEachBuild) {
    core->cyclicList = {Var(3, 100, 10)};
    const PendingRequest *crc = core->ComCommunication();
    ASSERT_NE(crc, nullptr);
    EXPECT_EQ(crc->frame.toHex(), QByteArray("010475a5000a7a22"));
    EXPECT_EQ(DataCom(WordReply(1, std::vector<uint16_t>(10, 0))), 1);

    info.protocolVariant = 1;
    const PendingRequest *sum = core->ComCommunication();
    ASSERT_NE(sum, nullptr);
    EXPECT_EQ(sum->frameLength, 22);
    EXPECT_EQ(uint8_t(sum->frame.at(0)), 0x16);
}

// Heads that no frame can carry: a read-only area, a range that runs on past
// the last Modbus address, a sum frame longer than its length byte counts.
struct Unbuildable {
    const char *what;
    int protocolVariant;
    PlcVar var;
};

PlcVar WithValueBytes(PlcVar var, int size) {
    var.value = QByteArray(size, '\x01');
    return var;
}

TEST_F(Scheduling, UnbuildableWriteIsDroppedSoLaterWritesGoOut) {
    const Unbuildable cases[] = {
        {"area 0 write", 0, Var(0, 0, 1, 1, 1)},
        {"registers 65535 and 0", 0, WithValueBytes(Var(3, 25518, 2, 1, 1), 4)},
        {"256-byte sum frame", 1, WithValueBytes(Var(3, 0, 117, 1, 1), 234)},
    };
    for (const Unbuildable &c : cases) {
        SCOPED_TRACE(c.what);
        info.protocolVariant = c.protocolVariant;
        core->writeBurst = 0;
        core->writeQueue = {c.var, Var(3, 5, 1, 1, 1)};
        EXPECT_EQ(core->ComCommunication(), nullptr);
        EXPECT_EQ(core->writeBurst, 1) << "the poll still counts against the cap";
        ASSERT_EQ(core->writeQueue.size(), 1);
        const PendingRequest *next = core->ComCommunication();
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(next->var.address, 5);
        core->pendingList.clear();
    }
}

TEST_F(Scheduling, UnbuildableBlockMovesOnSoCyclicReadingGoesOn) {
    const Unbuildable cases[] = {
        {"unknown area", 0, Var(7, 0, 1)},
        {"input registers 65527 to 0", 0, Var(3, 35510, 21)},
    };
    for (const Unbuildable &c : cases) {
        SCOPED_TRACE(c.what);
        core->cyclicList = {c.var, Var(3, 10, 1)};
        EXPECT_EQ(core->ComCommunication(), nullptr);
        ASSERT_EQ(core->cyclicList.size(), 2);
        EXPECT_EQ(core->cyclicList.at(0).address, 10);
        EXPECT_EQ(core->cyclicList.at(1).address, c.var.address);
        EXPECT_NE(core->ComCommunication(), nullptr);
        core->pendingList.clear();
    }
}

TEST_F(Scheduling, WithoutSettingsNothingIsSent) {
    VantorCore9 *bare = new VantorCore9;
    bare->cyclicList = {Var(3, 10, 1)};
    EXPECT_EQ(bare->ComCommunication(), nullptr);
    EXPECT_EQ(bare->DataCom(QByteArray(), 0)->resultCode, 1);
    delete bare;
}

} // namespace
