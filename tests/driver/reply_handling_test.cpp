#include "poll_fixture.h"

#include <cctype>
#include <string>

namespace {

enum class Reply {
    None,
    Good,
    Short,
    Long,
    BadCrc,
    OtherStation,
    OtherFunction,
    Exception,
    BadByteCount,
    BadEcho,
    LongerThanBuffer
};

struct CodeCase {
    const char *what;
    bool matchedVariant;
    int requestKind;
    int direction; // 0 read of 2 words at word 10, 1 single-register write, 2 neither
    Reply reply;
    int expected;
};
void PrintTo(const CodeCase &c, std::ostream *os) { *os << c.what; }

// A test name from a case's description.
std::string NameOf(const char *what) {
    std::string name;
    for (const char *p = what; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

class ResultCodes : public PollFixture, public testing::WithParamInterface<CodeCase> {
  protected:
    // Returns the reply frame and the length handed over with it.
    std::pair<QByteArray, int> Make(const CodeCase &c) {
        const QByteArray readReply = WordReply(1, {0x1234, 0xABCD});
        const QByteArray writeEcho = Hex("01069c5b1234");
        const QByteArray good = c.direction == 1 ? WithCrc(writeEcho) : readReply;
        switch (c.reply) {
        case Reply::None:
            return {QByteArray(), 0};
        case Reply::Good:
            return {good, good.size()};
        case Reply::Short:
            return {good.left(good.size() - 1), good.size() - 1};
        case Reply::Long:
            return {good + '\0', good.size() + 1};
        case Reply::BadCrc: {
            QByteArray bad = good;
            bad[bad.size() - 1] = char(bad.at(bad.size() - 1) ^ 0x01);
            return {bad, bad.size()};
        }
        case Reply::OtherStation: {
            const QByteArray r = WordReply(2, {0x1234, 0xABCD});
            return {r, r.size()};
        }
        case Reply::OtherFunction: {
            const QByteArray r = WordReply(1, {0x1234, 0xABCD}, 3);
            return {r, r.size()};
        }
        case Reply::Exception: {
            const QByteArray r = WithCrc(Hex("018402"));
            return {r, r.size()};
        }
        case Reply::BadByteCount: {
            QByteArray r = readReply.left(readReply.size() - 2);
            r[2] = 6;
            r = WithCrc(r);
            return {r, r.size()};
        }
        case Reply::BadEcho: {
            const QByteArray r = WithCrc(Hex("01069c5b1235"));
            return {r, r.size()};
        }
        case Reply::LongerThanBuffer:
            return {good, good.size() + 4};
        }
        return {};
    }
};

TEST_P(ResultCodes, GiveUpReportsTheOutcomeCode) {
    const CodeCase c = GetParam();
    info.variantCode = 5;
    PlcVar var = Var(3, 10, c.direction == 1 ? 1 : 2, 1, c.direction);
    var.requestKind = c.requestKind;
    var.variantCode = c.matchedVariant ? 5 : 6;
    var.aux1 = -1;
    // A write goes out as 01 06 9C 5B 12 34, a read as 01 04 75 4B 00 02.
    Queue(c.direction == 1 ? kSourceWrites : kSourceCyclic, var);
    ASSERT_NE(Serve(), nullptr);

    const auto [bytes, length] = Make(c);
    const int32_t code = DataCom(bytes, length);
    EXPECT_EQ(code, c.expected);
    const bool kindShifts = c.requestKind >= 0 && c.requestKind <= vantor::kLargestKindShift;
    if (!vantor::IsSuccessResult(code)) {
        EXPECT_EQ(vantor::SplitResultCode(code).requestKind, kindShifts ? c.requestKind : 0);
    }
    EXPECT_EQ(LastResult().address, 10) << "retry limit 0: every outcome ends the request";
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, ResultCodes,
    testing::Values(
        CodeCase{"good read", true, 0, 0, Reply::Good, 1},
        CodeCase{"good write echo", true, 4, 1, Reply::Good, 1},
        CodeCase{"no reply, kind 3", true, 3, 1, Reply::None, 44},
        CodeCase{"no reply, other variant, kind 3", false, 3, 1, Reply::None, 144},
        CodeCase{"short, kind 0", true, 0, 0, Reply::Short, 71},
        CodeCase{"short, kind 11", true, 11, 0, Reply::Short, 82},
        CodeCase{"short, kind 12 shifts nothing", true, 12, 0, Reply::Short, 71},
        CodeCase{"short, kind -1 shifts nothing", true, -1, 0, Reply::Short, 71},
        CodeCase{"long", true, 1, 0, Reply::Long, 72},
        CodeCase{"long, other variant", false, 1, 0, Reply::Long, 172},
        CodeCase{"bad CRC, kind 2", true, 2, 0, Reply::BadCrc, 13},
        CodeCase{"bad CRC, other variant, kind 2", false, 2, 0, Reply::BadCrc, 113},
        CodeCase{"direction 2 never succeeds", true, 0, 2, Reply::Good, 11},
        CodeCase{"reply from another station", true, 0, 0, Reply::OtherStation, 11},
        CodeCase{"another station, other variant", false, 0, 0, Reply::OtherStation, 111},
        CodeCase{"another function code", true, 5, 0, Reply::OtherFunction, 16},
        CodeCase{"exception reply has another length", true, 0, 0, Reply::Exception, 71},
        CodeCase{"byte count disagrees with the request", true, 0, 0, Reply::BadByteCount, 11},
        CodeCase{"write echo of another value", true, 0, 1, Reply::BadEcho, 11},
        CodeCase{"length past the bytes received", true, 0, 0, Reply::LongerThanBuffer, 71},
        CodeCase{"other variant, aux1 -1: decoded", false, 0, 0, Reply::Good, 1}),
    [](const auto &info) { return NameOf(info.param.what); });

// The public split of a result code takes apart what the driver reports, at
// the edges of every base's range included.
TEST(SplitResultCode, GivesReasonAndRequestKind) {
    struct Case {
        int32_t code, reason, requestKind;
    };
    const Case cases[] = {
        {1, vantor::kResultAccepted, 0},
        {100, vantor::kResultAcceptedOther, 0},
        {0, vantor::kResultRetrying, 0},
        {11, vantor::kFailedCheck, 0},
        {22, vantor::kFailedCheck, 11},
        {44, vantor::kFailedNoReply, 3},
        {71, vantor::kFailedLength, 0},
        {82, vantor::kFailedLength, 11},
        {113, vantor::kFailedOtherCheck, 2},
        {144, vantor::kFailedOtherNoReply, 3},
        {182, vantor::kFailedOtherLength, 11},
        {10, -1, 0},
        {23, -1, 0},
        {183, -1, 0},
        {-5, -1, 0},
        {99, -1, 0},
    };
    for (const Case &c : cases) {
        const vantor::ResultParts parts = vantor::SplitResultCode(c.code);
        EXPECT_EQ(parts.reason, c.reason) << "code " << c.code;
        EXPECT_EQ(parts.requestKind, c.requestKind) << "code " << c.code;
    }
}

// A record that calls itself a write (direction 1) but went out as a read
// frame is accepted for a good read reply and nothing is decoded; its reply is
// not held against a write echo it could never be.
TEST_F(PollFixture, ReadFrameOfAWriteRecordIsAcceptedUndecoded) {
    Queue(kSourceOnce, Var(3, 10, 2, 1, 1));
    const PendingRequest *request = Serve();
    ASSERT_NE(request, nullptr);
    ASSERT_EQ(uint8_t(request->frame.at(1)), 0x04) << "a read frame went out";
    EXPECT_EQ(DataCom(WordReply(1, {0x1234, 0xABCD})), 1);
    EXPECT_EQ(Word(10), 0);
    EXPECT_EQ(Word(11), 0);
}

TEST_F(PollFixture, OtherVariantWithoutAux1MinusOneIsAcceptedUndecoded) {
    info.variantCode = 5;
    PlcVar var = Var(3, 10, 2);
    var.variantCode = 6;
    var.aux1 = 0;
    Queue(kSourceCyclic, var);
    ASSERT_NE(Serve(), nullptr);
    EXPECT_EQ(DataCom(WordReply(1, {0x1234, 0xABCD})), 100);
    EXPECT_EQ(Word(10), 0);
    EXPECT_EQ(info.cycleFinished, 0) << "replies of the other variant do not count";
}

TEST_F(PollFixture, AcceptedReadIsDecodedAndCyclicHeadMovesToTheEnd) {
    Queue(kSourceCyclic, {Var(3, 10, 2), Var(3, 40, 1)});
    ASSERT_NE(Serve(), nullptr);
    EXPECT_EQ(DataCom(WordReply(1, {0x1234, 0xABCD})), 1);
    EXPECT_EQ(Word(10), 0x1234);
    EXPECT_EQ(Word(11), 0xABCD);
    const QList<PlcVar> cyclic = List(kSourceCyclic);
    ASSERT_EQ(cyclic.size(), 2);
    EXPECT_EQ(cyclic.at(0).address, 40);
    EXPECT_EQ(cyclic.at(1).address, 10);
    EXPECT_EQ(LastResult().address, 10) << "the result is a copy of the finished head";
}

TEST_F(PollFixture, RejectedReplyStoresNothing) {
    SetWord(10, 7);
    info.retryLimit = 5;
    Queue(kSourceCyclic, Var(3, 10, 2));
    ASSERT_NE(Serve(), nullptr);
    for (const QByteArray &bad :
         {WordReply(2, {1, 2}), WordReply(1, {1, 2}, 3), WordReply(1, {1, 2}).left(8)}) {
        EXPECT_EQ(DataCom(bad), 0);
        EXPECT_EQ(Word(10), 7);
    }
}

TEST_F(PollFixture, DecoderSeesOnlyTheCountedBytes) {
    // The host's buffer holds more than the L bytes that count: what lies
    // behind them is neither checked nor stored.
    Queue(kSourceCyclic, Var(3, 10, 1));
    ASSERT_NE(Serve(), nullptr);
    QByteArray reply = WordReply(1, {0x1234});
    const int counted = reply.size();
    reply.append(Hex("abcd0000"));
    SetWord(11, 9);
    EXPECT_EQ(DataCom(reply, counted), 1);
    EXPECT_EQ(Word(10), 0x1234);
    EXPECT_EQ(Word(11), 9);
}

TEST_F(PollFixture, NoRequestInFlightChangesNothing) {
    Queue(kSourceCyclic, Var(3, 10, 2));
    LastResult().address = 33;
    LastResult().resultCode = 55;
    info.retryCount = 1;
    EXPECT_EQ(DataCom(WordReply(1, {1}), 7), 1);
    EXPECT_EQ(LastResult().address, 33);
    EXPECT_EQ(info.retryCount, 1);
    EXPECT_EQ(List(kSourceCyclic).size(), 1);
}

TEST_F(PollFixture, BroadcastExpectsNoReply) {
    Queue(kSourceWrites, Var(3, 0, 1, 0, 1));
    const PendingRequest *request = Serve();
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->replyLength, 0);
    EXPECT_EQ(DataCom(QByteArray(), 0), 1);
    EXPECT_TRUE(List(kSourceWrites).isEmpty());
}

TEST_F(PollFixture, RetriesUpToTheLimitThenGivesUp) {
    info.retryLimit = 2;
    Queue(kSourceCyclic, Var(3, 10, 2));
    const PendingRequest *first = Serve();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(DataCom(QByteArray()), 0);
    EXPECT_EQ(Serve(), first) << "the same record is sent again";
    EXPECT_EQ(DataCom(QByteArray()), 0);
    EXPECT_EQ(info.retryCount, 2);
    EXPECT_EQ(DataCom(QByteArray()), 41);
    EXPECT_EQ(info.retryCount, 0);
    EXPECT_EQ(DataCom(QByteArray()), 1) << "nothing is in flight after the give-up";
    EXPECT_TRUE(LastExchangeFailed());
}

TEST_F(PollFixture, SuccessDoesNotResetRetryCount) {
    info.retryLimit = 2;
    Queue(kSourceCyclic, {Var(3, 10, 2), Var(3, 20, 2)});
    ASSERT_NE(Serve(), nullptr);
    EXPECT_EQ(DataCom(QByteArray()), 0);
    EXPECT_EQ(DataCom(WordReply(1, {1, 2})), 1);
    EXPECT_EQ(info.retryCount, 1);
    EXPECT_FALSE(LastExchangeFailed());
    ASSERT_EQ(Serve()->var.address, 20);
    EXPECT_EQ(DataCom(QByteArray()), 0);
    EXPECT_EQ(DataCom(QByteArray()), 41) << "earlier failures count against this request";
}

TEST_F(PollFixture, RetryKeepsThePreviousResultMembers) {
    info.retryLimit = 1;
    Queue(kSourceCyclic, {Var(3, 10, 2), Var(3, 20, 2)});
    ASSERT_NE(Serve(), nullptr);
    EXPECT_EQ(DataCom(WordReply(1, {1, 2})), 1);
    ASSERT_NE(Serve(), nullptr);
    EXPECT_EQ(DataCom(QByteArray()), 0);
    EXPECT_EQ(LastResult().address, 10);
}

// With three blocks the fourth reply finishes a cycle, and the count starts
// again from there.
TEST_F(PollFixture, CycleFinishesAfterOneReplyMoreThanBlocks) {
    Queue(kSourceCyclic, {Var(3, 10, 1), Var(3, 20, 1), Var(3, 30, 1)});
    for (int round = 0; round < 2; ++round) {
        info.cycleFinished = 0;
        for (int reply = 1; reply <= 4; ++reply) {
            EXPECT_EQ(info.cycleFinished, 0) << "before reply " << reply;
            ASSERT_NE(Serve(), nullptr);
            EXPECT_EQ(DataCom(WordReply(1, {1})), 1);
        }
        EXPECT_EQ(info.cycleFinished, 1) << "round " << round;
    }
}

TEST_F(PollFixture, FailedReplyRestartsTheCycleCount) {
    info.retryLimit = 3;
    Queue(kSourceCyclic, Var(3, 10, 1));
    ASSERT_NE(Serve(), nullptr);
    EXPECT_EQ(DataCom(WordReply(1, {1})), 1);
    info.cycleFinished = 1;
    ASSERT_NE(Serve(), nullptr);
    EXPECT_EQ(DataCom(QByteArray()), 0);
    EXPECT_EQ(info.cycleFinished, 0);
    // One block: the second success after the failure finishes the cycle,
    // not the first, as it would had the count kept its earlier reply.
    EXPECT_EQ(DataCom(WordReply(1, {1})), 1);
    EXPECT_EQ(info.cycleFinished, 0);
    ASSERT_NE(Serve(), nullptr);
    EXPECT_EQ(DataCom(WordReply(1, {1})), 1);
    EXPECT_EQ(info.cycleFinished, 1);
}

TEST_F(PollFixture, OneCallbackPerPairAfterTheLastChunk) {
    PlcVar a = Var(3, 10, 1), b = Var(3, 11, 1), other = Var(3, 12, 1);
    a.requestKind = b.requestKind = 4;
    a.hostId = b.hostId = 9;
    other.requestKind = 4;
    other.hostId = 10;
    Queue(kSourceOnce, {a, b, other});
    for (int address : {10, 11, 12}) {
        ASSERT_EQ(Serve()->var.address, address);
        EXPECT_EQ(DataCom(WordReply(1, {1})), 1);
    }
    EXPECT_EQ(Calls(), (std::vector<CallbackCall>{{77, 4, 9, 1}, {77, 4, 10, 1}}));
    EXPECT_TRUE(List(kSourceOnce).isEmpty());
}

TEST_F(PollFixture, NoCallbackForTheOtherVariant) {
    info.variantCode = 1;
    Queue(kSourceOnce, Var(3, 10, 1));
    ASSERT_NE(Serve(), nullptr);
    EXPECT_EQ(DataCom(WordReply(1, {1})), 100);
    EXPECT_TRUE(Calls().empty());
    EXPECT_TRUE(List(kSourceOnce).isEmpty());
}

struct PurgeCase {
    const char *what;
    int multiStation;
    std::vector<int> onceStationsLeft;
    std::vector<int> writeStationsLeft;
};
void PrintTo(const PurgeCase &c, std::ostream *os) { *os << c.what; }

class GiveUpPurge : public PollFixture, public testing::WithParamInterface<PurgeCase> {};

// The one-shot read of station 5 is in flight when the other requests are
// queued beside it.
TEST_P(GiveUpPurge, DropsTheQueuedRequestsOfTheStationThatFailed) {
    const PurgeCase c = GetParam();
    info.multiStation = c.multiStation;
    Queue(kSourceOnce, {Var(3, 1, 1, 5), Var(3, 2, 1, 3), Var(3, 3, 1, 5), Var(3, 4, 1, 4)});
    ASSERT_EQ(Serve()->var.station, 5);
    Queue(kSourceWrites, {Var(3, 5, 1, 3, 1), Var(3, 6, 1, 5, 1)});
    Queue(kSourceCyclic, {Var(3, 7, 1, 5), Var(3, 8, 1, 3)});
    EXPECT_EQ(DataCom(QByteArray()), 41);
    EXPECT_EQ(Stations(List(kSourceOnce)), c.onceStationsLeft);
    EXPECT_EQ(Stations(List(kSourceWrites)), c.writeStationsLeft);
    EXPECT_EQ(Stations(List(kSourceCyclic)), (std::vector<int>{5, 3}));
    EXPECT_EQ(LastResult().station, 5);
}

INSTANTIATE_TEST_SUITE_P(Modes, GiveUpPurge,
                         testing::Values(PurgeCase{"multi-station", 1, {3, 4}, {3}},
                                         PurgeCase{"single-station", 0, {}, {}}),
                         [](const auto &info) { return NameOf(info.param.what); });

TEST_F(PollFixture, GiveUpPurgesTheFailedRequestsStationNotTheNewHeads) {
    // The cyclic list is recompiled while its block for station 5 is in
    // flight: its head becomes a block of station 3.
    info.multiStation = 1;
    Queue(kSourceCyclic, Var(3, 1, 1, 5));
    ASSERT_EQ(Serve()->var.station, 5);
    VarDesc desc{};
    desc.area = 3;
    desc.station = 3;
    desc.addressText = QStringLiteral("16");
    desc.count = 1;
    rooms->lists.CompileReadList(&info, {desc});
    Queue(kSourceWrites, {Var(3, 5, 1, 3, 1), Var(3, 6, 1, 5, 1)});
    EXPECT_EQ(DataCom(QByteArray()), 41);
    EXPECT_EQ(Stations(List(kSourceWrites)), (std::vector<int>{3}));
}

// The host empties the cyclic list while one of its blocks is in flight: the
// result record still tells that block's outcome. A repeat of the previous
// request's members would make a host that counts the successes of its
// writes by hostId count one write twice.
TEST_F(PollFixture, BlockOfAnEmptiedCyclicListIsReportedAsItself) {
    struct Case {
        const char *what;
        bool answered;
        int result;
    };
    for (const Case &c : {Case{"accepted", true, 1}, Case{"given up", false, 41}}) {
        Restart();
        PlcVar write = Var(3, 0, 1, 1, 1);
        write.requestKind = 4;
        write.hostId = 42;
        Queue(kSourceWrites, write);
        const PendingRequest *request = Serve();
        ASSERT_NE(request, nullptr);
        ASSERT_EQ(DataCom(GoodReply(*request)), 1);
        ASSERT_EQ(LastResult().hostId, 42);

        Queue(kSourceCyclic, Var(3, 10, 1));
        ASSERT_NE(Serve(), nullptr);
        rooms->lists.CompileReadList(&info, {});
        EXPECT_EQ(DataCom(c.answered ? WordReply(1, {7}) : QByteArray()), c.result) << c.what;
        EXPECT_EQ(LastResult().direction, 0) << c.what;
        EXPECT_EQ(LastResult().requestKind, 0) << c.what;
        EXPECT_EQ(LastResult().hostId, -1) << c.what;
        EXPECT_EQ(LastResult().address, 10) << c.what;
        EXPECT_EQ(Word(10), c.answered ? 7 : 0) << c.what;
    }
}

TEST_F(PollFixture, GiveUpOfAChunkedReadIsReportedOnce) {
    for (int multiStation : {0, 1}) {
        Restart();
        Calls().clear();
        info.multiStation = multiStation;
        PlcVar chunk = Var(3, 10, 4, 5);
        chunk.requestKind = 2;
        chunk.hostId = 8;
        PlcVar next = chunk;
        next.address = 14;
        PlcVar otherStation = chunk;
        otherStation.station = 6;
        Queue(kSourceOnce, {chunk, next});
        ASSERT_NE(Serve(), nullptr);
        EXPECT_EQ(DataCom(QByteArray()), 43);
        EXPECT_EQ(Calls(), (std::vector<CallbackCall>{{77, 2, 8, 2}})) << multiStation;
        EXPECT_TRUE(List(kSourceOnce).isEmpty());

        // A read of the same pair at a station that keeps answering stays
        // queued, so the host hears of the pair when that one finishes.
        Restart();
        Calls().clear();
        Queue(kSourceOnce, {chunk, otherStation});
        ASSERT_NE(Serve(), nullptr);
        EXPECT_EQ(DataCom(QByteArray()), 43);
        EXPECT_EQ(Calls().size(), multiStation ? 0u : 1u) << multiStation;
    }
}

} // namespace
