// A link lost under the poll session and opened again: what the stations,
// values and requests come to meanwhile, and that the plan goes on where it
// was. The driver library and libmodbus's RTU slave over a pseudo-terminal
// pair, with a link that can be cut in between.
#include "support/modbus_pty_slave.h"

#include "config/typed_view.h"
#include "cyclic_run.h"
#include "engine/poll_session.h"
#include "line/driver_api.h"
#include "line/serial_line.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace vantor::test {
namespace {

using poll::Options;
using poll::PollSession;
using poll::StationState;
using poll::ValueStatus;
using poll::Variable;

// The serial line, until it is cut: then every exchange finds the link
// lost and nothing goes on the wire, until it is opened again.
class CuttableLink : public poll::Link {
  public:
    bool Open(const poll::LinkSettings &settings, QString *error) override {
        cut = false;
        settings_ = settings;
        return line_.Open(settings, error);
    }
    void Close() override { line_.Close(); }
    poll::Exchange Transact(const QByteArray &frame, int expected, int station) override {
        if (!cut)
            return line_.Transact(frame, expected, station);
        poll::Exchange lost;
        lost.lineLost = true;
        return lost;
    }

    bool cut = false;

  private:
    poll::SerialLine line_;
};

Variable Var(const QString &text) {
    Variable var;
    QString error;
    EXPECT_TRUE(poll::ParseVariableOption(text, &var, &error)) << error.toStdString();
    return var;
}

class LinkLoss : public ::testing::Test {
  protected:
    // Two stations of one word each; station 2 demoted after one give-up,
    // with its first probe a minute later.
    void Start() {
        options.link.device = slave.DevicePath();
        options.link.baud = 115200;
        options.link.replyTimeout = std::chrono::milliseconds(50);
        options.link.silence = std::chrono::microseconds(0);
        options.multiStation = true;
        options.retryLimit = 0;
        options.offlineAfter = 1;
        options.probeFirstMs = 60000;
        options.probeMaxMs = 60000;
        options.variables = {Var("name=a,station=1,area=3,address=0"),
                             Var("name=b,station=2,area=3,address=0")};
        QString error;
        ASSERT_TRUE(library.Load(QStringLiteral(VANTOR_LIBRARY_PATH), &error) &&
                    link.Open(options.link, &error))
            << error.toStdString();
        session = std::make_unique<PollSession>(library.Api(), link, options.variables,
                                                SessionSettingsOf(options));
        ASSERT_TRUE(session->Setup(&error)) << error.toStdString();
        session->StartCyclicPolling();
    }

    void PollCycles(int cycles) {
        int ended = 0;
        for (int steps = 0; ended < cycles && steps < 1000; ++steps) {
            const poll::StepResult step = session->Step();
            ASSERT_FALSE(step.lineLost);
            ended += step.cycleEnded;
        }
        ASSERT_EQ(ended, cycles);
    }

    // Cuts the link and steps until the session finds it lost.
    void LoseTheLink() {
        link.cut = true;
        ASSERT_TRUE(session->Step().lineLost);
        const poll::StepResult lost = session->LinkLost();
        EXPECT_TRUE(lost.linkChanged);
        EXPECT_EQ(lost.touched, std::vector<int>({0, 1}));
    }

    void OpenAgain() {
        QString error;
        ASSERT_TRUE(link.Reopen(&error)) << error.toStdString();
        EXPECT_TRUE(session->LinkBack().linkChanged);
    }

    const poll::ValueSnapshot ValueOf(const char *name) {
        for (const poll::ValueSnapshot &value : session->TakeValues())
            if (value.var->name == QLatin1String(name))
                return value;
        ADD_FAILURE() << "no variable " << name;
        return {};
    }

    std::size_t WritesSeen() {
        std::size_t writes = 0;
        for (const QByteArray &request : slave.Requests())
            writes += static_cast<uint8_t>(request.at(1)) == 0x06 ||
                      static_cast<uint8_t>(request.at(1)) == 0x10;
        return writes;
    }

