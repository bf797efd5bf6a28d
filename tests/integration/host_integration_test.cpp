// The driver library, loaded and driven by the reference host's own parts
// (library loader, serial line, poll session), against libmodbus's RTU slave
// engine over a pseudo-terminal pair.
#include "support/modbus_pty_slave.h"
#include "support/modbus_tcp_slave.h"

#include "config/typed_view.h"
#include "cyclic_run.h"
#include "engine/poll_session.h"
#include "line/driver_api.h"
#include "line/make_link.h"
#include "line/serial_line.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QThread>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>

namespace vantor::test {
namespace {

using poll::Options;
using poll::PollSession;
using poll::Variable;

Variable Var(const QString &spec) {
    Variable var;
    QString error;
    EXPECT_TRUE(poll::ParseVariableOption(spec, &var, &error)) << error.toStdString();
    return var;
}

// A host on the slave's line with a fresh copy of the driver library.
class TestHost {
  public:
    TestHost(const QString &device, QList<Variable> vars, bool multiStation = false,
             bool sumVariant = false, const std::function<void(Options &)> &tweak = nullptr) {
        options.link.device = device;
        options.link.baud = 115200;
        options.link.replyTimeout = std::chrono::milliseconds(100);
        options.link.silence = std::chrono::microseconds(0);
        options.multiStation = multiStation;
        options.sumVariant = sumVariant;
        options.maxUnits = 8;
        for (Variable &var : vars)
            if (!var.stationGiven)
                var.station = options.station;
        options.variables = vars;
        if (tweak)
            tweak(options);
        QString error;
        line = poll::MakeLink(options.link);
        loaded = library.Load(QStringLiteral(VANTOR_LIBRARY_PATH), &error) &&
                 line->Open(options.link, &error);
        EXPECT_TRUE(loaded) << error.toStdString();
        session = std::make_unique<PollSession>(library.Api(), *line, options.variables,
                                                SessionSettingsOf(options));
        EXPECT_TRUE(session->Setup(&error)) << error.toStdString();
    }

    const Variable &Named(const QString &name) const {
        for (const Variable &var : options.variables)
            if (var.name == name)
                return var;
        throw std::out_of_range("no such variable");
    }

    // Polls until `cycles` more cycles have ended.
    void PollCycles(int cycles) {
        if (!polling)
            session->StartCyclicPolling();
        polling = true;
        int ended = 0;
        for (int steps = 0; ended < cycles && steps < 10000; ++steps) {
            const poll::StepResult step = session->Step();
            ASSERT_FALSE(step.lineLost);
            ended += step.cycleEnded;
        }
        ASSERT_EQ(ended, cycles);
    }

    double Value(const QString &name, int index = 0) {
        const Variable &var = Named(name);
        return poll::DecodeValues(var, session->CurrentRaw(var)).value(index).number;
    }

    bool Write(const QString &name, const QString &text, QString *failure = nullptr) {
        const Variable &var = Named(name);
        QByteArray raw;
        QString problem;
        EXPECT_TRUE(poll::EncodeValues(var, text, &raw, &problem)) << problem.toStdString();
        const bool done = session->WriteOnce(var, raw, &problem);
        if (failure)
            *failure = problem;
        return done;
    }

    bool Read(const QString &name, double *value) {
        const Variable &var = Named(name);
        QByteArray raw;
        QString failure;
        if (!session->ReadOnce(var, &raw, &failure))
            return false;
        *value = poll::DecodeValues(var, raw).value(0).number;
        return true;
    }

