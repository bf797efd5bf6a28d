// The host's line discipline against a scripted peer on the other side of a
// pseudo-terminal pair.
#include "serial_line.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace vantor::poll {
namespace {

const QByteArray kRequest = QByteArray::fromHex("0104754100017BD2");
const QByteArray kReply = QByteArray::fromHex("010402002A38EF");
const QByteArray kSecondReply = QByteArray::fromHex("0104020007F8F2");

class PtyPeer : public ::testing::Test {
  protected:
    void SetUp() override {
        termios raw{};
        cfmakeraw(&raw);
        char name[128] = {};
        ASSERT_EQ(openpty(&master_, &slave_, name, &raw, nullptr), 0);
        path_ = QString::fromLocal8Bit(name);
    }
    void TearDown() override {
        if (peer_.joinable())
            peer_.join();
        close(master_);
        close(slave_);
    }

    void Open(int timeoutMs = 2000) {
        LinkSettings settings;
        settings.device = path_;
        settings.baud = 115200;
        settings.replyTimeout = std::chrono::milliseconds(timeoutMs);
        QString error;
        ASSERT_TRUE(line_.Open(settings, &error)) << error.toStdString();
    }

    QByteArray PeerRead(int size) {
        QByteArray got;
        while (got.size() < size) {
            char buffer[64];
            const ssize_t n =
                read(master_, buffer, std::min<size_t>(sizeof buffer, size - got.size()));
            if (n <= 0)
                break;
            got.append(buffer, static_cast<int>(n));
        }
        return got;
    }
    void PeerWrite(const QByteArray &bytes) {
        ASSERT_EQ(write(master_, bytes.constData(), bytes.size()), bytes.size());
    }
    // Until the bytes the peer wrote are waiting at the host's end.
    void WaitUntilHostCanRead() {
        pollfd in{slave_, POLLIN, 0};
        ASSERT_EQ(::poll(&in, 1, 5000), 1);
    }

    int master_ = -1;
    int slave_ = -1;
    QString path_;
    SerialLine line_;
    std::thread peer_;
};

TEST_F(PtyPeer, StaleInputIsFlushedBeforeTheRequest) {
    Open();
    PeerWrite(QByteArray::fromHex("AABBCC"));
    WaitUntilHostCanRead();
    peer_ = std::thread([this] {
        EXPECT_EQ(PeerRead(8), kRequest);
        PeerWrite(kReply);
    });
    const Exchange exchange = line_.Transact(kRequest, 7);
    EXPECT_EQ(exchange.reply.toHex(), kReply.toHex());
    EXPECT_FALSE(exchange.timedOut);
}

TEST_F(PtyPeer, ReplyArrivingInPiecesIsAssembled) {
    Open();
    peer_ = std::thread([this] {
        PeerRead(8);
        PeerWrite(kReply.left(3));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        PeerWrite(kReply.mid(3));
    });
    const Exchange exchange = line_.Transact(kRequest, 7);
    EXPECT_EQ(exchange.reply.toHex(), kReply.toHex());
    EXPECT_FALSE(exchange.timedOut);
}

TEST_F(PtyPeer, WhatArrivedBeforeTheTimeOutIsHandedOverAsItIs) {
    Open(50);
    peer_ = std::thread([this] {
        PeerRead(8);
        PeerWrite(kReply.left(3));
    });
    const Exchange exchange = line_.Transact(kRequest, 7);
    EXPECT_EQ(exchange.reply.toHex(), kReply.left(3).toHex());
    EXPECT_TRUE(exchange.timedOut);
    EXPECT_FALSE(exchange.lineLost);
}

TEST_F(PtyPeer, NothingArrivingIsATimeOutWithAnEmptyReply) {
    Open(30);
    const Exchange exchange = line_.Transact(kRequest, 7);
    EXPECT_TRUE(exchange.reply.isEmpty());
    EXPECT_TRUE(exchange.timedOut);
    EXPECT_EQ(PeerRead(8), kRequest);
}

TEST_F(PtyPeer, LateReplyIsDiscardedNotTakenForTheNextAnswer) {
    Open(30);
    std::mutex m;
    std::condition_variable cv;
    int stage = 0;
    auto waitFor = [&](int s) {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return stage >= s; });
    };
    auto advance = [&](int s) {
        {
            std::lock_guard<std::mutex> lock(m);
            stage = s;
        }
        cv.notify_all();
    };
    peer_ = std::thread([&] {
        PeerRead(8);
        waitFor(1); // the host has given up on the first reply
        PeerWrite(kReply);
        WaitUntilHostCanRead();
        advance(2);
        PeerRead(8);
        PeerWrite(kSecondReply);
    });
    const Exchange first = line_.Transact(kRequest, 7);
    EXPECT_TRUE(first.timedOut);
    advance(1);
    waitFor(2);
    const Exchange next = line_.Transact(kRequest, 7);
    EXPECT_EQ(next.reply.toHex(), kSecondReply.toHex());
    peer_.join(); // it shares this test's locals
}

