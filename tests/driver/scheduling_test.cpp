#include "driver/vantor_core9.h"
#include "poll_fixture.h"

namespace {

// One-shot reads carry this host id, so that a served request tells which
// list it came from.
constexpr int kOnceId = 222;

class Scheduling : public PollFixture {
  protected:
    static int SourceOf(const PendingRequest &request) {
        if (request.var.direction == 1)
            return kSourceWrites;
        return request.var.hostId == kOnceId ? kSourceOnce : kSourceCyclic;
    }
    static PlcVar OnceRead(int address) {
        PlcVar var = Var(3, address, 1);
        var.hostId = kOnceId;
        return var;
    }

    // One poll answered with an accepted reply; returns the source served, or
    // -1 when the poll had nothing to send.
    int PollAndAnswer() {
        const PendingRequest *request = Serve();
        if (!request)
            return -1;
        const int source = SourceOf(*request);
        EXPECT_EQ(DataCom(GoodReply(*request)), 1);
        return source;
    }
};

// An idle poll finishes the cycle and resets the caps: five writes may go
// out again before the next cyclic block, whatever was sent before it.
TEST_F(Scheduling, NothingToSendFinishesTheCycle) {
    for (int i = 0; i < 3; ++i)
        Queue(kSourceWrites, Var(3, i, 1, 1, 1));
    for (int poll = 0; poll < 3; ++poll)
        EXPECT_EQ(PollAndAnswer(), kSourceWrites);
    EXPECT_EQ(Serve(), nullptr);
    EXPECT_EQ(info.cycleFinished, 1);

    for (int i = 0; i < 6; ++i)
        Queue(kSourceWrites, Var(3, i, 1, 1, 1));
    Queue(kSourceCyclic, Var(3, 10, 1));
    std::vector<int> sources;
    for (int poll = 0; poll < 7; ++poll)
        sources.push_back(PollAndAnswer());
    EXPECT_EQ(sources, (std::vector<int>{1, 1, 1, 1, 1, 0, 1}));
}

TEST_F(Scheduling, RequestInFlightIsHandedOutAgainUnchanged) {
    Queue(kSourceWrites, Var(3, 0, 1, 1, 1));
    Queue(kSourceCyclic, Var(3, 10, 2));
    const PendingRequest *first = Serve();
    ASSERT_NE(first, nullptr);
    const QByteArray frame = first->frame;
    EXPECT_EQ(Serve(), first);
    EXPECT_EQ(first->frame, frame);
    EXPECT_EQ(SourceOf(*first), kSourceWrites);
    EXPECT_EQ(DataCom(GoodReply(*first)), 1);
    EXPECT_EQ(SourceOf(*Serve()), kSourceCyclic) << "one request was in flight, not two";
}

// Writes and one-shot reads alike go out five in a row at most; the idle
// poll after them ends the cycle, and the rest may follow.
class Burst : public Scheduling, public testing::WithParamInterface<int> {};

TEST_P(Burst, IsCappedAtFive) {
    const int source = GetParam();
    for (int i = 0; i < 7; ++i)
        Queue(source, source == kSourceWrites ? Var(3, i, 1, 1, 1) : OnceRead(i));
    std::vector<int> sources;
    for (int poll = 0; poll < 8; ++poll)
        sources.push_back(PollAndAnswer());
    const int s = source;
    EXPECT_EQ(sources, (std::vector<int>{s, s, s, s, s, -1, s, s}));
    EXPECT_TRUE(List(source).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Queues, Burst, testing::Values(kSourceWrites, kSourceOnce),
                         [](const testing::TestParamInfo<int> &info) {
                             return info.param == kSourceWrites ? "Writes" : "OnceReads";
                         });

TEST_F(Scheduling, AllListsBusyGiveFiveWritesFiveOnceReadsOneBlock) {
    for (int i = 0; i < 12; ++i) {
        Queue(kSourceWrites, Var(3, i, 1, 1, 1));
        Queue(kSourceOnce, OnceRead(100 + i));
    }
    Queue(kSourceCyclic, Var(3, 200, 1));
    std::vector<int> sources;
    for (int poll = 0; poll < 13; ++poll)
        sources.push_back(PollAndAnswer());
    EXPECT_EQ(sources, (std::vector<int>{1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 0, 1, 1}));
}

TEST_F(Scheduling, VariantIsReadFromTheSettingsAtEachBuild) {
    Queue(kSourceCyclic, Var(3, 100, 10));
    const PendingRequest *crc = Serve();
    ASSERT_NE(crc, nullptr);
    EXPECT_EQ(crc->frame.toHex(), QByteArray("010475a5000a7a22"));
    EXPECT_EQ(DataCom(WordReply(1, std::vector<uint16_t>(10, 0))), 1);

    info.protocolVariant = 1;
    const PendingRequest *sum = Serve();
    ASSERT_NE(sum, nullptr);
    EXPECT_EQ(sum->frameLength, 22);
    EXPECT_EQ(uint8_t(sum->frame.at(0)), 0x16);
}

TEST_F(Scheduling, UnbuildableWriteIsDroppedSoLaterWritesGoOut) {
    // Area 0 is read-only: the CRC variant has no frame for such a write.
    Queue(kSourceWrites, {Var(0, 0, 1, 1, 1), Var(3, 5, 1, 1, 1)});
    EXPECT_EQ(Serve(), nullptr);
    ASSERT_EQ(List(kSourceWrites).size(), 1);
    const PendingRequest *next = Serve();
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->var.address, 5);
}

// The poll that built nothing still counts against the cap: with the
// unbuildable write first, the sixth write waits for a cyclic block.
TEST_F(Scheduling, UnbuildableWriteCountsAgainstTheCap) {
    Queue(kSourceWrites, Var(0, 0, 1, 1, 1));
    for (int i = 0; i < 5; ++i)
        Queue(kSourceWrites, Var(3, i, 1, 1, 1));
    Queue(kSourceCyclic, Var(3, 10, 1));
    std::vector<int> sources;
    for (int poll = 0; poll < 7; ++poll)
        sources.push_back(PollAndAnswer());
    EXPECT_EQ(sources, (std::vector<int>{-1, 1, 1, 1, 1, 0, 1}));
}

TEST_F(Scheduling, UnbuildableBlockMovesOnSoCyclicReadingGoesOn) {
    Queue(kSourceCyclic, {Var(7, 0, 1), Var(3, 10, 1)});
    EXPECT_EQ(Serve(), nullptr);
    const QList<PlcVar> cyclic = List(kSourceCyclic);
    ASSERT_EQ(cyclic.size(), 2);
    EXPECT_EQ(cyclic.at(0).area, 3);
    EXPECT_EQ(cyclic.at(1).area, 7);
    EXPECT_NE(Serve(), nullptr);
}

TEST_F(Scheduling, WithoutSettingsNothingIsSent) {
    auto bare = std::make_unique<VantorCore9>();
    bare->AddListReadVar(Var(3, 10, 1));
    EXPECT_EQ(bare->ComCommunication(), nullptr);
    EXPECT_EQ(bare->DataCom(QByteArray(), 0)->resultCode, 1);
    const QByteArray reply = WordReply(1, {0xFFFF});
    EXPECT_EQ(bare->DataCom(reply, reply.size())->resultCode, 1);
    ComInfo later{};
    bare->SetComInfo(&later);
    QByteArray out;
    ASSERT_EQ(bare->GetRegisterData(3, QStringLiteral("20"), 1, out, 1), 1);
    EXPECT_EQ(out.toHex(), QByteArray("0000")) << "nothing was decoded";
}

// A served request starts its count of replies afresh; a poll that builds
// nothing leaves the counters of the last one alone.
TEST_F(Scheduling, ServedRequestRestartsTheReplyCounters) {
    info.repliesNeeded = 7;
    info.repliesReceived = 3;
    Queue(kSourceWrites, Var(0, 0, 1, 1, 1)); // no CRC frame for area 0
    EXPECT_EQ(Serve(), nullptr);
    EXPECT_EQ(info.repliesNeeded, 7);
    EXPECT_EQ(info.repliesReceived, 3);
    Queue(kSourceWrites, Var(3, 5, 1, 1, 1));
    EXPECT_NE(Serve(), nullptr);
    EXPECT_EQ(info.repliesNeeded, 1);
    EXPECT_EQ(info.repliesReceived, 0);
}

// A served write is mirrored into the image in both variants, whether or not
// the last exchange failed and whether or not a frame was built.
TEST_F(Scheduling, EveryServedWriteIsMirrored) {
    struct Case {
        int32_t protocolVariant;
        bool lastExchangeFailed;
        int area;
        bool framed;
    };
    const Case cases[] = {
        {0, false, 3, true}, {0, true, 3, true},  {1, false, 3, true},
        {1, true, 3, true},  {0, true, 0, false}, // area 0 has no CRC frame
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "variant " << c.protocolVariant << " failed "
                                        << c.lastExchangeFailed << " area " << c.area);
        Restart();
        info.protocolVariant = c.protocolVariant;
        if (c.lastExchangeFailed) {
            Queue(kSourceCyclic, Var(3, 100, 1));
            ASSERT_NE(Serve(), nullptr);
            ASSERT_EQ(DataCom(QByteArray()), 41); // given up, and the exchange failed
        }
        PlcVar write = Var(c.area, 10, 2, 1, 1);
        const QByteArray value = c.area == 3 ? Hex("34127856") : Hex("0101");
        write.value = value;
        Queue(kSourceWrites, write);
        EXPECT_EQ(Serve() != nullptr, c.framed);
        const QString address = c.area == 3 ? QStringLiteral("20") : QStringLiteral("1.2");
        QByteArray out;
        rooms->store.GetRegisterData(false, c.area, address, 1, out, 2);
        EXPECT_EQ(out, value);
    }
}

} // namespace
