// The driver library, loaded and driven by the reference host's own parts
// (library loader, serial line, poll session), against libmodbus's RTU slave
// engine over a pseudo-terminal pair.
#include "support/modbus_pty_slave.h"

#include "config/typed_view.h"
#include "cyclic_run.h"
#include "engine/poll_session.h"
#include "line/driver_api.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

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
        loaded = library.Load(QStringLiteral(VANTOR_LIBRARY_PATH), &error) &&
                 line.Open(options.link, &error);
        EXPECT_TRUE(loaded) << error.toStdString();
        session = std::make_unique<PollSession>(library.Api(), line, options.variables,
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
    poll::SerialLine line;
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
    ASSERT_TRUE(host.line.Open(host.options.link, &error)) << error.toStdString();
    const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    host.line.stopRequested = [patience] { return std::chrono::steady_clock::now() > patience; };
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

} // namespace
} // namespace vantor::test