    ModbusPtySlave slave{{1, 2}, false};
    Options options;
    poll::DriverLibrary library;
    CuttableLink link;
    std::unique_ptr<PollSession> session;
};

TEST_F(LinkLoss, EveryStationAndValueIsOfflineKeepingTheLastValueAndItsAge) {
    slave.SetInputRegister(1, kInputRegisterBase, 7);
    slave.SetInputRegister(2, kInputRegisterBase, 8);
    Start();
    PollCycles(2);
    LoseTheLink();
    const poll::Snapshot s = session->TakeSnapshot();
    EXPECT_TRUE(s.linkDown);
    EXPECT_EQ(s.stats.linkLosses, 1u);
    for (int station : {1, 2}) {
        EXPECT_EQ(s.stations[station].state, StationState::Offline) << station;
        EXPECT_EQ(s.stations[station].reason, QStringLiteral("link lost")) << station;
        EXPECT_TRUE(s.stations[station].offlineFor.has_value()) << station;
    }
    for (const poll::ValueSnapshot &value : s.values) {
        EXPECT_EQ(value.status, ValueStatus::Offline) << value.var->name.toStdString();
        EXPECT_TRUE(value.age.has_value()) << value.var->name.toStdString();
    }
    EXPECT_EQ(poll::DecodeValues(*ValueOf("a").var, ValueOf("a").raw).value(0).number, 7);

    // Once it is back, each station stays offline until it has answered;
    // the next cycle finds every value good again.
    slave.SetInputRegister(1, kInputRegisterBase, 9);
    OpenAgain();
    const poll::Snapshot unanswered = session->TakeSnapshot();
    EXPECT_FALSE(unanswered.linkDown);
    for (int station : {1, 2})
        EXPECT_EQ(unanswered.stations[station].reason, QStringLiteral("link lost")) << station;
    for (const poll::ValueSnapshot &value : unanswered.values)
        EXPECT_EQ(value.status, ValueStatus::Offline) << value.var->name.toStdString();
    PollCycles(1);
    const poll::Snapshot back = session->TakeSnapshot();
    EXPECT_FALSE(back.linkDown);
    for (int station : {1, 2})
        EXPECT_EQ(back.stations[station].state, StationState::Online) << station;
    for (const poll::ValueSnapshot &value : back.values)
        EXPECT_EQ(value.status, ValueStatus::Good) << value.var->name.toStdString();
    EXPECT_EQ(poll::DecodeValues(*ValueOf("a").var, ValueOf("a").raw).value(0).number, 9);
}

// A write in flight when the link went fails, and is never sent once the
// link is back: whoever asked for it was told that it did not happen. A
// write or read asked for while the link is down fails at once.
TEST_F(LinkLoss, OpenWritesFailAndNeverGoOutLater) {
    Start();
    PollCycles(1);
    std::vector<poll::RequestOutcome> outcomes;
    const auto keep = [&](const poll::RequestOutcome &outcome) { outcomes.push_back(outcome); };
    const Variable &a = options.variables[0];
    session->SubmitWrite(a, QByteArray::fromHex("3412"), keep);
    LoseTheLink();
    session->SubmitWrite(a, QByteArray::fromHex("7856"), keep);
    session->SubmitRead(a, keep);
    ASSERT_EQ(outcomes.size(), 3u);
    for (const poll::RequestOutcome &outcome : outcomes) {
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.failure, QStringLiteral("link lost"));
    }
    EXPECT_FALSE(session->RequestsPending());

    OpenAgain();
    PollCycles(3);
    EXPECT_EQ(WritesSeen(), 0u);
    EXPECT_EQ(slave.HoldingRegister(1, 40017), 0);
    const poll::Snapshot s = session->TakeSnapshot();
    EXPECT_EQ(s.stations[1].writesFailed, 2u);
    EXPECT_EQ(s.stations[1].writesAcknowledged, 0u);
}

// A demotion outlives the reconnect, but the demoted station is probed at
// once instead of a minute later.
TEST_F(LinkLoss, ADemotedStationStaysDemotedAndIsProbedAtOnceWhenTheLinkIsBack) {
    slave.SetSilent(2, true);
    slave.SetInputRegister(2, kInputRegisterBase, 42);
    Start();
    PollCycles(2);
    ASSERT_EQ(session->TakeSnapshot().stations[2].state, StationState::Offline);
    LoseTheLink();
    slave.SetSilent(2, false);
    OpenAgain();
    // Still demoted: a write to it fails at once, with nothing sent.
    std::optional<poll::RequestOutcome> write;
    session->SubmitWrite(options.variables[1], QByteArray::fromHex("0700"),
                         [&](const poll::RequestOutcome &outcome) { write = outcome; });
    ASSERT_TRUE(write.has_value());
    EXPECT_EQ(write->failure, QStringLiteral("station offline"));
    EXPECT_EQ(ValueOf("b").status, ValueStatus::Offline);

    for (int i = 0; i < 5 && ValueOf("b").status != ValueStatus::Good; ++i)
        PollCycles(1);
    EXPECT_EQ(session->TakeSnapshot().stations[2].state, StationState::Online);
    EXPECT_EQ(ValueOf("b").status, ValueStatus::Good);
}

} // namespace
} // namespace vantor::test
