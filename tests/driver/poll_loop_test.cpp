// The whole poll loop driven as a host drives it, against an in-process PLC.
#include "driver/vantor_core9.h"
#include "poll_fixture.h"
#include "support/scripted_slave.h"

namespace {

using vantor::test::Fault;

struct Mode {
    const char *name;
    int protocolVariant;
    int multiStation;
};
void PrintTo(const Mode &m, std::ostream *os) { *os << m.name; }

class PollLoop : public PollFixture, public testing::WithParamInterface<Mode> {
  protected:
    void SetUp() override {
        PollFixture::SetUp();
        core->SetComInfo(&info);
        core->RegisterCallback(&Record, 0);
        info.protocolVariant = GetParam().protocolVariant;
        info.multiStation = GetParam().multiStation;
        info.retryLimit = 2;
        info.writeMode = 2;
        peer.sumVariant = info.protocolVariant != 0;
    }

    // One exchange; the result code, or -1 when there was nothing to send.
    int Exchange() {
        const PendingRequest *request = core->ComCommunication();
        if (!request)
            return -1;
        const QByteArray reply = peer.Answer(request->frame);
        return core->DataCom(reply, reply.size())->resultCode;
    }

    std::vector<int> ExchangeUntilCycleFinished() {
        std::vector<int> codes;
        info.cycleFinished = 0;
        for (int guard = 0; guard < 100 && info.cycleFinished == 0; ++guard)
            codes.push_back(Exchange());
        EXPECT_EQ(info.cycleFinished, 1);
        return codes;
    }

    static VarDesc Desc(int area, const char *text, int count, int station = 1) {
        VarDesc d{};
        d.area = uint8_t(area);
        d.station = uint8_t(station);
        d.addressText = QString::fromLatin1(text);
        d.name = QStringLiteral("v");
        d.count = count;
        return d;
    }

    QByteArray Read(int area, const char *text, int count, int station = 1) {
        QByteArray out;
        EXPECT_EQ(core->GetRegisterData(area, QString::fromLatin1(text), station, out, count), 1);
        return out;
    }

