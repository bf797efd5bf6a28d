// A link opened again after it was lost keeps what it learnt of the
// stations; a fresh Open starts over.
#include "line/serial_line.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace vantor::poll {
namespace {

const QByteArray kRequest = QByteArray::fromHex("0104754100017BD2");
const QByteArray kReply = QByteArray::fromHex("010402002A38EF");

class Reopen : public ::testing::Test {
  protected:
    void SetUp() override {
        termios raw{};
        cfmakeraw(&raw);
        char name[128] = {};
        ASSERT_EQ(openpty(&master_, &slave_, name, &raw, nullptr), 0);
        settings_.device = QString::fromLocal8Bit(name);
        settings_.baud = 115200;
        settings_.replyTimeout = std::chrono::milliseconds(100);
        settings_.lateGuard = kFirstGuard;
        QString error;
        ASSERT_TRUE(line_.Open(settings_, &error)) << error.toStdString();
    }
    void TearDown() override {
        close(master_);
        close(slave_);
    }

    // A reply that comes after its time-out is caught by the guard before
    // the next request, and the station's guard grows to cover it.
    void LearnAGuard() {
        ASSERT_TRUE(line_.Transact(kRequest, 7, 1).timedOut);
        char request[8];
        ASSERT_EQ(read(master_, request, sizeof request), 8);
        ASSERT_EQ(write(master_, kReply.constData(), kReply.size()), kReply.size());
        pollfd in{slave_, POLLIN, 0};
        ASSERT_EQ(::poll(&in, 1, 5000), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ASSERT_EQ(line_.Transact(kRequest, 7, 1).lateReplies, 1);
        ASSERT_GT(line_.GuardOf(1), kFirstGuard);
    }

    static constexpr std::chrono::microseconds kFirstGuard{1000};
    int master_ = -1;
    int slave_ = -1;
    LinkSettings settings_;
    SerialLine line_;
};

TEST_F(Reopen, KeepsTheGuardsLearntAndAFreshOpenForgetsThem) {
    LearnAGuard();
    const std::chrono::microseconds learnt = line_.GuardOf(1);
    QString error;
    ASSERT_TRUE(line_.Reopen(&error)) << error.toStdString();
    EXPECT_EQ(line_.GuardOf(1), learnt);
    EXPECT_EQ(line_.GuardOf(2), kFirstGuard);
    ASSERT_TRUE(line_.Open(settings_, &error)) << error.toStdString();
    EXPECT_EQ(line_.GuardOf(1), kFirstGuard);
}

// Opened by a link of its own, as /dev/serial/by-id/ names an adapter: while
// the link is gone opening fails with the reason, and once it is back the
// guards learnt before are still there.
TEST_F(Reopen, FindsTheSamePathAgainAfterFailingWhileItWasGone) {
    char folder[] = "/tmp/vantor-reopen-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string link = std::string(folder) + "/adapter";
    const QByteArray pty = settings_.device.toLocal8Bit();
    ASSERT_EQ(symlink(pty.constData(), link.c_str()), 0);
    settings_.device = QString::fromStdString(link);
    QString error;
    ASSERT_TRUE(line_.Open(settings_, &error)) << error.toStdString();
    LearnAGuard();
    const std::chrono::microseconds learnt = line_.GuardOf(1);

    unlink(link.c_str());
    EXPECT_FALSE(line_.Reopen(&error));
    EXPECT_TRUE(error.contains(QLatin1String("does not exist"))) << error.toStdString();
    ASSERT_EQ(symlink(pty.constData(), link.c_str()), 0);
    EXPECT_TRUE(line_.Reopen(&error)) << error.toStdString();
    EXPECT_EQ(line_.GuardOf(1), learnt);
    unlink(link.c_str());
    rmdir(folder);
}

} // namespace
} // namespace vantor::poll