TEST_F(PtyPeer, ReplyArrivingSoonAfterItsTimeOutIsWaitedOutAndThrownAway) {
    Open(40);
    std::mutex m;
    std::condition_variable cv;
    bool timedOut = false;
    peer_ = std::thread([&] {
        PeerRead(8);
        {
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return timedOut; });
        }
        PeerWrite(kReply); // late, while the host starts its next request
        PeerRead(8);
        PeerWrite(kSecondReply);
    });
    EXPECT_TRUE(line_.Transact(kRequest, 7).timedOut);
    {
        std::lock_guard<std::mutex> lock(m);
        timedOut = true;
    }
    cv.notify_all();
    EXPECT_EQ(line_.Transact(kRequest, 7).reply.toHex(), kSecondReply.toHex());
    peer_.join(); // it shares this test's locals
}

TEST_F(PtyPeer, BytesFollowingTheReplyWithoutSilenceAreHandedOverWithIt) {
    Open();
    peer_ = std::thread([&] {
        PeerRead(8);
        PeerWrite(kReply);       // e.g. a late answer to an earlier request ...
        PeerWrite(kSecondReply); // ... right before the answer to this one
    });
    const Exchange exchange = line_.Transact(kRequest, 7);
    EXPECT_EQ(exchange.reply.toHex(), (kReply + kSecondReply).toHex());
}

TEST_F(PtyPeer, BroadcastWaitsForNoReply) {
    Open();
    const Exchange exchange = line_.Transact(kRequest, 0);
    EXPECT_TRUE(exchange.reply.isEmpty());
    EXPECT_FALSE(exchange.timedOut);
    EXPECT_EQ(PeerRead(8), kRequest);
}

TEST_F(PtyPeer, SettingsReachThePort) {
    LinkSettings settings;
    settings.device = path_;
    settings.baud = 9600;
    settings.parity = Parity::Odd;
    settings.dataBits = 7;
    settings.stopBits = 2;
    QString error;
    ASSERT_TRUE(line_.Open(settings, &error)) << error.toStdString();
    // A pseudo-terminal keeps speed, stop bits and raw mode, but forces 8
    // data bits without parity; those are checked on the settings below.
    termios tio{};
    ASSERT_EQ(tcgetattr(slave_, &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B9600));
    EXPECT_TRUE(tio.c_cflag & CSTOPB);
    EXPECT_FALSE(tio.c_lflag & ICANON);
}

struct FrameCase {
    int dataBits;
    Parity parity;
    int stopBits;
    tcflag_t size;
    tcflag_t parityFlags;
    bool twoStopBits;
};

class CharacterFrame : public ::testing::TestWithParam<FrameCase> {};