    std::unique_ptr<VantorCore9> core = std::make_unique<VantorCore9>();
    vantor::test::ScriptedSlave peer;
};

TEST_P(PollLoop, ReadCycleFillsTheImageFromEveryArea) {
    peer.SetWord(1, 10, 0x1234);
    peer.SetWord(1, 11, 0xBEEF);
    peer.SetWord(2, 10, 0x0202);
    peer.SetBit(1, 1 + 9, true);      // area 1, bit 9
    peer.SetBit(1, 10065 + 17, true); // area 2, bit 17
    peer.SetBit(1, 10001 + 2, true);  // area 0, bit 2
    QList<VarDesc> vars{Desc(3, "20", 2), Desc(1, "1.0", 4), Desc(2, "2.0", 3), Desc(0, "0.0", 4)};
    if (info.multiStation)
        vars.append(Desc(3, "20", 1, 2));
    core->CompileReadList(vars);

    for (int code : ExchangeUntilCycleFinished()) {
        EXPECT_EQ(code, 1);
    }
    EXPECT_EQ(Read(3, "20", 2).toHex(), QByteArray("3412efbe"));
    EXPECT_EQ(Read(1, "1.0", 4).toHex(), QByteArray("00010000"));
    EXPECT_EQ(Read(2, "2.0", 3).toHex(), QByteArray("000100"));
    EXPECT_EQ(Read(0, "0.0", 4).toHex(), QByteArray("00000100"));
    if (info.multiStation) {
        EXPECT_EQ(Read(3, "20", 1, 2).toHex(), QByteArray("0202"));
    }
}

TEST_P(PollLoop, QueuedWritesReachThePlcAndReadBackTheSame) {
    ASSERT_GT(core->SetRegisterData(QStringLiteral("w"), 3, QStringLiteral("40"), 1,
                                    Hex("34127856"), 2, 3, 30),
              0);
    ASSERT_GT(core->SetRegisterData(QStringLiteral("c"), 1, QStringLiteral("0.5"), 1, Hex("01"), 1,
                                    3, 31),
              0);
    ASSERT_GT(core->SetRegisterData(QStringLiteral("d"), 2, QStringLiteral("0.1"), 1, Hex("01"), 1,
                                    3, 32),
              0);
    core->CompileReadList({Desc(3, "40", 2), Desc(1, "0.0", 8), Desc(2, "0.0", 8)});
    ExchangeUntilCycleFinished();
    EXPECT_EQ(core->AddListWriteVar(Var(3, 99, 1, 1, 1), 1), 1) << "the write queue was empty";

    EXPECT_EQ(peer.Word(1, 20), 0x1234);
    EXPECT_EQ(peer.Word(1, 21), 0x5678);
    EXPECT_TRUE(peer.Bit(1, 1 + 5));
    EXPECT_TRUE(peer.Bit(1, 65 + 1));
    EXPECT_EQ(Read(3, "40", 2).toHex(), QByteArray("34127856"));
    EXPECT_EQ(Read(1, "0.4", 3).toHex(), QByteArray("000100"));
    EXPECT_EQ(Read(2, "0.0", 3).toHex(), QByteArray("000100"));
}

TEST_P(PollLoop, SpoiledRepliesAreRetriedAndNeverStored) {
    info.writeMode = 0; // into the local store only
    core->SetRegisterData(QStringLiteral("w"), 3, QStringLiteral("20"), 1, Hex("7777"), 1, 0, 0);
    info.writeMode = 2;
    peer.SetWord(1, 10, 0x0101);
    core->CompileReadList({Desc(3, "20", 1)});
    peer.faults = {Fault::Corrupt, Fault::OtherStation};
    EXPECT_EQ(Exchange(), 0);
    EXPECT_EQ(Exchange(), 0);
    EXPECT_EQ(Read(3, "20", 1).toHex(), QByteArray("7777"));
    EXPECT_EQ(Exchange(), 1);
    EXPECT_EQ(Read(3, "20", 1).toHex(), QByteArray("0101"));
    EXPECT_EQ(info.retryCount, 2) << "a success does not reset the count";
}

TEST_P(PollLoop, OneShotReadIsReportedWhenItFinishesOrFails) {
    peer.SetWord(1, 50, 0x4242);
    PlcVar once = Var(3, 0, 3);
    once.addressText = QStringLiteral("100");
    once.requestKind = 5;
    once.hostId = 900;
    info.maxUnitsPerRequest = 2; // two chunks, one report
    EXPECT_EQ(core->AddListOnceReadVar(once, 0), 2);
    EXPECT_EQ(Exchange(), 1);
    EXPECT_TRUE(Calls().empty());
    EXPECT_EQ(Exchange(), 1);
    EXPECT_EQ(Calls(), (std::vector<CallbackCall>{{77, 5, 900, 1}}));
    EXPECT_EQ(Read(3, "100", 1).toHex(), QByteArray("4242"));

    Calls().clear();
    once.addressText = QStringLiteral("200");
    once.count = 3;
    EXPECT_EQ(core->AddListOnceReadVar(once, 0), 2);
    peer.faults = {Fault::Drop, Fault::Truncate, Fault::Exception};
    EXPECT_EQ(Exchange(), 0);
    EXPECT_EQ(Exchange(), 0);
    EXPECT_EQ(Exchange(), 76) << "an exception reply is shorter than the data expected";
    EXPECT_EQ(Calls(), (std::vector<CallbackCall>{{77, 5, 900, 2}}));
    EXPECT_EQ(Exchange(), -1) << "the station's other chunk is purged";
}

INSTANTIATE_TEST_SUITE_P(Modes, PollLoop,
                         testing::Values(Mode{"crc_single", 0, 0}, Mode{"crc_multi", 0, 1},
                                         Mode{"sum_single", 1, 0}, Mode{"sum_multi", 1, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
