// The host's line discipline against a scripted peer on the other side of a
// pseudo-terminal pair.
#include "line/serial_line.h"
#include "line/usb_latency.h"

#include "modbus_rtu.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QStringList>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vantor::poll {
namespace {

const QByteArray kRequest = QByteArray::fromHex("0104754100017BD2");
const QByteArray kReply = QByteArray::fromHex("010402002A38EF");
const QByteArray kSecondReply = QByteArray::fromHex("0104020007F8F2");

// Generous bounds for waiting on the other thread, never asserted on.
constexpr std::chrono::seconds kPatience{10};

class PtyPeer : public ::testing::Test {
  protected:
    void SetUp() override {
        termios raw{};
        cfmakeraw(&raw);
        char name[128] = {};
        ASSERT_EQ(openpty(&master_, &slave_, name, &raw, nullptr), 0);
        path_ = QString::fromLocal8Bit(name);
        line_.stopRequested = [this] { return stop_.load(); };
    }
    void TearDown() override {
        stop_ = true;
        if (peer_.joinable())
            peer_.join();
        close(master_);
        close(slave_);
    }

    void Open(int timeoutMs = 2000, const std::function<void(LinkSettings &)> &adjust = {}) {
        LinkSettings settings;
        settings.device = path_;
        settings.baud = 115200;
        settings.replyTimeout = std::chrono::milliseconds(timeoutMs);
        if (adjust)
            adjust(settings);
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
    // A wrong line would wait for its silence or time-out of many seconds;
    // the stop after kPatience turns that into a failure instead of a hang.
    void StopAfterPatience() {
        watchdog_ = std::thread([this] {
            std::unique_lock<std::mutex> lock(watchdogMutex_);
            watchdogDone_.wait_for(lock, kPatience, [this] { return finished_; });
            stop_ = true;
        });
    }
    void FinishWatchdog() {
        {
            std::lock_guard<std::mutex> lock(watchdogMutex_);
            finished_ = true;
        }
        watchdogDone_.notify_all();
        watchdog_.join();
    }

    int master_ = -1;
    int slave_ = -1;
    QString path_;
    SerialLine line_;
    std::thread peer_;
    std::atomic<bool> stop_{false};
    std::thread watchdog_;
    std::mutex watchdogMutex_;
    std::condition_variable watchdogDone_;
    bool finished_ = false;
};

// Hand-over points between the test and its peer thread.
class Stages {
  public:
    void Reach(int stage) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stage_ = stage;
        }
        changed_.notify_all();
    }
    void Await(int stage) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return stage_ >= stage; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int stage_ = 0;
};

TEST_F(PtyPeer, StaleInputIsFlushedBeforeTheRequest) {
    Open();
    PeerWrite(QByteArray::fromHex("AABBCC"));
    WaitUntilHostCanRead();
    peer_ = std::thread([this] {
        EXPECT_EQ(PeerRead(8), kRequest);
        PeerWrite(kReply);
    });
    const Exchange exchange = line_.Transact(kRequest, 7, 1);
    EXPECT_EQ(exchange.reply.toHex(), kReply.toHex());
    EXPECT_FALSE(exchange.timedOut);
}

// A pause within a reply shorter than the silence does not end it, whether
// the margin for the rest of the reply is wider than the silence or none.
struct PiecesCase {
    const char *name;
    int characterMargin;
};

void PrintTo(const PiecesCase &c, std::ostream *os) { *os << c.name; }

class ReplyInPieces : public PtyPeer, public ::testing::WithParamInterface<PiecesCase> {};

TEST_P(ReplyInPieces, ArrivingWithinItsSilenceIsAssembled) {
    const int margin = GetParam().characterMargin;
    Open(2000, [margin](LinkSettings &s) {
        s.silence = std::chrono::milliseconds(500);
        s.characterMargin = margin;
    });
    peer_ = std::thread([this] {
        PeerRead(8);
        PeerWrite(kReply.left(3));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        PeerWrite(kReply.mid(3));
    });
    const Exchange exchange = line_.Transact(kRequest, 7, 1);
    EXPECT_EQ(exchange.reply.toHex(), kReply.toHex());
    EXPECT_FALSE(exchange.timedOut);
}

INSTANTIATE_TEST_SUITE_P(Margins, ReplyInPieces,
                         ::testing::Values(PiecesCase{"wider_than_the_silence", 10000},
                                           PiecesCase{"none", 0}),
                         [](const auto &info) { return std::string(info.param.name); });