TEST_P(CharacterFrame, BecomesTheTermiosFlags) {
    const FrameCase &c = GetParam();
    LinkSettings settings;
    settings.dataBits = c.dataBits;
    settings.parity = c.parity;
    settings.stopBits = c.stopBits;
    termios busy{};
    busy.c_cflag = CS5 | PARENB | PARODD | CSTOPB | CRTSCTS; // left over from another program
    busy.c_lflag = ICANON | ECHO;
    const termios tio = PortSettings(busy, settings, B19200);
    EXPECT_EQ(tio.c_cflag & CSIZE, c.size);
    EXPECT_EQ(tio.c_cflag & (PARENB | PARODD), c.parityFlags);
    EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, c.twoStopBits);
    EXPECT_FALSE(tio.c_cflag & CRTSCTS);
    EXPECT_TRUE(tio.c_cflag & CLOCAL);
    EXPECT_FALSE(tio.c_lflag & (ICANON | ECHO));
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B19200));
    EXPECT_EQ(tio.c_cc[VMIN], 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, CharacterFrame,
                         ::testing::Values(FrameCase{8, Parity::Even, 1, CS8, PARENB, false},
                                           FrameCase{8, Parity::None, 2, CS8, 0, true},
                                           FrameCase{7, Parity::Odd, 1, CS7, PARENB | PARODD,
                                                     false},
                                           FrameCase{5, Parity::None, 1, CS5, 0, false}));

TEST_F(PtyPeer, OpensAgainWithParityThatAPseudoTerminalIgnores) {
    LinkSettings settings;
    settings.device = path_;
    settings.parity = Parity::Even;
    for (int i = 0; i < 2; ++i) {
        SerialLine line;
        QString error;
        EXPECT_TRUE(line.Open(settings, &error)) << error.toStdString();
    }
}

TEST_F(PtyPeer, HangUpOfThePeerIsALostLine) {
    Open();
    close(master_);
    close(slave_);
    master_ = slave_ = -1;
    const Exchange exchange = line_.Transact(kRequest, 7);
    EXPECT_TRUE(exchange.lineLost);
}

struct OpenCase {
    const char *device;
    int baud;
    const char *message;
};

class OpenErrors : public ::testing::TestWithParam<OpenCase> {};

TEST_P(OpenErrors, NameTheDeviceAndTheProblem) {
    LinkSettings settings;
    settings.device = QString::fromLatin1(GetParam().device);
    settings.baud = GetParam().baud;
    SerialLine line;
    QString error;
    EXPECT_FALSE(line.Open(settings, &error));
    EXPECT_TRUE(error.contains(QLatin1String(GetParam().message))) << error.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenErrors,
    ::testing::Values(OpenCase{"/dev/ttyNOSUCH9", 9600, "device /dev/ttyNOSUCH9 does not exist"},
                      OpenCase{"/dev/null", 9600, "/dev/null is not a serial port"},
                      OpenCase{"/proc/self/status", 9600, "is not a serial port"},
                      OpenCase{"/dev/null", 12345, "baud rate 12345 is not supported"}));

struct SilenceCase {
    int baud;
    Parity parity;
    long long characterUs;
    long long silenceUs;
};

class Silence : public ::testing::TestWithParam<SilenceCase> {};

TEST_P(Silence, IsThreeAndAHalfCharactersWithTheFixedMinimumAbove19200) {
    LinkSettings settings;
    settings.baud = GetParam().baud;
    settings.parity = GetParam().parity;
    EXPECT_EQ(CharacterTime(settings).count(), GetParam().characterUs);
    EXPECT_EQ(DefaultSilence(settings).count(), GetParam().silenceUs);
}

INSTANTIATE_TEST_SUITE_P(Cases, Silence,
                         ::testing::Values(SilenceCase{9600, Parity::Even, 1146, 4011},
                                           SilenceCase{9600, Parity::None, 1042, 3647},
                                           SilenceCase{19200, Parity::Even, 573, 2006},
                                           SilenceCase{38400, Parity::Even, 287, 1750},
                                           SilenceCase{115200, Parity::None, 87, 1750}));

} // namespace
} // namespace vantor::poll