    Options options;
    poll::DriverLibrary library;
    std::unique_ptr<poll::Link> line;
    std::unique_ptr<PollSession> session;
    bool loaded = false;
    bool polling = false;
};

int FunctionOf(const QByteArray &frame) { return static_cast<uint8_t>(frame.at(1)); }
int AddressOf(const QByteArray &frame) {
    return static_cast<uint8_t>(frame.at(2)) << 8 | static_cast<uint8_t>(frame.at(3));
}

// ---- every area and function code, CRC variant, single station ----

struct ReadCase {
    const char *spec;
    int function;
    int modbusAddress; // of the first unit read
    enum Table { Coils, Inputs, InputRegisters } table;
};

class CyclicReads : public ::testing::TestWithParam<ReadCase> {};

TEST_P(CyclicReads, ValuesFromTheSlaveTablesReachTheImage) {
    const ReadCase &c = GetParam();
    ModbusPtySlave slave({1}, false);
    const Variable var = Var(QString::fromLatin1(c.spec));
    const int first = c.modbusAddress;
    switch (c.table) {
    case ReadCase::Coils:
        slave.SetCoil(1, first, true);
        slave.SetCoil(1, first + 2, true);
        break;
    case ReadCase::Inputs:
        slave.SetInput(1, first, true);
        slave.SetInput(1, first + 2, true);
        break;
    case ReadCase::InputRegisters:
        slave.SetInputRegister(1, first, 0x1234);
        slave.SetInputRegister(1, first + 2, 0xBEEF);
        break;
    }
    TestHost host(slave.DevicePath(), {var});
    host.PollCycles(2);

    const QByteArray raw = host.session->CurrentRaw(host.Named(var.name));
    if (c.table == ReadCase::InputRegisters)
        EXPECT_EQ(raw.toHex(), QByteArray("34120000efbe0000"));
    else
        EXPECT_EQ(raw.toHex(), QByteArray("01000100"));
    const std::vector<QByteArray> requests = slave.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(FunctionOf(requests.front()), c.function);
    // Bit blocks start on a byte boundary below the variable's first bit.
    const int firstUnit = host.Named(var.name).FirstUnit();
    const int blockStart = c.table == ReadCase::InputRegisters ? firstUnit : firstUnit / 8 * 8;
    EXPECT_EQ(AddressOf(requests.front()), c.modbusAddress - (firstUnit - blockStart));
}

INSTANTIATE_TEST_SUITE_P(EveryArea, CyclicReads,
                         ::testing::Values(ReadCase{"name=in,area=0,address=2.3,count=4", 0x02,
                                                    kInputBase + 19, ReadCase::Inputs},
                                           ReadCase{"name=coil,area=1,address=1.0,count=4", 0x01,
                                                    1 + 8, ReadCase::Coils},
                                           ReadCase{"name=flag,area=2,address=0.5,count=4", 0x02,
                                                    kInputBase + 64 + 5, ReadCase::Inputs},
                                           ReadCase{"name=reg,area=3,address=20,count=4", 0x04,
                                                    kInputRegisterBase + 10,
                                                    ReadCase::InputRegisters}));

struct WriteCase {
    const char *spec;
    const char *value;
    int function;
    int modbusAddress;
};

class OneShotWrites : public ::testing::TestWithParam<WriteCase> {};

TEST_P(OneShotWrites, AcknowledgedWritesAreInTheSlaveMapping) {
    const WriteCase &c = GetParam();
    ModbusPtySlave slave({1}, false);
    TestHost host(slave.DevicePath(), {Var(QString::fromLatin1(c.spec))});
    const Variable &var = host.options.variables.front();
    ASSERT_TRUE(host.Write(var.name, QString::fromLatin1(c.value)));

    const std::vector<QByteArray> requests = slave.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(FunctionOf(requests.front()), c.function);
    EXPECT_EQ(AddressOf(requests.front()), c.modbusAddress);
    if (var.IsBitArea()) {
        EXPECT_TRUE(slave.Coil(1, c.modbusAddress));
        EXPECT_FALSE(slave.Coil(1, c.modbusAddress + 1));
    } else {
        QByteArray raw;
        QString error;
        ASSERT_TRUE(poll::EncodeValues(var, QString::fromLatin1(c.value), &raw, &error));
        for (int w = 0; w < var.Units(); ++w) {
            const int expected =
                static_cast<uint8_t>(raw[2 * w]) | static_cast<uint8_t>(raw[2 * w + 1]) << 8;
            EXPECT_EQ(slave.HoldingRegister(1, c.modbusAddress + w), expected) << "word " << w;
        }
    }
    // The driver mirrors a sent write into its own image.
    EXPECT_EQ(host.session->CurrentRaw(var).toHex(), [&] {
        QByteArray raw;
        QString error;
        poll::EncodeValues(var, QString::fromLatin1(c.value), &raw, &error);
        return raw.toHex();
    }());
}

INSTANTIATE_TEST_SUITE_P(
    EveryWritableArea, OneShotWrites,
    ::testing::Values(
        WriteCase{"name=coil,area=1,address=2.1", "1", 0x05, 1 + 17},
        WriteCase{"name=flag,area=2,address=0.3", "on", 0x05, 65 + 3},
        WriteCase{"name=reg,area=3,address=10,type=int16", "-2", 0x06, kHoldingBase + 5},
        WriteCase{"name=pair,area=3,address=40,type=float32", "1.5", 0x10, kHoldingBase + 20},
        WriteCase{"name=many,area=3,address=0,count=3,type=uint32", "1,70000,0xDEADBEEF", 0x10,
                  kHoldingBase}));

TEST(RoundTrip, CoilWrittenThenReadBackThroughTheSameTable) {
    ModbusPtySlave slave({1}, false);
    TestHost host(slave.DevicePath(), {Var("name=coil,area=1,address=4.7")});
    ASSERT_TRUE(host.Write("coil", "1"));
    slave.SetCoil(1, 1 + 39, false); // the PLC changes it behind the host's back
    double value = -1;
    ASSERT_TRUE(host.Read("coil", &value));
    EXPECT_EQ(value, 0);
    slave.SetCoil(1, 1 + 39, true);
    ASSERT_TRUE(host.Read("coil", &value));
    EXPECT_EQ(value, 1);
}

TEST(RoundTrip, LargeWriteIsSplitIntoBlocksOfMaxUnits) {
    ModbusPtySlave slave({1}, false);
    TestHost host(slave.DevicePath(), {Var("name=block,area=3,address=100,count=20")});
    QStringList values;
    for (int i = 0; i < 20; ++i)
        values << QString::number(1000 + i);
    ASSERT_TRUE(host.Write("block", values.join(QLatin1Char(','))));
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(slave.HoldingRegister(1, kHoldingBase + 50 + i), 1000 + i);
    // max-units 8: 8 + 8 + 4 words.
    EXPECT_EQ(slave.Requests().size(), 3u);
}

// ---- station modes and the sum variant ----

TEST(StationModes, MultiStationKeepsEachStationsValuesApart) {
    ModbusPtySlave slave({1, 2}, false);
    slave.SetInputRegister(1, kInputRegisterBase + 3, 111);
    slave.SetInputRegister(2, kInputRegisterBase + 3, 222);
    TestHost host(
        slave.DevicePath(),
        {Var("name=a,station=1,area=3,address=6"), Var("name=b,station=2,area=3,address=6")}, true);
    host.PollCycles(1);
    EXPECT_EQ(host.Value("a"), 111);
    EXPECT_EQ(host.Value("b"), 222);
    ASSERT_TRUE(host.Write("b", "7"));
    EXPECT_EQ(slave.HoldingRegister(2, kHoldingBase + 3), 7);
    EXPECT_EQ(slave.HoldingRegister(1, kHoldingBase + 3), 0);
}

TEST(StationModes, SingleStationSendsEverythingToTheDefaultStation) {
    ModbusPtySlave slave({1, 2}, false);
    slave.SetInputRegister(1, kInputRegisterBase, 5);
    TestHost host(slave.DevicePath(), {Var("name=a,area=3,address=0")});
    host.PollCycles(1);
    EXPECT_EQ(host.Value("a"), 5);
    for (const QByteArray &request : slave.Requests())
        EXPECT_EQ(request.at(0), 1);
}

// ---- the line's time, and whose it is ----

// Station 1's block of four words is read for a and b, one word and three;
// station 2's of one word for c. Each read's wire time goes to its station,
// and among its variables by the words each takes; a write's to its variable.
// The write goes before the cycles, alone on the line.
TEST(BusLoad, EachExchangesWireTimeGoesToItsStationAndVariables) {
    ModbusPtySlave slave({1, 2}, false);
    TestHost host(slave.DevicePath(),
                  {Var("name=a,station=1,area=3,address=0"),
                   Var("name=b,station=1,area=3,address=2,count=3"),
                   Var("name=c,station=2,area=3,address=0")},
                  true);
    ASSERT_TRUE(host.Write("a", "9"));
    host.PollCycles(3);
    const auto seconds = [&host](int request, int reply) {
        return std::chrono::duration<double>(
                   poll::ExchangeWireTime(host.line->Settings(),
                                          poll::WireSilence(host.line->Settings()), request, reply))
            .count();
    };
    const double fourWords = seconds(8, 5 + 2 * 4);
    const double oneWord = seconds(8, 5 + 2);
    const double write = seconds(8, 8);
    const poll::Snapshot s = host.session->TakeSnapshot();
    constexpr double kNs = 1e-9; // shares are cut to whole nanoseconds
    EXPECT_NEAR(s.stations[1].busLoad.wireSeconds, 3 * fourWords + write, kNs);
    EXPECT_NEAR(s.stations[2].busLoad.wireSeconds, 3 * oneWord, kNs);
    EXPECT_NEAR(s.stats.busLoad.wireSeconds, 3 * fourWords + 3 * oneWord + write, kNs);
    EXPECT_NEAR(s.values[0].busLoad.wireSeconds, 3 * fourWords / 4 + write, 4 * kNs);
    EXPECT_NEAR(s.values[1].busLoad.wireSeconds, 3 * 3 * fourWords / 4, 4 * kNs);
    EXPECT_NEAR(s.values[2].busLoad.wireSeconds, 3 * oneWord, kNs);
    for (const poll::ValueSnapshot &value : s.values)
        EXPECT_GT(value.busLoad.shares[0], 0) << value.var->name.toStdString();

    // One cycle's least wire time, block by block, as the reads went out.
    ASSERT_EQ(s.cycleBlocks.size(), 2);
    EXPECT_EQ(s.cycleBlocks[0].read, QStringLiteral("04:30017-30020"));
    EXPECT_EQ(s.cycleBlocks[0].variables, QStringList({"a", "b"}));
    EXPECT_NEAR(std::chrono::duration<double>(s.cycleBlocks[0].wire).count(), fourWords, kNs);
    EXPECT_EQ(s.cycleBlocks[1].station, 2);
    EXPECT_EQ(s.cycleBlocks[1].replyBytes, 7);
}

TEST(SumVariant, ReadsAndWritesEveryAreaThroughTheSumFrames) {
    ModbusPtySlave slave({1}, true);
    slave.SetInput(1, kInputBase + 8, true);
    slave.SetCoil(1, 1 + 16, true);
    slave.SetInput(1, kInputBase + 64 + 1, true);
    slave.SetInputRegister(1, kInputRegisterBase + 2, 0xCAFE);
    TestHost host(slave.DevicePath(),
                  {Var("name=in,area=0,address=1.0"), Var("name=coil,area=1,address=2.0"),
                   Var("name=flag,area=2,address=0.1"), Var("name=reg,area=3,address=4"),
                   Var("name=pair,area=3,address=20,count=2")},
                  false, true);
    host.PollCycles(1);
    EXPECT_EQ(host.Value("in"), 1);
    EXPECT_EQ(host.Value("coil"), 1);
    EXPECT_EQ(host.Value("flag"), 1);
    EXPECT_EQ(host.Value("reg"), 0xCAFE);
    for (const QByteArray &request : slave.Requests())
        EXPECT_EQ(static_cast<uint8_t>(request.at(0)), 22) << "read frames are 22 bytes";

    ASSERT_TRUE(host.Write("coil", "0"));
    EXPECT_FALSE(slave.Coil(1, 1 + 16));
    ASSERT_TRUE(host.Write("pair", "0x1111,0x2222"));
    EXPECT_EQ(slave.HoldingRegister(1, kHoldingBase + 10), 0x1111);
    EXPECT_EQ(slave.HoldingRegister(1, kHoldingBase + 11), 0x2222);
}

TEST(SumVariant, MultiStation) {
    ModbusPtySlave slave({3, 4}, true);
    slave.SetInputRegister(3, kInputRegisterBase, 33);
    slave.SetInputRegister(4, kInputRegisterBase, 44);
    TestHost host(
        slave.DevicePath(),
        {Var("name=a,station=3,area=3,address=0"), Var("name=b,station=4,area=3,address=0")}, true,
        true);
    host.PollCycles(1);
    EXPECT_EQ(host.Value("a"), 33);
    EXPECT_EQ(host.Value("b"), 44);
}

// ---- fault injection ----

void ExpectStatsAddUp(const poll::Snapshot &s) {
    EXPECT_EQ(s.stats.requests, s.stats.goodReplies + s.stats.retries + s.stats.giveUps);
    uint64_t requests = 0;
    for (const poll::StationHealth &h : s.stations) {
        requests += h.requests;
        EXPECT_EQ(h.requests, h.goodReplies + h.retries + h.giveUps);
        EXPECT_EQ(h.retries + h.giveUps, h.timeouts + h.crcErrors + h.lengthErrors +
                                             h.exceptionReplies + h.rejected + h.unusable);
    }
    EXPECT_EQ(requests, s.stats.requests);
}

TEST(Faults, RejectedRepliesNeverReachTheImage) {
    ModbusPtySlave slave({1}, false);
    slave.SetInputRegister(1, kInputRegisterBase, 100);
    TestHost host(slave.DevicePath(), {Var("name=a,area=3,address=0")});
    host.PollCycles(1);
    ASSERT_EQ(host.Value("a"), 100);

    // The PLC's value changes, but every reply carrying it is damaged until
    // the request is given up (retry limit 2: three tries).
    slave.SetInputRegister(1, kInputRegisterBase, 200);
    slave.ScriptFaults({Fault::Corrupt, Fault::Truncate, Fault::Corrupt});
    host.PollCycles(1);
    EXPECT_EQ(host.Value("a"), 100);
    poll::Snapshot s = host.session->TakeSnapshot();
    const poll::StationHealth &h = s.stations[1];
    EXPECT_EQ(h.crcErrors, 2u);
    EXPECT_EQ(h.lengthErrors, 1u);
    EXPECT_EQ(h.retries, 2u);
    EXPECT_EQ(h.giveUps, 1u);
    // One give-up does not make a station offline; the poll plan demotes it
    // only after several in a row without an answer.
    EXPECT_EQ(h.state, poll::StationState::Retrying);
    ExpectStatsAddUp(s);

    host.PollCycles(1);
    EXPECT_EQ(host.Value("a"), 200);
    EXPECT_EQ(host.session->TakeSnapshot().stations[1].state, poll::StationState::Online);
}

TEST(Faults, DroppedAndExceptionRepliesAreRetriedThenSucceed) {
    ModbusPtySlave slave({1}, false);
    slave.SetInputRegister(1, kInputRegisterBase + 1, 77);
    TestHost host(slave.DevicePath(), {Var("name=a,area=3,address=2")});
    slave.ScriptFaults({Fault::Drop, Fault::Exception});
    host.PollCycles(1);
    EXPECT_EQ(host.Value("a"), 77);
    const poll::Snapshot s = host.session->TakeSnapshot();
    const poll::StationHealth &h = s.stations[1];
    EXPECT_EQ(h.timeouts, 1u);
    EXPECT_EQ(h.exceptionReplies, 1u);
    EXPECT_EQ(h.exceptionsByCode.value(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS), 1u);
    EXPECT_EQ(h.retries, 2u);
    EXPECT_EQ(h.giveUps, 0u);
    EXPECT_EQ(h.goodReplies, 1u);
    ExpectStatsAddUp(s);
}

const poll::ValueSnapshot &ValueOf(const poll::Snapshot &s, const QString &name) {
    for (const poll::ValueSnapshot &value : s.values)
        if (value.var->name == name)
            return value;
    throw std::out_of_range("no such variable");
}

// libmodbus's slave answers a read past its registers with exception 02.
// That reply ends the exchange at once: with a response time of a minute
// the cycles still run, and no time-out is counted. A line that waited for
// the time-out is stopped after the patience and fails here.
TEST(Faults, ExceptionReplyEndsTheExchangeAtOnce) {
    ModbusPtySlave slave({1}, false);
    slave.EndInputRegistersAt(1, kInputRegisterBase + 50);
    TestHost host(slave.DevicePath(),
                  {Var("name=a,area=3,address=0"), Var("name=b,area=3,address=200")});
    host.options.link.replyTimeout = std::chrono::minutes(1);
    QString error;
    ASSERT_TRUE(host.line->Open(host.options.link, &error)) << error.toStdString();
    const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    host.line->stopRequested = [patience] { return std::chrono::steady_clock::now() > patience; };
    host.PollCycles(2);
    const poll::Snapshot s = host.session->TakeSnapshot();
    const poll::StationHealth &h = s.stations[1];
    EXPECT_EQ(h.timeouts, 0u);
    EXPECT_GT(h.exceptionsByCode.value(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS), 0u);
    EXPECT_GT(ValueOf(s, "b").exceptionsByCode.value(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS), 0u);
    EXPECT_TRUE(ValueOf(s, "a").exceptionsByCode.isEmpty());
    ExpectStatsAddUp(s);
}

TEST(Faults, WriteWhoseAcknowledgementIsLostIsSentAgainAndLands) {
    ModbusPtySlave slave({1}, false);
    TestHost host(slave.DevicePath(), {Var("name=a,area=3,address=8")});
    slave.ScriptFaults({Fault::Drop});
    ASSERT_TRUE(host.Write("a", "4321"));
    EXPECT_EQ(slave.HoldingRegister(1, kHoldingBase + 4), 4321);
    EXPECT_EQ(slave.Requests().size(), 2u);
    ExpectStatsAddUp(host.session->TakeSnapshot());
}

TEST(Faults, WriteGivenUpIsReportedAsFailed) {
    ModbusPtySlave slave({1}, false);
    TestHost host(slave.DevicePath(), {Var("name=a,area=3,address=8")});
    slave.ScriptFaults({Fault::Exception, Fault::Exception, Fault::Exception});
    QString failure;
    EXPECT_FALSE(host.Write("a", "1", &failure));
    EXPECT_TRUE(failure.contains(QLatin1String("exception 2"))) << failure.toStdString();
    EXPECT_EQ(host.session->TakeSnapshot().stations[1].giveUps, 1u);
}

TEST(Faults, EachRequestGetsItsOwnRetries) {
    ModbusPtySlave slave({1}, false);
    TestHost host(slave.DevicePath(), {Var("name=a,area=3,address=8")});
    // Two failures, then success. The driver would count them against the
    // next request until a give-up; the host starts each request afresh.
    slave.ScriptFaults({Fault::Drop, Fault::Corrupt});
    ASSERT_TRUE(host.Write("a", "1"));
    // The first write's lost reply may still come, and the second's echo
    // would look like it: the second write waits for a sync, whose first
    // two tries fail in its place.
    slave.ScriptFaults({Fault::Drop, Fault::Drop});
    QString failure;
    EXPECT_TRUE(host.Write("a", "2", &failure)) << failure.toStdString();
    EXPECT_EQ(slave.HoldingRegister(1, kHoldingBase + 4), 2);
    EXPECT_EQ(slave.Requests().size(), 7u);
}

TEST(Faults, GiveUpInMultiStationModeLeavesOtherStationsPolling) {
    ModbusPtySlave slave({1}, false); // station 2 never answers
    slave.SetInputRegister(1, kInputRegisterBase, 9);
    TestHost host(
        slave.DevicePath(),
        {Var("name=a,station=1,area=3,address=0"), Var("name=b,station=2,area=3,address=0")}, true);
    host.PollCycles(2);
    const poll::Snapshot s = host.session->TakeSnapshot();
    EXPECT_EQ(host.Value("a"), 9);
    EXPECT_EQ(s.stations[1].state, poll::StationState::Online);
    EXPECT_EQ(s.stations[2].state, poll::StationState::Retrying);
    EXPECT_EQ(s.stations[2].giveUps, 2u);
    EXPECT_EQ(s.stations[2].timeouts, 6u);
    ExpectStatsAddUp(s);
}

// ---- the poll plan against libmodbus's slave ----

// One try with a short time-out, so that failing blocks cost little time.
void FastGiveUps(Options &o) {
    o.retryLimit = 0;
    o.link.replyTimeout = std::chrono::milliseconds(20);
}

TEST(PollPlan, HoleAnsweredWithExceptionTwoIsSplitOutUntilTheBadVariableStandsAlone) {
    ModbusPtySlave slave({1}, false);
    // Words 0-1, 3 and 7 make one block of 8 words; the slave has none from word 6 on.
    slave.EndInputRegistersAt(1, kInputRegisterBase + 6);
    slave.SetInputRegister(1, kInputRegisterBase, 11);
    slave.SetInputRegister(1, kInputRegisterBase + 3, 33);
    TestHost host(slave.DevicePath(),
                  {Var("name=w0,area=3,address=0,count=2"), Var("name=w3,area=3,address=6"),
                   Var("name=w7,area=3,address=14")},
                  false, false, FastGiveUps);
    // Two cycles of exception 02, then one for each halving.
    host.PollCycles(4);
    poll::Snapshot s = host.session->TakeSnapshot();
    EXPECT_EQ(host.Value("w0"), 11);
    EXPECT_EQ(host.Value("w3"), 33);
    EXPECT_EQ(ValueOf(s, "w0").status, poll::ValueStatus::Good);
    EXPECT_EQ(ValueOf(s, "w3").status, poll::ValueStatus::Good);
    EXPECT_EQ(ValueOf(s, "w7").status, poll::ValueStatus::BadAddress);
    EXPECT_EQ(ValueOf(s, "w7").exceptionCode, 2);

    // From now on every cycle is two good blocks and nothing else.
    slave.SetInputRegister(1, kInputRegisterBase + 3, 34);
    const uint64_t giveUps = s.stats.giveUps;
    const std::size_t requests = slave.Requests().size();
    host.PollCycles(3);
    s = host.session->TakeSnapshot();
    EXPECT_EQ(s.stats.giveUps, giveUps);
    EXPECT_EQ(slave.Requests().size(), requests + 6);
    EXPECT_EQ(host.Value("w3"), 34);
}

TEST(PollPlan, WithoutSplittingTheHoleKeepsFailingTheWholeBlock) {
    ModbusPtySlave slave({1}, false);
    slave.EndInputRegistersAt(1, kInputRegisterBase + 6);
    TestHost host(slave.DevicePath(),
                  {Var("name=w0,area=3,address=0"), Var("name=w7,area=3,address=14")}, false, false,
                  [](Options &o) {
                      FastGiveUps(o);
                      o.split = false;
                  });
    host.PollCycles(4);
    const poll::Snapshot s = host.session->TakeSnapshot();
    EXPECT_EQ(s.stats.giveUps, 4u);
    EXPECT_EQ(ValueOf(s, "w0").status, poll::ValueStatus::None);
}

TEST(PollPlan, DeadStationIsDemotedProbedAndBroughtBackByItsFirstAnswer) {
    ModbusPtySlave slave({1, 2}, false);
    slave.SetSilent(2, true);
    slave.SetInputRegister(2, kInputRegisterBase, 42);
    TestHost host(
        slave.DevicePath(),
        {Var("name=a,station=1,area=3,address=0"), Var("name=b,station=2,area=3,address=0")}, true,
        false, [](Options &o) {
            o.retryLimit = 0;
            o.link.replyTimeout = std::chrono::milliseconds(20);
            o.probeFirstMs = 1;
            o.probeMaxMs = 2;
        });
    host.PollCycles(3);
    poll::Snapshot s = host.session->TakeSnapshot();
    EXPECT_EQ(s.stations[2].state, poll::StationState::Offline);
    EXPECT_TRUE(s.stations[2].nextProbeIn.has_value());
    EXPECT_EQ(ValueOf(s, "b").status, poll::ValueStatus::Offline);

    // A write to it fails at once, with nothing sent.
    const std::size_t requests = slave.Requests().size();
    QString failure;
    EXPECT_FALSE(host.Write("b", "7", &failure));
    EXPECT_EQ(failure, QStringLiteral("station offline"));
    EXPECT_EQ(slave.Requests().size(), requests);

    // Station 1 keeps its cycle; station 2 hears only single probes.
    host.PollCycles(20);
    s = host.session->TakeSnapshot();
    EXPECT_EQ(s.stations[2].retries, 0u);
    EXPECT_GT(s.stations[2].giveUps, 3u);

    slave.SetSilent(2, false);
    for (int i = 0;
         i < 200 && ValueOf(host.session->TakeSnapshot(), "b").status != poll::ValueStatus::Good;
         ++i)
        host.PollCycles(1);
    s = host.session->TakeSnapshot();
    EXPECT_EQ(s.stations[2].state, poll::StationState::Online);
    EXPECT_EQ(ValueOf(s, "b").status, poll::ValueStatus::Good);
    EXPECT_EQ(host.Value("b"), 42);
}

// Once a station has given up on a block for want of an answer, its other
// blocks wait for the next cycle, keeping their values, status and age; a
// station that answers with exceptions is alive and gets all of them.
struct FailingStation {
    const char *name;
    bool silent;          // else every read gets exception 02
    std::size_t requests; // to station 2 in the cycle it fails
};

void PrintTo(const FailingStation &c, std::ostream *os) { *os << c.name; }

class StationFailing : public ::testing::TestWithParam<FailingStation> {};

std::size_t RequestsTo(ModbusPtySlave &slave, int station) {
    std::size_t count = 0;
    for (const QByteArray &request : slave.Requests())
        count += static_cast<uint8_t>(request.at(0)) == station;
    return count;
}

TEST_P(StationFailing, SkipsItsOtherBlocksOnlyWhenItDoesNotAnswer) {
    const FailingStation &c = GetParam();
    ModbusPtySlave slave({1, 2}, false);
    const QStringList names{QStringLiteral("b0"), QStringLiteral("b1"), QStringLiteral("b2")};
    QList<Variable> vars{Var("name=a,station=1,area=3,address=0")};
    for (int i = 0; i < 3; ++i) {
        slave.SetInputRegister(2, kInputRegisterBase + 100 * i, uint16_t(10 + i));
        vars << Var(QStringLiteral("name=b%1,station=2,area=3,address=%2").arg(i).arg(200 * i));
    }
    TestHost host(slave.DevicePath(), vars, true, false, FastGiveUps);
    host.PollCycles(1);
    const poll::Snapshot before = host.session->TakeSnapshot();
    if (c.silent)
        slave.SetSilent(2, true);
    else
        slave.EndInputRegistersAt(2, kInputRegisterBase);
    const std::size_t requests = RequestsTo(slave, 2);
    QStringList skipped;
    host.session->TraceTo([&](const poll::TraceEvent &e) {
        if (e.note.startsWith(QLatin1String("skipped 02 04 ")))
            skipped << e.note;
    });

    host.PollCycles(1);
    const poll::Snapshot s = host.session->TakeSnapshot();
    EXPECT_EQ(skipped.size(), 3 - static_cast<int>(c.requests)) << skipped.join('\n').toStdString();
    EXPECT_EQ(RequestsTo(slave, 2) - requests, c.requests);
    EXPECT_EQ(s.stations[2].giveUps - before.stations[2].giveUps, c.requests);
    EXPECT_EQ(s.stations[1].goodReplies - before.stations[1].goodReplies, 1u);
    for (int i = 0; i < 3; ++i) {
        const poll::ValueSnapshot &value = ValueOf(s, names[i]);
        EXPECT_EQ(host.Value(names[i]), 10 + i);
        EXPECT_EQ(value.status, poll::ValueStatus::Good);
        ASSERT_TRUE(value.readAt.has_value());
        EXPECT_EQ(*value.readAt, *ValueOf(before, names[i]).readAt) << "read again";
    }
    ExpectStatsAddUp(s);

    // The next cycle tries the station again.
    host.PollCycles(1);
    EXPECT_EQ(RequestsTo(slave, 2) - requests, 2 * c.requests);
}

INSTANTIATE_TEST_SUITE_P(Faults, StationFailing,
                         ::testing::Values(FailingStation{"silent", true, 1},
                                           FailingStation{"answering_with_exceptions", false, 3}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(PollPlan, WritePurgedByAnotherRequestsGiveUpIsQueuedAgainAndLands) {
    ModbusPtySlave slave({1}, false);
    TestHost host(slave.DevicePath(),
                  {Var("name=a,area=3,address=0"), Var("name=w,area=3,address=16")});
    host.PollCycles(1);
    // The block in flight gives up, which purges the write queued behind it.
    slave.ScriptFaults({Fault::Drop, Fault::Drop, Fault::Drop});
    poll::RequestOutcome outcome;
    bool answered = false;
    host.session->SubmitWrite(host.Named(QStringLiteral("w")), QByteArray("\x05\x00", 2),
                              [&](const poll::RequestOutcome &o) {
                                  outcome = o;
                                  answered = true;
                              });
    for (int i = 0; i < 100 && !answered; ++i)
        host.session->Step();
    ASSERT_TRUE(answered);
    EXPECT_TRUE(outcome.ok) << outcome.failure.toStdString();
    EXPECT_EQ(slave.HoldingRegister(1, kHoldingBase + 8), 5);
    const poll::StationHealth h = host.session->TakeSnapshot().stations[1];
    EXPECT_EQ(h.writesQueued, 1u);
    EXPECT_EQ(h.writesRequeued, 1u);
    EXPECT_EQ(h.writesAcknowledged, 1u);
    EXPECT_EQ(h.writesFailed, 0u);
}

// ---- what a step says it touched ----

// The names of the variables, in the order of the list.
std::string NamesOf(const TestHost &host, const std::vector<int> &indices) {
    QStringList names;
    for (int i : indices)
        names << host.options.variables[i].name;
    return names.join(QLatin1Char(' ')).toStdString();
}

// A read touches the variables its block covers, and no others: a gateway
// looks at nothing else after it.
TEST(Touched, AReadTouchesTheVariablesOfItsBlock) {
    ModbusPtySlave slave({1}, false);
    TestHost host(slave.DevicePath(),
                  {Var("name=a,area=3,address=0"), Var("name=b,area=3,address=4"),
                   Var("name=c,area=3,address=40"), Var("name=d,area=1,address=0.0")});
    host.session->StartCyclicPolling();
    const std::set<std::string> blocks = {"a b", "c", "d"};
    std::set<std::string> seen;
    for (int i = 0; i < 6; ++i) {
        const poll::StepResult step = host.session->Step();
        ASSERT_TRUE(step.exchanged);
        EXPECT_EQ(blocks.count(NamesOf(host, step.touched)), 1u) << NamesOf(host, step.touched);
        seen.insert(NamesOf(host, step.touched));
    }
    EXPECT_EQ(seen, blocks);
}

// Going offline and coming back change the status of every variable of the
// station, not only of those the failing request was for.
TEST(Touched, AStationGoingOfflineOrComingBackTouchesAllItsVariables) {
    ModbusPtySlave slave({1, 2}, false);
    slave.SetSilent(2, true);
    TestHost host(slave.DevicePath(),
                  {Var("name=a,station=1,area=3,address=0"),
                   Var("name=b,station=2,area=3,address=0"),
                   Var("name=b2,station=2,area=3,address=40")},
                  true, false, [](Options &o) {
                      FastGiveUps(o);
                      o.probeFirstMs = 1;
                      o.probeMaxMs = 2;
                  });
    host.session->StartCyclicPolling();
    const auto stepUntil = [&](poll::ValueStatus status) {
        for (int i = 0; i < 200; ++i) {
            const poll::StepResult step = host.session->Step();
            if (host.session->ValueOf(host.Named("b")).status == status)
                return NamesOf(host, step.touched);
        }
        ADD_FAILURE() << "b never got its status";
        return std::string();
    };
    EXPECT_EQ(stepUntil(poll::ValueStatus::Offline), "b b2");
    EXPECT_EQ(host.session->ValueOf(host.Named("b2")).status, poll::ValueStatus::Offline);
    slave.SetSilent(2, false);
    // The probe reads b; b2 comes back with it.
    EXPECT_EQ(stepUntil(poll::ValueStatus::Good), "b b2");
}

// The driver's copy shows a write's value before its own exchange; until the
// write has ended, every step touches the variable and those that share its
// units, and nothing else that is not read.
TEST(Touched, AWriteTouchesWhatSharesItsUnitsUntilItEnds) {
    ModbusPtySlave slave({1}, false);
    // Read once at the start, then not for a minute: only the write touches them.
    TestHost host(slave.DevicePath(), {Var("name=a,area=3,address=0"),
                                       Var("name=w,area=3,address=16,count=2,period_ms=60000"),
                                       Var("name=w9,area=3,address=18,period_ms=60000"),
                                       Var("name=far,area=3,address=40,period_ms=60000")});
    host.PollCycles(2);
    bool answered = false;
    poll::RequestOutcome outcome;
    host.session->SubmitWrite(host.Named(QStringLiteral("w")), QByteArray("\x05\x00\x06\x00", 4),
                              [&](const poll::RequestOutcome &o) {
                                  outcome = o;
                                  answered = true;
                              });
    for (int steps = 0; steps < 20 && !answered; ++steps) {
        const std::string touched = NamesOf(host, host.session->Step().touched);
        EXPECT_TRUE(touched == "w w9" || touched == "a w w9") << touched;
    }
    ASSERT_TRUE(answered);
    EXPECT_TRUE(outcome.ok) << outcome.failure.toStdString();
    EXPECT_EQ(slave.HoldingRegister(1, kHoldingBase + 9), 6);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(NamesOf(host, host.session->Step().touched), "a");
}

// ---- a write of bits of a register: read, then written with the rest ----

// Reads of word 4 come from input register 30021 and its writes go to
// holding register 40021, which libmodbus's slave keeps apart: what lands
// shows which value the write was merged with.
constexpr int kWord4Read = kInputRegisterBase + 4;
constexpr int kWord4Write = kHoldingBase + 4;

std::vector<int> FunctionsOf(const std::vector<QByteArray> &requests) {
    std::vector<int> functions;
    for (const QByteArray &request : requests)
        functions.push_back(FunctionOf(request));
    return functions;
}

TEST(ReadModifyWrite, TheRegisterIsReadFirstAndItsOtherBitsWrittenBack) {
    ModbusPtySlave slave({1}, false);
    slave.SetInputRegister(1, kWord4Read, 0x12F0);
    TestHost host(slave.DevicePath(),
                  {Var("name=run,area=3,address=8,bit=0,writable_bit=true"),
                   Var("name=mode,area=3,address=8,bits=4:4,writable_bit=true")});
    ASSERT_TRUE(host.Write("run", "1"));
    EXPECT_EQ(slave.HoldingRegister(1, kWord4Write), 0x12F1);
    std::vector<QByteArray> requests = slave.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(FunctionOf(requests[0]), 0x04);
    EXPECT_EQ(AddressOf(requests[0]), kWord4Read);
    EXPECT_EQ(FunctionOf(requests[1]), 0x06);
    EXPECT_EQ(AddressOf(requests[1]), kWord4Write);
    // Read afresh, not taken from the image the first write changed.
    ASSERT_TRUE(host.Write("mode", "10"));
    EXPECT_EQ(slave.HoldingRegister(1, kWord4Write), 0x12A0);
    EXPECT_EQ(FunctionsOf(slave.Requests()), (std::vector<int>{0x04, 0x06, 0x04, 0x06}));
}

// A write merged with a register it could not read would overwrite the
// other bits with whatever the image held: it fails, and nothing is sent.
TEST(ReadModifyWrite, AFailedReadSendsNoWrite) {
    const struct {
        const char *what;
        std::function<void(ModbusPtySlave &)> spoil;
        const char *reason;
    } cases[] = {
        {"no answer",
         [](ModbusPtySlave &slave) {
             slave.ScriptFaults({Fault::Drop, Fault::Drop, Fault::Drop});
         },
         "no reply"},
        {"bad address", [](ModbusPtySlave &slave) { slave.EndInputRegistersAt(1, kWord4Read); },
         "exception 2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ModbusPtySlave slave({1}, false);
        c.spoil(slave);
        TestHost host(slave.DevicePath(),
                      {Var("name=run,area=3,address=8,bit=0,writable_bit=true")});
        QString failure;
        EXPECT_FALSE(host.Write("run", "1", &failure));
        EXPECT_TRUE(failure.startsWith(QLatin1String("the read of the register before the write "
                                                     "failed: ")))
            << failure.toStdString();
        EXPECT_TRUE(failure.contains(QLatin1String(c.reason))) << failure.toStdString();
        for (const int function : FunctionsOf(slave.Requests()))
            EXPECT_EQ(function, 0x04);
        const poll::StationHealth h = host.session->TakeSnapshot().stations[1];
        EXPECT_EQ(h.writesQueued, 1u);
        EXPECT_EQ(h.writesFailed, 1u);
    }
}

// ---- each Modbus table by its own number ----

// libmodbus's slave keeps its four tables apart, each from 0; near the
// numbers read every table holds values of its own, so that a read of the
// wrong table, or at the wrong number, shows.
void FillTablesAround(ModbusPtySlave &slave, int station, int number) {
    for (int i = 0; i < 4 && number + i < 65536; ++i) {
        slave.SetHoldingRegister(station, number + i, uint16_t(0x1100 + i));
        slave.SetInputRegister(station, number + i, uint16_t(0x2200 + i));
        slave.SetCoil(station, number + i, i % 2 == 0);
        slave.SetInput(station, number + i, i % 2 == 1);
    }
}

int QuantityOf(const QByteArray &frame) {
    return static_cast<uint8_t>(frame.at(4)) << 8 | static_cast<uint8_t>(frame.at(5));
}

struct TableReadCase {
    const char *spec;
    int function;
    int number; // the first register or bit asked for
    int quantity;
    const char *raw; // the value as the host keeps it
};

void PrintTo(const TableReadCase &c, std::ostream *os) { *os << c.spec; }

class TableReads : public ::testing::TestWithParam<TableReadCase> {};

TEST_P(TableReads, ComeFromTheirOwnTableAtTheirOwnNumber) {
    const TableReadCase &c = GetParam();
    ModbusPtySlave slave({1}, false, SlaveTables::FromZero);
    FillTablesAround(slave, 1, c.number);
    TestHost host(slave.DevicePath(), {Var(QString::fromLatin1(c.spec))});
    const Variable &var = host.options.variables.front();
    const auto expectRequest = [&](const QByteArray &request) {
        EXPECT_EQ(FunctionOf(request), c.function);
        EXPECT_EQ(AddressOf(request), c.number);
        EXPECT_EQ(QuantityOf(request), c.quantity);
    };

    host.PollCycles(2);
    EXPECT_EQ(host.session->CurrentRaw(var).toHex(), QByteArray(c.raw));
    ASSERT_FALSE(slave.Requests().empty());
    expectRequest(slave.Requests().front());

    // A one-shot read asks for the same, and finds what changed.
    FillTablesAround(slave, 1, c.number - 1);
    double value = -1;
    ASSERT_TRUE(host.Read(var.name, &value));
    expectRequest(slave.Requests().back());
    EXPECT_NE(host.session->CurrentRaw(var).toHex(), QByteArray(c.raw));
}

INSTANTIATE_TEST_SUITE_P(
    EveryTable, TableReads,
    ::testing::Values(
        TableReadCase{"name=h,holding_register=100,count=2", 0x03, 100, 2, "00110111"},
        TableReadCase{"name=top,holding_register=65534,type=uint32", 0x03, 65534, 2, "00110111"},
        TableReadCase{"name=i,input_register=100,count=2", 0x04, 100, 2, "00220122"},
        TableReadCase{"name=c,coil=10,count=3", 0x01, 10, 3, "010001"},
        TableReadCase{"name=d,discrete_input=65533,count=3", 0x02, 65533, 3, "000100"}));

struct TableWriteCase {
    const char *spec;
    const char *value;
    int function;
    int number;
};

void PrintTo(const TableWriteCase &c, std::ostream *os) { *os << c.spec; }

class TableWrites : public ::testing::TestWithParam<TableWriteCase> {};

TEST_P(TableWrites, LandInTheirOwnTableAtTheirOwnNumberAndReadBack) {
    const TableWriteCase &c = GetParam();
    ModbusPtySlave slave({1}, false, SlaveTables::FromZero);
    TestHost host(slave.DevicePath(), {Var(QString::fromLatin1(c.spec))});
    const Variable &var = host.options.variables.front();
    ASSERT_TRUE(host.Write(var.name, QString::fromLatin1(c.value)));
    ASSERT_EQ(slave.Requests().size(), 1u);
    EXPECT_EQ(FunctionOf(slave.Requests().front()), c.function);
    EXPECT_EQ(AddressOf(slave.Requests().front()), c.number);

    QByteArray raw;
    QString error;
    ASSERT_TRUE(poll::EncodeValues(var, QString::fromLatin1(c.value), &raw, &error));
    for (int u = 0; u < var.Units(); ++u) {
        if (var.IsBitArea()) {
            EXPECT_EQ(slave.Coil(1, c.number + u), raw.at(u) == 1) << "bit " << u;
            continue;
        }
        const int word = static_cast<uint8_t>(raw[2 * u]) | static_cast<uint8_t>(raw[2 * u + 1])
                                                                << 8;
        EXPECT_EQ(slave.HoldingRegister(1, c.number + u), word) << "register " << u;
        EXPECT_EQ(slave.InputRegister(1, c.number + u), 0) << "the input registers stay apart";
    }
    double value = -1;
    ASSERT_TRUE(host.Read(var.name, &value));
    EXPECT_EQ(QString::number(value), QString::fromLatin1(c.value));
}

INSTANTIATE_TEST_SUITE_P(
    EveryWritableTable, TableWrites,
    ::testing::Values(TableWriteCase{"name=h,holding_register=100", "4660", 0x06, 100},
                      TableWriteCase{"name=p,holding_register=65534,type=uint32", "65538", 0x10,
                                     65534},
                      TableWriteCase{"name=f,holding_register=7,type=float32", "1.5", 0x10, 7},
                      TableWriteCase{"name=c,coil=65535", "1", 0x05, 65535}));

// Words 0 and 7 make one compiled block of 8 words (max-units 8), bits 0 and
// 17 one of three bytes: the driver reads the units between them along, so
// a table variable kept there would be overwritten with another table's
// values.
TEST(TableVariables, KeepTheirValuesBesideAreaAddressVariables) {
    ModbusPtySlave slave({1}, false, SlaveTables::FromZero);
    slave.SetInputRegister(1, kInputRegisterBase, 1);
    slave.SetInputRegister(1, kInputRegisterBase + 7, 7);
    for (int i = 0; i < 4; ++i) {
        slave.SetHoldingRegister(1, i, uint16_t(100 + i));
        slave.SetInputRegister(1, i, uint16_t(200 + i));
    }
    const bool coils[] = {true, false, true, true, false, false, false, true};
    for (int coil = 0; coil < 8; ++coil)
        slave.SetCoil(1, coil, coils[coil]);
    slave.SetCoil(1, 18, true);
    TestHost host(slave.DevicePath(),
                  {Var("name=w0,area=3,address=0"), Var("name=w7,area=3,address=14"),
                   Var("name=b0,area=1,address=0.0"), Var("name=b17,area=1,address=2.1"),
                   Var("name=h,holding_register=0,count=4"), Var("name=c,coil=0,count=8"),
                   Var("name=i,input_register=0,count=4")});
    host.PollCycles(1);
    // After every exchange, not only at the end of a cycle, when the table
    // block's own read would have put its values back.
    for (int step = 0; step < 12; ++step) {
        SCOPED_TRACE(step);
        EXPECT_EQ(host.Value("w0"), 1);
        EXPECT_EQ(host.Value("w7"), 7);
        EXPECT_EQ(host.Value("b0"), 0);  // coil 1
        EXPECT_EQ(host.Value("b17"), 1); // coil 18
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(host.Value("h", k), 100 + k) << k;
            EXPECT_EQ(host.Value("i", k), 200 + k) << k;
        }
        for (int k = 0; k < 8; ++k)
            EXPECT_EQ(host.Value("c", k), coils[k] ? 1 : 0) << k;
        ASSERT_TRUE(host.session->Step().exchanged);
    }
}

TEST(TableVariables, AHoleInAHoldingRegisterBlockIsSplitOutUntilTheBadVariableStandsAlone) {
    ModbusPtySlave slave({1}, false, SlaveTables::FromZero);
    // Registers 0-1, 3 and 7 make one block of 8; the slave has none from 6 on.
    slave.EndHoldingRegistersAt(1, 6);
    slave.SetHoldingRegister(1, 0, 11);
    slave.SetHoldingRegister(1, 3, 33);
    TestHost host(slave.DevicePath(),
                  {Var("name=h0,holding_register=0,count=2"), Var("name=h3,holding_register=3"),
                   Var("name=h7,holding_register=7")},
                  false, false, FastGiveUps);
    // Two cycles of exception 02, then one for each halving.
    host.PollCycles(4);
    poll::Snapshot s = host.session->TakeSnapshot();
    EXPECT_EQ(host.Value("h0"), 11);
    EXPECT_EQ(host.Value("h3"), 33);
    EXPECT_EQ(ValueOf(s, "h0").status, poll::ValueStatus::Good);
    EXPECT_EQ(ValueOf(s, "h3").status, poll::ValueStatus::Good);
    EXPECT_EQ(ValueOf(s, "h7").status, poll::ValueStatus::BadAddress);
    EXPECT_EQ(ValueOf(s, "h7").exceptionCode, 2);
    EXPECT_EQ(ValueOf(s, "h7").exceptionsByCode.value(2), 4u) << "the block twice, then each half";

    // From now on every cycle is two good blocks of function 03 and nothing else.
    const uint64_t giveUps = s.stats.giveUps;
    const std::size_t requests = slave.Requests().size();
    host.PollCycles(3);
    EXPECT_EQ(host.session->TakeSnapshot().stats.giveUps, giveUps);
    const std::vector<QByteArray> all = slave.Requests();
    ASSERT_EQ(all.size(), requests + 6);
    for (std::size_t r = requests; r < all.size(); ++r) {
        EXPECT_EQ(FunctionOf(all[r]), 0x03);
        EXPECT_LT(AddressOf(all[r]), 6);
    }
}

TEST(TableVariables, WritesGetTheirOutcome) {
    ModbusPtySlave slave({1}, false, SlaveTables::FromZero);
    slave.EndHoldingRegistersAt(1, 50);
    TestHost host(slave.DevicePath(),
                  {Var("name=ok,holding_register=10"), Var("name=gone,holding_register=60")}, false,
                  false, FastGiveUps);
    ASSERT_TRUE(host.Write("ok", "5"));
    EXPECT_EQ(slave.HoldingRegister(1, 10), 5);
    QString failure;
    EXPECT_FALSE(host.Write("gone", "1", &failure));
    EXPECT_TRUE(failure.contains(QLatin1String("exception 2"))) << failure.toStdString();
    // An acknowledgement lost on the way is a try that failed; the next lands.
    host.options.retryLimit = 2;
    TestHost again(slave.DevicePath(), {Var("name=ok,holding_register=10")});
    slave.ScriptFaults({Fault::Drop});
    ASSERT_TRUE(again.Write("ok", "6", &failure)) << failure.toStdString();
    EXPECT_EQ(slave.HoldingRegister(1, 10), 6);
    const poll::StationHealth h = again.session->TakeSnapshot().stations[1];
    EXPECT_EQ(h.writesAcknowledged, 1u);
    EXPECT_EQ(h.timeouts, 1u);
}

// Engineering values and bit fields work on a table's registers as on area
// 3's: a scaled value is written raw, and a bit's write reads its register
// with 03 first and writes it back whole with 06.
TEST(TableVariables, TakeScaledValuesAndBitsOfARegister) {
    ModbusPtySlave slave({1}, false, SlaveTables::FromZero);
    slave.SetHoldingRegister(1, 40, 0x00F0);
    TestHost host(slave.DevicePath(),
                  {Var("name=temp,holding_register=7,type=int16,scale=0.1"),
                   Var("name=run,holding_register=40,bit=0,writable_bit=true")});
    ASSERT_TRUE(host.Write("temp", "21.5"));
    EXPECT_EQ(slave.HoldingRegister(1, 7), 215);
    const std::size_t before = slave.Requests().size();
    ASSERT_TRUE(host.Write("run", "1"));
    const std::vector<QByteArray> requests = slave.Requests();
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(FunctionOf(requests[before]), 0x03);
    EXPECT_EQ(AddressOf(requests[before]), 40);
    EXPECT_EQ(FunctionOf(requests[before + 1]), 0x06);
    EXPECT_EQ(AddressOf(requests[before + 1]), 40);
    EXPECT_EQ(slave.HoldingRegister(1, 40), 0x00F1);
    EXPECT_EQ(slave.InputRegister(1, 40), 0);
}

TEST(TableVariables, EachStationKeepsItsOwnTables) {
    ModbusPtySlave slave({1, 2}, false, SlaveTables::FromZero);
    slave.SetHoldingRegister(1, 5, 15);
    slave.SetHoldingRegister(2, 5, 25);
    TestHost host(
        slave.DevicePath(),
        {Var("name=a,station=1,holding_register=5"), Var("name=b,station=2,holding_register=5")},
        true);
    host.PollCycles(1);
    EXPECT_EQ(host.Value("a"), 15);
    EXPECT_EQ(host.Value("b"), 25);
    ASSERT_TRUE(host.Write("b", "7"));
    EXPECT_EQ(slave.HoldingRegister(2, 5), 7);
    EXPECT_EQ(slave.HoldingRegister(1, 5), 15);
}

// ---- Modbus TCP, against libmodbus's own server ----

TEST(ModbusTcp, ReadsEveryUnitsOwnRegistersUnderItsTransactionNumbers) {
    ModbusTcpSlave slave({1, 2});
    slave.SetHoldingRegister(1, 10, 111);
    slave.SetHoldingRegister(2, 10, 222);
    slave.SetInputRegister(2, 3, 333);
    TestHost host(slave.Url(),
                  {Var("name=a,station=1,holding_register=10,type=uint16"),
                   Var("name=b,station=2,holding_register=10,type=uint16"),
                   Var("name=c,station=2,input_register=3,type=uint16")},
                  true);
    host.PollCycles(2);
    EXPECT_EQ(host.Value("a"), 111);
    EXPECT_EQ(host.Value("b"), 222);
    EXPECT_EQ(host.Value("c"), 333);
    // Each request has its own transaction number, protocol 0, and the
    // station as its unit; no CRC follows the PDU.
    const std::vector<QByteArray> requests = slave.Requests();
    ASSERT_GE(requests.size(), 4u);
    std::set<int> transactions;
    for (const QByteArray &request : requests) {
        transactions.insert(uint8_t(request[0]) << 8 | uint8_t(request[1]));
        EXPECT_EQ(request.mid(2, 2).toHex(), QByteArray("0000"));
        EXPECT_EQ(uint8_t(request[4]) << 8 | uint8_t(request[5]), request.size() - 6);
        EXPECT_EQ(request.size(), 7 + 5) << request.toHex().constData(); // unit, read request PDU
    }
    EXPECT_EQ(transactions.size(), requests.size());
}

struct TcpWriteCase {
    const char *spec;
    const char *value;
    int address;
    std::vector<uint16_t> words;
};

class ModbusTcpWrites : public ::testing::TestWithParam<TcpWriteCase> {};

TEST_P(ModbusTcpWrites, AcknowledgedWritesAreInTheServersTables) {
    const TcpWriteCase &c = GetParam();
    ModbusTcpSlave slave({1});
    TestHost host(slave.Url(), {Var(QString::fromLatin1(c.spec))});
    QString failure;
    ASSERT_TRUE(
        host.Write(host.options.variables.front().name, QString::fromLatin1(c.value), &failure))
        << failure.toStdString();
    for (size_t w = 0; w < c.words.size(); ++w)
        EXPECT_EQ(slave.HoldingRegister(1, c.address + int(w)), c.words[w]) << "word " << w;
}

INSTANTIATE_TEST_SUITE_P(
    SingleAndMultiple, ModbusTcpWrites,
    ::testing::Values(TcpWriteCase{"name=h,holding_register=100", "4660", 100, {0x1234}},
                      TcpWriteCase{
                          "name=p,holding_register=7,type=uint32", "65538", 7, {0x0001, 0x0002}}));

TEST(ModbusTcp, AReplyUnderAnotherTransactionNumberIsThrownAwayAndCountedLate) {
    ModbusTcpSlave slave({1});
    slave.SetHoldingRegister(1, 5, 4242);
    TestHost host(slave.Url(), {Var("name=v,holding_register=5,type=uint16")});
    // A copy under an earlier number comes first.
    slave.SendStaleCopies(1);
    double value = 0;
    ASSERT_TRUE(host.Read("v", &value));
    EXPECT_EQ(value, 4242);
    EXPECT_EQ(host.session->TakeSnapshot().stations.value(1).lateReplies, 1u);
    // A reply under a number never asked for is no answer: the read gets
    // none and is retried, and the retry's reply is taken.
    slave.AnswerWithWrongTransaction(1);
    slave.SetHoldingRegister(1, 5, 7);
    ASSERT_TRUE(host.Read("v", &value));
    EXPECT_EQ(value, 7);
    EXPECT_EQ(host.session->TakeSnapshot().stations.value(1).lateReplies, 2u);
}

// ---- set-up writes, before anything is read of their station ----

QList<poll::SetupWrite> SetupList(const char *json, int station = 1) {
    QList<poll::SetupWrite> writes;
    QString error;
    EXPECT_TRUE(poll::ParseSetupList(QJsonValue(QJsonDocument::fromJson(json).array()),
                                     QStringLiteral("setup"), &writes, &error))
        << error.toStdString();
    for (poll::SetupWrite &write : writes)
        write.target.station = station;
    return writes;
}

// The set-up's outcomes as the session tells them.
struct SetupLog {
    explicit SetupLog(PollSession &session) {
        session.onSetup = [this](const poll::SetupNote &note) {
            lines << QStringLiteral("%1 %2 %3")
                         .arg(note.station)
                         .arg(note.write->target.name,
                              note.ok ? QStringLiteral("ok") : note.failure);
        };
    }
    QStringList lines;
};

// Steps for a while, as the run loop does between its waits.
void StepFor(PollSession &session, std::chrono::milliseconds time) {
    const auto until = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < until)
        if (!session.Step().exchanged)
            QThread::msleep(1);
}

// The set-up writes go first, in order, each the way any write goes; a read
// asked for at the start waits for them, and the cycle's reads come after.
TEST(SetupWrites, GoFirstInOrderAndTheStationIsReadOnlyAfterThem) {
    ModbusPtySlave slave({1}, false, SlaveTables::FromZero);
    TestHost host(slave.DevicePath(), {Var("name=mode,holding_register=100"), Var("name=c,coil=7")},
                  false, false, [](Options &o) {
                      o.setup = SetupList(R"([{"holding_register": 100, "value": 3, "name": "m"},
                                              {"coil": 7, "value": true}])");
                  });
    SetupLog log(*host.session);
    double mode = 0;
    ASSERT_TRUE(host.Read("mode", &mode));
    EXPECT_EQ(mode, 3);
    host.PollCycles(1);
    const std::vector<QByteArray> requests = slave.Requests();
    ASSERT_GE(requests.size(), 4u);
    EXPECT_EQ(requests[0].left(6).toHex(), QByteArray("010600640003")) << "register 100 = 3";
    EXPECT_EQ(requests[1].left(6).toHex(), QByteArray("01050007ff00")) << "coil 7 on";
    for (std::size_t i = 2; i < requests.size(); ++i)
        EXPECT_NE(FunctionOf(requests[i]), 0x06) << "each write once";
    EXPECT_EQ(slave.HoldingRegister(1, 100), 3);
    EXPECT_TRUE(slave.Coil(1, 7));
    EXPECT_EQ(log.lines, QStringList({"1 m ok", "1 coil 7 ok"}));
    const poll::Snapshot s = host.session->TakeSnapshot();
    EXPECT_EQ(s.stations[1].setups, 1u);
    EXPECT_EQ(s.stations[1].writesQueued, 2u);
    EXPECT_EQ(s.stations[1].writesAcknowledged, 2u);
    EXPECT_EQ(s.stations[1].state, poll::StationState::Online);
}

// Register 100 does not exist: every attempt gets exception 02. The station
// answers, so it is not demoted; it stays retrying, unread, and the failure
// is told once however often it repeats.
TEST(SetupWrites, AFailedSetUpLeavesTheStationRetryingAndUnreadAndIsTriedAgain) {
    ModbusPtySlave slave({1}, false, SlaveTables::FromZero);
    slave.EndHoldingRegistersAt(1, 50);
    TestHost host(slave.DevicePath(), {Var("name=a,holding_register=10")}, false, false,
                  [](Options &o) {
                      o.setup = SetupList(R"([{"holding_register": 100, "value": 3}])");
                      o.probeFirstMs = 10;
                      o.probeMaxMs = 20;
                  });
    SetupLog log(*host.session);
    host.session->StartCyclicPolling();
    StepFor(*host.session, std::chrono::milliseconds(150));
    const poll::Snapshot s = host.session->TakeSnapshot();
    const poll::StationHealth &h = s.stations[1];
    EXPECT_EQ(h.state, poll::StationState::Retrying);
    EXPECT_EQ(h.reason, QStringLiteral("setup failed"));
    EXPECT_TRUE(h.setupFailure.contains(QLatin1String("exception 2")))
        << h.setupFailure.toStdString();
    EXPECT_TRUE(h.nextSetupIn.has_value());
    EXPECT_GE(h.setupFailures, 3u);
    EXPECT_EQ(h.setups, 0u);
    EXPECT_EQ(h.writesFailed, h.setupFailures);
    ASSERT_EQ(log.lines.size(), 1) << log.lines.join('\n').toStdString();
    EXPECT_TRUE(
        log.lines[0].startsWith(QLatin1String("1 holding_register 100 gave up on station 1")))
        << log.lines[0].toStdString();
    for (const QByteArray &request : slave.Requests())
        EXPECT_EQ(FunctionOf(request), 0x06) << request.toHex().toStdString();
    EXPECT_EQ(ValueOf(s, "a").status, poll::ValueStatus::None);

    QString failure;
    QByteArray raw;
    EXPECT_FALSE(host.session->ReadOnce(host.Named(QStringLiteral("a")), &raw, &failure));
    EXPECT_TRUE(failure.startsWith(QLatin1String("setup failed (set-up write \"holding_register "
                                                 "100\" failed: ")))
        << failure.toStdString();
}

// A station that was gone may come back power-cycled, its settings lost:
// its probe is the set-up, and only after it are its variables read again.
TEST(SetupWrites, AreTheProbeOfADemotedStationAndGoBeforeItsReads) {
    ModbusPtySlave slave({1}, false, SlaveTables::FromZero);
    TestHost host(slave.DevicePath(), {Var("name=a,holding_register=10")}, false, false,
                  [](Options &o) {
                      o.setup = SetupList(R"([{"holding_register": 100, "value": 3}])");
                      FastGiveUps(o);
                      o.offlineAfter = 1;
                      o.probeFirstMs = 5;
                      o.probeMaxMs = 10;
                  });
    host.PollCycles(2);
    slave.SetSilent(1, true);
    slave.SetHoldingRegister(1, 100, 0); // power-cycled: the setting is lost
    for (int i = 0;
         i < 100 && host.session->TakeSnapshot().stations[1].state != poll::StationState::Offline;
         ++i)
        host.session->Step();
    ASSERT_EQ(host.session->TakeSnapshot().stations[1].state, poll::StationState::Offline);
    const std::size_t offlineFrom = slave.Requests().size();
    StepFor(*host.session, std::chrono::milliseconds(200));
    const std::size_t silentUntil = slave.Requests().size();
    slave.SetSilent(1, false);
    StepFor(*host.session, std::chrono::milliseconds(50));
    const std::vector<QByteArray> requests = slave.Requests();
    ASSERT_GT(requests.size(), silentUntil + 1);
    EXPECT_EQ(requests[silentUntil].left(6).toHex(), QByteArray("010600640003")) << "the probe";
    EXPECT_EQ(FunctionOf(requests[silentUntil + 1]), 0x03) << "then the read";
    ASSERT_GT(silentUntil, offlineFrom + 2) << "probed while offline";
    for (std::size_t i = offlineFrom; i < silentUntil; ++i)
        EXPECT_EQ(requests[i].left(6).toHex(), QByteArray("010600640003"))
            << "offline: the probe only";
    EXPECT_EQ(slave.HoldingRegister(1, 100), 3);
    const poll::Snapshot s = host.session->TakeSnapshot();
    EXPECT_EQ(s.stations[1].setups, 2u);
    EXPECT_EQ(s.stations[1].state, poll::StationState::Online);
    EXPECT_EQ(ValueOf(s, "a").status, poll::ValueStatus::Good);
}

} // namespace
} // namespace vantor::test