// A USB adapter holds a packet back for up to its latency timer: a pause
// that long within a reply, far longer than the silence, does not cut it.
// Behind a pseudo-terminal no timer can be read, and the usual one is
// allowed for.
TEST_F(PtyPeer, APauseOfAnAdaptersLatencyDoesNotCutTheReply) {
    Open();
    ASSERT_EQ(line_.AdapterLatency(), kUsualAdapterLatency);
    peer_ = std::thread([this] {
        PeerRead(8);
        PeerWrite(kReply.left(3));
        std::this_thread::sleep_for(kUsualAdapterLatency / 2);
        PeerWrite(kReply.mid(3));
    });
    const Exchange exchange = line_.Transact(kRequest, 7, 1);
    EXPECT_EQ(exchange.reply.toHex(), kReply.toHex());
}

// After a broken reply an adapter may still hold bytes of it back: the next
// request waits until the line has been quiet for the adapter's latency, so
// that those bytes are read away before it and not taken for its answer.
TEST_F(PtyPeer, AfterABrokenReplyTheNextRequestWaitsForTheAdaptersLatency) {
    Open();
    QByteArray broken = kReply;
    broken[6] = static_cast<char>(broken[6] ^ 0x01);
    peer_ = std::thread([this, broken] {
        PeerRead(8);
        PeerWrite(broken);
        std::this_thread::sleep_for(kUsualAdapterLatency / 2);
        PeerWrite(QByteArray::fromHex("55AA55")); // held back in the adapter
        PeerRead(8);
        PeerWrite(kSecondReply);
    });
    const Exchange first = line_.Transact(kRequest, 7, 1);
    EXPECT_EQ(first.reply.toHex(), broken.toHex());
    const Exchange retry = line_.Transact(kRequest, 7, 1);
    EXPECT_EQ(retry.reply.toHex(), kSecondReply.toHex());
}

// The rest of a reply is read as it arrives, not after a sleep for the wire
// time it could take. The line reads a frame of whatever length it is told;
// at 1200 baud the rest of this one could take longer than the patience, and
// the silence and the margin are longer still, so only reading the rest as
// it comes ends the exchange by itself.
TEST_F(PtyPeer, TheRestOfAReplyIsReadAsItArrives) {
    constexpr int kLength = 2000;
    QByteArray reply = QByteArray::fromHex("0104") + QByteArray(kLength - 4, '\x12');
    const uint16_t crc = vantor::rtu::Crc16(reply.constData(), static_cast<size_t>(reply.size()));
    reply.append(static_cast<char>(crc & 0xFF)).append(static_cast<char>(crc >> 8));
    Open(60000, [](LinkSettings &s) {
        s.baud = 1200;
        s.silence = std::chrono::seconds(60);
        s.characterMargin = 100000;
    });
    peer_ = std::thread([&] {
        PeerRead(8);
        PeerWrite(reply.left(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        PeerWrite(reply.mid(1));
    });
    StopAfterPatience();
    const Exchange exchange = line_.Transact(kRequest, kLength, 1);
    FinishWatchdog();
    peer_.join(); // it shares this test's locals
    EXPECT_FALSE(exchange.stopped) << "the rest of the reply was not read as it came";
    EXPECT_EQ(exchange.reply.toHex(), reply.toHex());
}

// A late reply that an adapter hands over in pieces is caught by the guard
// whole, its rest read away before the retry, which gets its own answer.
TEST_F(PtyPeer, ALateReplyInPiecesIsReadAwayBeforeTheRetry) {
    Open(100, [](LinkSettings &s) { s.lateGuard = std::chrono::seconds(5); });
    Stages stages;
    peer_ = std::thread([&] {
        PeerRead(8);
        stages.Await(1);
        PeerWrite(kReply.left(3));
        std::this_thread::sleep_for(kUsualAdapterLatency / 2);
        PeerWrite(kReply.mid(3)); // held back in the adapter
        PeerRead(8);
        PeerWrite(kSecondReply);
    });
    EXPECT_TRUE(line_.Transact(kRequest, 7, 1).timedOut);
    stages.Reach(1);
    const Exchange retry = line_.Transact(kRequest, 7, 1);
    peer_.join(); // it shares this test's locals
    EXPECT_EQ(retry.lateReplies, 1);
    EXPECT_FALSE(retry.unusable);
    EXPECT_EQ(retry.reply.toHex(), kSecondReply.toHex());
}

// How a reply ends: at once when complete, otherwise once its rest is due
// (its wire time, a margin and an adapter's latency). For those that must
// end at once, the silence, the margin and the response time are far longer
// than the patience, so only the frame itself can end them.
struct EndCase {
    const char *name;
    const char *replyHex;
    bool endsAtOnce;
};

void PrintTo(const EndCase &c, std::ostream *os) { *os << c.name; }

class ReplyEnd : public PtyPeer, public ::testing::WithParamInterface<EndCase> {};

TEST_P(ReplyEnd, EndsWhenItsFrameIsComplete) {
    const EndCase &c = GetParam();
    Open(60000, [&](LinkSettings &s) {
        if (!c.endsAtOnce)
            return;
        s.characterMargin = 100000;
        s.silence = std::chrono::seconds(60);
    });
    const QByteArray reply = QByteArray::fromHex(c.replyHex);
    peer_ = std::thread([&] {
        PeerRead(8);
        PeerWrite(reply);
    });
    StopAfterPatience();
    const Exchange exchange = line_.Transact(kRequest, 7, 1);
    FinishWatchdog();
    peer_.join(); // it shares this test's locals
    EXPECT_FALSE(exchange.stopped) << "the reply did not end by itself";
    EXPECT_FALSE(exchange.timedOut);
    EXPECT_EQ(exchange.reply.toHex(), reply.toHex());
}

INSTANTIATE_TEST_SUITE_P(Frames, ReplyEnd,
                         ::testing::Values(EndCase{"expected_length", "010402002A38EF", true},
                                           EndCase{"exception_reply", "018402C2C1", true},
                                           EndCase{"exception_with_a_broken_crc_when_due",
                                                   "018402C2C2", false},
                                           EndCase{"cut_short_when_due", "010402", false},
                                           EndCase{"too_long_at_once", "010402002A38EF00", true}));

TEST_F(PtyPeer, NothingArrivingIsATimeOutWithAnEmptyReply) {
    Open(30);
    const Exchange exchange = line_.Transact(kRequest, 7, 1);
    EXPECT_TRUE(exchange.reply.isEmpty());
    EXPECT_TRUE(exchange.timedOut);
    EXPECT_EQ(PeerRead(8), kRequest);
}

// The time-out is the device's response time: a reply longer on the wire
// than the time-out, sent at the line's pace, is read whole.
TEST_F(PtyPeer, ResponseTimeCoversTheFirstByteAndTheRestGetsItsWireTime) {
    constexpr int kWords = 123;
    QByteArray reply = QByteArray::fromHex("0104F6");
    for (int i = 0; i < kWords; ++i)
        reply += QByteArray::fromHex("1234");
    const uint16_t crc = vantor::rtu::Crc16(reply.constData(), static_cast<size_t>(reply.size()));
    reply.append(static_cast<char>(crc & 0xFF)).append(static_cast<char>(crc >> 8));
    // 4800 baud: 251 characters take 575 ms on the wire, the time-out is 150 ms.
    // Even the time-out and the margin together (379 ms) fall short of the
    // wire time, and a busy machine may delay the peer's first bytes or
    // stall it between two of them by most of that margin.
    Open(150, [](LinkSettings &s) {
        s.baud = 4800;
        s.characterMargin = 100; // the peer's pacing is a thread's, not a UART's
        s.silence = std::chrono::milliseconds(200);
    });
    peer_ = std::thread([&] {
        PeerRead(8);
        const auto start = std::chrono::steady_clock::now();
        const auto character = std::chrono::microseconds(2292);
        constexpr int kChunk = 10;
        for (int sent = 0; sent < reply.size(); sent += kChunk) {
            std::this_thread::sleep_until(start + character * (sent + kChunk));
            PeerWrite(reply.mid(sent, kChunk));
        }
    });
    const Exchange exchange = line_.Transact(kRequest, 5 + 2 * kWords, 1);
    peer_.join(); // it shares this test's locals
    EXPECT_FALSE(exchange.timedOut);
    EXPECT_EQ(exchange.reply.toHex(), reply.toHex());
}

// A pseudo-terminal, like many USB adapters, takes a request at once, while
// on the line it is still going out: the response time starts when the
// request has had its wire time, or the slave's answer to a long request at
// a low rate is taken for a time-out.
TEST_F(PtyPeer, ResponseTimeCountsFromTheEndOfTheRequestOnTheWire) {
    // 4800 baud: a 255-byte request (a 123-register write) takes 584 ms, far
    // more than the time-out, which leaves the peer most of the time-out to
    // answer in on a busy machine.
    const QByteArray request(255, '\x11');
    QByteArray reply = QByteArray::fromHex("01107535007B");
    const uint16_t crc = vantor::rtu::Crc16(reply.constData(), static_cast<size_t>(reply.size()));
    reply.append(static_cast<char>(crc & 0xFF)).append(static_cast<char>(crc >> 8));
    Open(250, [](LinkSettings &s) { s.baud = 4800; });
    peer_ = std::thread([&] {
        PeerRead(static_cast<int>(request.size()));
        // A slave answers once the whole request has reached it.
        std::this_thread::sleep_for(std::chrono::milliseconds(590));
        PeerWrite(reply);
    });
    const Clock::time_point before = Clock::now();
    const Exchange exchange = line_.Transact(request, 8, 1);
    peer_.join(); // it shares this test's locals
    EXPECT_FALSE(exchange.timedOut);
    EXPECT_EQ(exchange.reply.toHex(), reply.toHex());
    // The reply's latency counts from there too, not from the early drain:
    // else it holds the request's wire time, and so would a time-out learnt
    // from it.
    EXPECT_GE(exchange.sentAt - before, WireTime(line_.Settings(), int(request.size())));
    EXPECT_LT(exchange.finishedAt - exchange.sentAt, std::chrono::milliseconds(250));
}

TEST_F(PtyPeer, LateReplyIsDiscardedNotTakenForTheNextAnswer) {
    Open(30);
    Stages stages;
    peer_ = std::thread([&] {
        PeerRead(8);
        stages.Await(1); // the host has given up on the first reply
        PeerWrite(kReply);
        WaitUntilHostCanRead();
        stages.Reach(2);
        PeerRead(8);
        PeerWrite(kSecondReply);
    });
    const Exchange first = line_.Transact(kRequest, 7, 1);
    EXPECT_TRUE(first.timedOut);
    stages.Reach(1);
    stages.Await(2);
    const Exchange next = line_.Transact(kRequest, 7, 1);
    EXPECT_EQ(next.reply.toHex(), kSecondReply.toHex());
    peer_.join(); // it shares this test's locals
}

// A slave that queued the request sends the late reply and the next answer
// after it: after a time-out, a second frame within the watch makes the
// exchange unusable, whether it arrives in the same read, apart, or as late
// as a slave sends its next frame, a silence or more after the first.
struct ArrivalCase {
    const char *name;
    int gapMs; // between the two frames; 0: both in one write
};

void PrintTo(const ArrivalCase &c, std::ostream *os) { *os << c.name; }

class QueuedLateReply : public PtyPeer, public ::testing::WithParamInterface<ArrivalCase> {};

TEST_P(QueuedLateReply, SecondFrameInTheWatchMakesTheExchangeUnusable) {
    const int gapMs = GetParam().gapMs;
    // The peer answers within the time-out, and the two frames come apart
    // within the watch, even when a busy machine holds the peer up.
    Open(300, [](LinkSettings &s) {
        s.lateGuard = std::chrono::microseconds(0);
        s.silence = std::chrono::milliseconds(100); // a watch of 400 ms
    });
    Stages stages;
    peer_ = std::thread([&] {
        PeerRead(8);
        stages.Await(1);
        PeerRead(8);
        if (gapMs > 0) {
            PeerWrite(kReply);
            std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
            PeerWrite(kSecondReply);
        } else {
            PeerWrite(kReply + kSecondReply);
        }
        PeerRead(8);
        PeerWrite(kSecondReply);
    });
    EXPECT_TRUE(line_.Transact(kRequest, 7, 1).timedOut);
    stages.Reach(1);
    const Exchange spoilt = line_.Transact(kRequest, 7, 1);
    EXPECT_TRUE(spoilt.unusable);
    EXPECT_EQ(spoilt.lateReplies, 1);
    EXPECT_EQ(spoilt.lateStation, 1);
    EXPECT_EQ(spoilt.reply.toHex(), (kReply + kSecondReply).toHex());
    // One frame alone in its watch is taken, and the watch ends with it.
    const Exchange good = line_.Transact(kRequest, 7, 1);
    EXPECT_FALSE(good.unusable);
    EXPECT_EQ(good.reply.toHex(), kSecondReply.toHex());
    peer_.join(); // it shares this test's locals
}

INSTANTIATE_TEST_SUITE_P(Arrival, QueuedLateReply,
                         ::testing::Values(ArrivalCase{"apart", 5}, ArrivalCase{"together", 0},
                                           ArrivalCase{"two_silences_apart", 200}),
                         [](const auto &info) { return std::string(info.param.name); });

// Every late reply lengthens its station's guard to cover the lateness
// seen, up to ten reply time-outs; the late reply that the guard then
// catches is thrown away.
struct GuardCase {
    const char *name;
    int timeoutMs;
    int lateMs; // after the host gave up on the first request
    bool capped;
};

void PrintTo(const GuardCase &c, std::ostream *os) { *os << c.name; }

class GuardGrowth : public PtyPeer, public ::testing::WithParamInterface<GuardCase> {};

TEST_P(GuardGrowth, CoversTheLatenessSeen) {
    const GuardCase &c = GetParam();
    const auto first = std::chrono::milliseconds(1);
    Open(c.timeoutMs, [&](LinkSettings &s) { s.lateGuard = first; });
    Stages stages;
    peer_ = std::thread([&] {
        PeerRead(8);
        stages.Await(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(c.lateMs));
        // The late answer goes out with the next request's, while the host waits for it.
        tcflush(master_, TCIFLUSH);
        PeerRead(8);
        PeerWrite(kReply + kSecondReply);
        stages.Await(2);
        tcflush(master_, TCIFLUSH); // the requests sent while the peer slept
        stages.Reach(3);
        PeerRead(8);
        stages.Await(4);
        PeerWrite(kReply); // late again, now inside the guard
        PeerRead(8);
        PeerWrite(kSecondReply);
    });
    EXPECT_TRUE(line_.Transact(kRequest, 7, 1).timedOut);
    stages.Reach(1);
    Exchange spoilt;
    for (int i = 0; i < 100; ++i) {
        spoilt = line_.Transact(kRequest, 7, 1);
        if (!spoilt.timedOut)
            break;
    }
    EXPECT_TRUE(spoilt.unusable);
    // The exchange tells the lateness too, for a time-out learnt per station.
    EXPECT_GE(spoilt.lateness, std::chrono::milliseconds(c.lateMs));
    const auto cap = std::chrono::milliseconds(c.timeoutMs * kGuardCapInTimeouts);
    const std::chrono::microseconds guard = line_.GuardOf(1);
    if (c.capped) {
        EXPECT_EQ(guard, cap);
    } else {
        EXPECT_GE(guard, std::chrono::milliseconds(c.lateMs + c.lateMs / 4));
        EXPECT_LE(guard, cap);
    }
    EXPECT_EQ(line_.GuardOf(2), std::chrono::microseconds(first)) << "another station's guard";

    stages.Reach(2);
    stages.Await(3);
    EXPECT_TRUE(line_.Transact(kRequest, 7, 1).timedOut);
    stages.Reach(4);
    const Exchange next = line_.Transact(kRequest, 7, 1);
    EXPECT_EQ(next.lateReplies, 1);
    EXPECT_FALSE(next.unusable);
    EXPECT_EQ(next.reply.toHex(), kSecondReply.toHex());
    peer_.join(); // it shares this test's locals
}

INSTANTIATE_TEST_SUITE_P(Lateness, GuardGrowth,
                         ::testing::Values(GuardCase{"grown", 500, 100, false},
                                           GuardCase{"capped", 50, 600, true}));

// A time-out the host chooses per request replaces the settings' one, and
// the first guard after it follows it unless --late-guard fixes one.
struct ChosenCase {
    const char *name;
    int settingsMs;
    int chosenMs;    // 0: none chosen
    int lateGuardMs; // -1: auto
    int waitMs;      // the time-out that expires
    int guardMs;
};

void PrintTo(const ChosenCase &c, std::ostream *os) { *os << c.name; }

class ChosenTimeout : public PtyPeer, public ::testing::WithParamInterface<ChosenCase> {};

TEST_P(ChosenTimeout, ReplacesTheSettingsOneAndTheGuardFollowsIt) {
    const ChosenCase &c = GetParam();
    Open(c.settingsMs, [&](LinkSettings &s) {
        if (c.lateGuardMs >= 0)
            s.lateGuard = std::chrono::milliseconds(c.lateGuardMs);
    });
    if (c.chosenMs > 0)
        line_.SetReplyTimeout(std::chrono::milliseconds(c.chosenMs));
    StopAfterPatience();
    const Exchange silent = line_.Transact(kRequest, 7, 1);
    FinishWatchdog();
    EXPECT_TRUE(silent.timedOut);
    EXPECT_GE(silent.finishedAt - silent.sentAt, std::chrono::milliseconds(c.waitMs));
    // Generous: only a wait for the other time-out would take this long.
    EXPECT_LT(silent.finishedAt - silent.sentAt, std::chrono::milliseconds(c.waitMs + 2500));
    EXPECT_EQ(line_.GuardOf(1), std::chrono::milliseconds(c.guardMs));
}

INSTANTIATE_TEST_SUITE_P(Cases, ChosenTimeout,
                         ::testing::Values(ChosenCase{"none_chosen", 50, 0, -1, 50, 50},
                                           ChosenCase{"shorter", 5000, 20, -1, 20, 20},
                                           ChosenCase{"longer", 20, 150, -1, 150, 150},
                                           ChosenCase{"guard_fixed", 5000, 20, 100, 20, 100}),
                         [](const auto &info) { return std::string(info.param.name); });

// What the line tells of its guards, watches and thrown-away bytes, with
// the reasons. Each case's notes in order, whole; a "~" stands for a span
// the line measured, which is only told, never judged.
enum class Script {
    StrayBytes,            // bytes wait on the line before the one request
    LateReplyWaiting,      // after a time-out its reply waits at the next request
    SecondFrameInTheWatch, // after a time-out the next request gets two frames
};

struct NoteCase {
    const char *name;
    Script script;
    std::function<void(LinkSettings &)> adjust;
    std::vector<const char *> notes;
};

void PrintTo(const NoteCase &c, std::ostream *os) { *os << c.name; }

const char kGuardNote[] = "st1 guard up to ~ before sending: the last request timed out and its "
                          "late reply may still come";
const char kCaughtNote[] = "st1 threw away 01 04 02 00 2A 38 EF: a late reply, caught by the guard";

bool MatchesNote(const QString &note, const char *expected) {
    QStringList parts;
    for (const QString &part : QString::fromLatin1(expected).split(QLatin1Char('~')))
        parts << QRegularExpression::escape(part);
    const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(parts.join(QLatin1String("\\d+\\.\\d{3} ms"))));
    return pattern.match(note).hasMatch();
}

class LineNotes : public PtyPeer, public ::testing::WithParamInterface<NoteCase> {
  protected:
    void SetUp() override {
        PtyPeer::SetUp();
        line_.onNote = [this](const LineNote &note) {
            notes_ << QStringLiteral("st%1 ").arg(note.station) + note.text;
            if (note.text.startsWith(QLatin1String("watch ")))
                stages_.Reach(2);
        };
    }

    void StrayBytes() {
        PeerWrite(QByteArray::fromHex("AABBCC"));
        WaitUntilHostCanRead();
        peer_ = std::thread([this] {
            PeerRead(8);
            PeerWrite(kReply);
        });
        EXPECT_EQ(line_.Transact(kRequest, 7, 1).reply.toHex(), kReply.toHex());
    }
    // The late reply comes after the host gave up and waits at least 30 ms
    // for the next request, which is not answered.
    void LateReplyWaiting() {
        EXPECT_TRUE(line_.Transact(kRequest, 7, 1).timedOut);
        PeerRead(8);
        PeerWrite(kReply);
        WaitUntilHostCanRead();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(line_.Transact(kRequest, 7, 1).lateReplies, 1);
    }
    // The second frame goes out once the host has told that it holds the first.
    void SecondFrameInTheWatch() {
        peer_ = std::thread([this] {
            PeerRead(8);
            stages_.Await(1);
            PeerRead(8);
            PeerWrite(kReply);
            stages_.Await(2);
            PeerWrite(kSecondReply);
        });
        EXPECT_TRUE(line_.Transact(kRequest, 7, 1).timedOut);
        stages_.Reach(1);
        EXPECT_TRUE(line_.Transact(kRequest, 7, 1).unusable);
    }

    QStringList notes_;
    Stages stages_;
};

TEST_P(LineNotes, TellEachDecisionWithItsReason) {
    const NoteCase &c = GetParam();
    Open(2000, c.adjust);
    StopAfterPatience();
    switch (c.script) {
    case Script::StrayBytes:
        StrayBytes();
        break;
    case Script::LateReplyWaiting:
        LateReplyWaiting();
        break;
    case Script::SecondFrameInTheWatch:
        SecondFrameInTheWatch();
        break;
    }
    FinishWatchdog();
    if (peer_.joinable())
        peer_.join(); // it shares this test's members
    ASSERT_EQ(notes_.size(), static_cast<int>(c.notes.size()))
        << notes_.join(QLatin1Char('\n')).toStdString();
    for (int i = 0; i < notes_.size(); ++i)
        EXPECT_TRUE(MatchesNote(notes_[i], c.notes[size_t(i)])) << notes_[i].toStdString();
}

// The guards' first values are short or long beside the late reply's 30 ms.
INSTANTIATE_TEST_SUITE_P(
    Decisions, LineNotes,
    ::testing::Values(
        NoteCase{"stray_bytes_read_away_in_the_silence",
                 Script::StrayBytes,
                 {},
                 {"st1 threw away AA BB CC: bytes on the line before the request, read away in "
                  "its silence"}},
        NoteCase{"stale_bytes_flushed_without_a_silence",
                 Script::StrayBytes,
                 [](LinkSettings &s) { s.silence = std::chrono::microseconds(0); },
                 {"st1 threw away 3 bytes unread: they were waiting as the request went out"}},
        NoteCase{"guard_grown",
                 Script::LateReplyWaiting,
                 [](LinkSettings &s) {
                     s.replyTimeout = std::chrono::milliseconds(100);
                     s.lateGuard = std::chrono::milliseconds(1);
                 },
                 {kGuardNote, kCaughtNote,
                  "st1 guard 1.000 ms -> ~: a late reply ended ~ after the time-out that began "
                  "the watch; a quarter more covers the spread"}},
        NoteCase{"guard_capped",
                 Script::LateReplyWaiting,
                 [](LinkSettings &s) { s.replyTimeout = std::chrono::milliseconds(1); },
                 {kGuardNote, kCaughtNote,
                  "st1 guard 1.000 ms -> 10.000 ms: a late reply ended ~ after the time-out that "
                  "began the watch; a guard grows to 10 reply time-outs at most"}},
        NoteCase{"guard_long_enough_already",
                 Script::LateReplyWaiting,
                 [](LinkSettings &s) {
                     s.replyTimeout = std::chrono::milliseconds(1);
                     s.lateGuard = std::chrono::seconds(5);
                 },
                 {kGuardNote, kCaughtNote,
                  "st1 guard stays 5000.000 ms: a late reply ended ~ after the time-out that "
                  "began the watch; the guard covers that already"}},
        NoteCase{"second_frame_in_the_watch",
                 Script::SecondFrameInTheWatch,
                 [](LinkSettings &s) {
                     s.replyTimeout = std::chrono::milliseconds(300);
                     s.lateGuard = std::chrono::microseconds(0);
                     s.silence = std::chrono::milliseconds(100); // a watch of 400 ms
                 },
                 {kGuardNote,
                  "st1 watch ~: a time-out is not yet cleared, so the reply is held to see "
                  "whether a second frame follows",
                  "st1 threw away 01 04 02 00 2A 38 EF 01 04 02 00 07 F8 F2: a second frame "
                  "followed within the watch, so one of them is a late reply and neither can be "
                  "told for the answer",
                  "st1 guard 0.000 ms -> ~: a late reply ended ~ after the time-out that began "
                  "the watch; a quarter more covers the spread"}}),
    [](const auto &info) { return std::string(info.param.name); });

// A stop ends the wait in flight, however long its time-out.
TEST_F(PtyPeer, StopEndsTheWaitForAReply) {
    Open(60000);
    peer_ = std::thread([this] {
        PeerRead(8);
        stop_ = true;
    });
    const Exchange exchange = line_.Transact(kRequest, 7, 1);
    EXPECT_TRUE(exchange.stopped);
    EXPECT_FALSE(exchange.timedOut);
    EXPECT_FALSE(exchange.lineLost);
}

TEST_F(PtyPeer, BroadcastWaitsForNoReply) {
    Open();
    const Exchange exchange = line_.Transact(kRequest, 0, 1);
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
    const Exchange exchange = line_.Transact(kRequest, 7, 1);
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
