// Owed replies and syncs on the host's line, against a slave on the other
// side of a pseudo-terminal pair that answers late from the tests' tagged
// memory: one that queues the requests that come while it is late, and one
// that drops them. The slave is late by requests, not by time: a reply it
// holds goes out when so many more requests have come, so each exchange
// meets the same slave however busy the machine is.
#include "line/serial_line.h"

#include "support/scripted_slave.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QStringList>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vantor::poll {
namespace {

using test::ScriptedSlave;

// What the slave does with the request that comes n-th.
struct Act {
    enum Kind { Answer, Hold, Silent, Refuse, Garble } kind = Answer;
    // Hold: its reply goes out once so many more requests have come; Garble:
    // a damaged copy goes out at once, and the reply so.
    int until = 0;
};

enum class Busy { Queue, Drop };

// A slave that is busy while it holds a reply: it queues the requests that
// come meanwhile and answers them in turn afterwards, or drops them.
class LateSlave {
  public:
    LateSlave(int fd, Busy busy, bool sumVariant, std::vector<Act> acts)
        : fd_(fd), busy_(busy), acts_(std::move(acts)), memory_(ScriptedSlave::Memory::Tagged) {
        memory_.sumVariant = sumVariant;
        frameSize_ = sumVariant ? 22 : 8;
        thread_ = std::thread([this] { Serve(); });
    }
    ~LateSlave() {
        stop_ = true;
        thread_.join();
    }

    std::vector<QByteArray> Heard() {
        std::lock_guard<std::mutex> lock(mutex_);
        return heard_;
    }

  private:
    void Serve() {
        for (QByteArray request; Read(&request);) {
            const int index = static_cast<int>(Count(request));
            if (held_.isEmpty()) {
                Take(index, request);
                continue;
            }
            if (busy_ == Busy::Queue)
                queued_.push_back({index, request});
            if (--holdLeft_ > 0)
                continue;
            Write(held_);
            held_.clear();
            // A queued answer follows the late one as the next frame, not in its bytes.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            while (!queued_.empty() && held_.isEmpty()) {
                const auto next = queued_.front();
                queued_.erase(queued_.begin());
                Take(next.first, next.second);
            }
        }
    }

    size_t Count(const QByteArray &request) {
        std::lock_guard<std::mutex> lock(mutex_);
        heard_.push_back(request);
        return heard_.size() - 1;
    }

    void Take(int index, const QByteArray &request) {
        const Act act = index < static_cast<int>(acts_.size()) ? acts_[size_t(index)] : Act{};
        const QByteArray reply = memory_.Answer(request);
        switch (act.kind) {
        case Act::Answer:
            Write(reply);
            break;
        case Act::Hold:
            held_ = reply;
            holdLeft_ = act.until;
            break;
        case Act::Silent:
            break;
        case Act::Refuse:
            Write(test::Spoil(reply, test::Fault::Exception));
            break;
        case Act::Garble:
            Write(test::Spoil(reply, test::Fault::Corrupt));
            held_ = reply;
            holdLeft_ = act.until;
            break;
        }
    }

    bool Read(QByteArray *request) {
        request->clear();
        while (request->size() < frameSize_) {
            pollfd in{fd_, POLLIN, 0};
            if (stop_)
                return false;
            if (::poll(&in, 1, 20) <= 0)
                continue;
            char byte[64];
            const ssize_t n = ::read(fd_, byte, size_t(frameSize_ - request->size()));
            if (n <= 0)
                return false;
            request->append(byte, int(n));
        }
        return true;
    }

    void Write(const QByteArray &bytes) {
        ASSERT_EQ(::write(fd_, bytes.constData(), size_t(bytes.size())), bytes.size());
    }

    const int fd_;
    const Busy busy_;
    const std::vector<Act> acts_;
    ScriptedSlave memory_;
    int frameSize_ = 8;
    QByteArray held_;
    int holdLeft_ = 0;
    std::vector<std::pair<int, QByteArray>> queued_;
    std::mutex mutex_;
    std::vector<QByteArray> heard_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Four-word blocks of station 1 at words 400 and 500: their replies look
// alike and carry different words.
QByteArray CrcRead(int word, int count) {
    QByteArray frame(1, '\x01');
    frame.append('\x04');
    test::PutBe16(frame, uint32_t(test::kInputRegisterBase + word));
    test::PutBe16(frame, uint32_t(count));
    return WithCrc(frame);
}

QByteArray SumRead(int word, int count) {
    QByteArray frame(21, '\0');
    frame[2] = 0; // a read
    frame[4] = 1; // station
    frame[6] = 3; // words
    frame[9] = char(word >> 8);
    frame[10] = char(word & 0xFF);
    frame[11] = char(count >> 8);
    frame[12] = char(count & 0xFF);
    frame[0] = 22;
    uint8_t sum = 0;
    for (char byte : frame)
        sum = uint8_t(sum + uint8_t(byte));
    return frame + char(sum);
}

QByteArray CrcWrite(int word, int value) {
    QByteArray frame(1, '\x01');
    frame.append('\x06');
    test::PutBe16(frame, uint32_t(test::kHoldingBase + word));
    test::PutBe16(frame, uint32_t(value));
    return WithCrc(frame);
}

class OwedLine : public ::testing::Test {
  protected:
    void SetUp() override {
        termios raw{};
        cfmakeraw(&raw);
        char name[128] = {};
        ASSERT_EQ(openpty(&master_, &slave_, name, &raw, nullptr), 0);
        LinkSettings settings;
        settings.device = QString::fromLocal8Bit(name);
        settings.baud = 115200;
        // Far longer than the slave takes to answer on a busy machine; the
        // late replies wait for requests, not for time.
        settings.replyTimeout = std::chrono::milliseconds(300);
        settings.lateGuard = std::chrono::microseconds(0);
        QString error;
        ASSERT_TRUE(line_.Open(settings, &error)) << error.toStdString();
        line_.onNote = [this](const LineNote &note) { notes_ << note.text; };
    }
    void TearDown() override {
        peer_.reset();
        close(master_);
        close(slave_);
    }

    void Start(Busy busy, std::vector<Act> acts, Framing framing = Framing::Crc) {
        line_.SetFraming(framing);
        peer_ =
            std::make_unique<LateSlave>(master_, busy, framing == Framing::Sum, std::move(acts));
    }

    // An exchange for `request` ends without a reply, or with its own.
    Exchange Expect(const QByteArray &request, int expected, bool answered) {
        const Exchange exchange = line_.Transact(request, expected, 1);
        ScriptedSlave memory(ScriptedSlave::Memory::Tagged);
        memory.sumVariant = sumVariant_;
        const QByteArray own = memory.Answer(request);
        if (answered)
            EXPECT_EQ(exchange.reply.toHex(' ').toStdString(), own.toHex(' ').toStdString());
        else
            EXPECT_TRUE(exchange.reply.isEmpty()) << exchange.reply.toHex(' ').toStdString();
        EXPECT_NE(exchange.timedOut, answered);
        return exchange;
    }

    QStringList NotesLike(const char *pattern) const {
        return notes_.filter(QRegularExpression(QString::fromLatin1(pattern)));
    }

    int master_ = -1;
    int slave_ = -1;
    SerialLine line_;
    std::unique_ptr<LateSlave> peer_;
    QStringList notes_;
    bool sumVariant_ = false;
};

// The first block's first try is answered late, after its retry has gone
// out, and the retry's own reply later still: it is owed when the second
// block is asked for, and a slave that queues sends it first.
TEST_F(OwedLine, AQueuedLateReplyIsThrownAwayBeforeTheSync) {
    Start(Busy::Queue, {{Act::Hold, 1}, {Act::Hold, 1}});
    const QByteArray b4 = CrcRead(400, 4), b5 = CrcRead(500, 4);
    Expect(b4, 13, false);
    Expect(b4, 13, true); // the first try's reply: the same block's data
    Expect(b5, 13, true);
    const std::vector<QByteArray> heard = peer_->Heard();
    ASSERT_EQ(heard.size(), 4u);
    EXPECT_EQ(heard[2].toHex().toStdString(), CrcRead(500, 1).toHex().toStdString())
        << "the sync: a word from where the next block begins";
    EXPECT_EQ(heard[3], b5);
    EXPECT_EQ(NotesLike("^sync 01 04 77 35 00 01 .* before the request: replies of 04/13 bytes "
                        "are owed, .* the sync's \\(04/7 bytes\\) looks like none$")
                  .size(),
              1)
        << notes_.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(NotesLike("^threw away 01 04 08 .*: a reply owed to an earlier request \\(04/13 "
                        "bytes\\), so not the sync's reply$")
                  .size(),
              1)
        << notes_.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(NotesLike("^sync answered").size(), 1);
    EXPECT_FALSE(line_.Owes(1));
}

// The slave drops what comes while it is late: the first block's retry, and
// the sync before the second, whose late reply comes instead.
TEST_F(OwedLine, ALateReplyOfASlaveThatDropsIsThrownAwayAndTheSyncTriedAgain) {
    Start(Busy::Drop, {{Act::Hold, 2}});
    const QByteArray b4 = CrcRead(400, 4), b5 = CrcRead(500, 4);
    Expect(b4, 13, false);
    Expect(b4, 13, false);
    const Exchange failed = Expect(b5, 13, false); // the sync's time-out, the request's try
    EXPECT_EQ(failed.lateReplies, 1);
    Expect(b5, 13, true);
    const std::vector<QByteArray> heard = peer_->Heard();
    ASSERT_EQ(heard.size(), 5u);
    EXPECT_EQ(heard[2], CrcRead(500, 1));
    EXPECT_EQ(heard[3], CrcRead(500, 2)) << "the first sync's reply is owed now";
    EXPECT_EQ(heard[4], b5);
    EXPECT_EQ(NotesLike("^sync timed out: the request is not sent and counts as a failed try; "
                        "replies of 04/7 bytes, 04/13 bytes are owed now$")
                  .size(),
              1)
        << notes_.join(QLatin1Char('\n')).toStdString();
}

// The sum variant's syncs are its own frames.
TEST_F(OwedLine, TheSumVariantSyncsWithItsOwnFrames) {
    sumVariant_ = true;
    Start(Busy::Queue, {{Act::Hold, 1}, {Act::Hold, 1}}, Framing::Sum);
    const QByteArray b4 = SumRead(400, 4), b5 = SumRead(500, 4);
    Expect(b4, 13, false);
    Expect(b4, 13, true);
    Expect(b5, 13, true);
    const std::vector<QByteArray> heard = peer_->Heard();
    ASSERT_EQ(heard.size(), 4u);
    EXPECT_EQ(heard[2], SumRead(500, 1));
    EXPECT_EQ(heard[3], b5);
}

// A sync that gets no reply is the request's failed try; the next sync
// must look like neither the owed reply nor the first sync's.
TEST_F(OwedLine, ASyncThatTimesOutIsOwedAndTheNextOneLooksDifferent) {
    Start(Busy::Queue, {{Act::Silent}, {Act::Silent}});
    const QByteArray b4 = CrcRead(400, 4), b5 = CrcRead(500, 4);
    Expect(b4, 13, false);
    Expect(b5, 13, false);
    EXPECT_TRUE(line_.Owes(1));
    Expect(b5, 13, true);
    const std::vector<QByteArray> heard = peer_->Heard();
    ASSERT_EQ(heard.size(), 4u);
    EXPECT_EQ(heard[1], CrcRead(500, 1));
    EXPECT_EQ(heard[2], CrcRead(500, 2));
    EXPECT_EQ(heard[3], b5);
    EXPECT_FALSE(line_.Owes(1));
}

// An exception to a sync counts as its reply only when no owed request
// may have had it: a sync of the owed reads' own function waits on, and a
// write's sync, a read of holding registers, does not.
struct ExceptionCase {
    const char *name;
    QByteArray owing; // fails first, never answered
    int owingExpected;
    QByteArray next;
    int nextExpected;
    bool counts;
};

void PrintTo(const ExceptionCase &c, std::ostream *os) { *os << c.name; }

class ExceptionToASync : public OwedLine, public ::testing::WithParamInterface<ExceptionCase> {};

TEST_P(ExceptionToASync, CountsOnlyWhenNoOwedRequestMayHaveHadIt) {
    const ExceptionCase &c = GetParam();
    Start(Busy::Queue, {{Act::Silent}, {Act::Refuse}});
    Expect(c.owing, c.owingExpected, false);
    const Exchange exchange = line_.Transact(c.next, c.nextExpected, 1);
    const std::vector<QByteArray> heard = peer_->Heard();
    if (c.counts) {
        EXPECT_FALSE(exchange.timedOut);
        ASSERT_EQ(heard.size(), 3u);
        EXPECT_EQ(heard[2], c.next);
        EXPECT_EQ(NotesLike("^sync answered").size(), 1);
    } else {
        EXPECT_TRUE(exchange.timedOut);
        EXPECT_EQ(exchange.lateReplies, 1);
        ASSERT_EQ(heard.size(), 2u) << "the request was sent";
        EXPECT_EQ(NotesLike("^threw away 01 84 02 .*: an exception to function 04, which an owed "
                            "request may have had as well, so it cannot be told for the sync's "
                            "reply$")
                      .size(),
                  1)
            << notes_.join(QLatin1Char('\n')).toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Owed, ExceptionToASync,
    ::testing::Values(ExceptionCase{"of_the_owed_reads_function", CrcRead(400, 4), 13,
                                    CrcRead(500, 4), 13, false},
                      ExceptionCase{"of_a_function_nothing_owed_uses", CrcWrite(8, 1), 8,
                                    CrcWrite(9, 2), 8, true}),
    [](const auto &info) { return std::string(info.param.name); });

// A garbled reply leaves the station owing without a time-out: the owed
// reply thrown away later has no lateness to teach the guard.
TEST_F(OwedLine, AnOwedReplyAfterAGarbledOneLeavesTheGuardAlone) {
    Start(Busy::Queue, {{Act::Garble, 1}});
    const QByteArray b4 = CrcRead(400, 4);
    const Exchange garbled = line_.Transact(b4, 13, 1);
    EXPECT_FALSE(garbled.timedOut);
    EXPECT_TRUE(line_.Owes(1));
    const Exchange next = Expect(CrcRead(500, 4), 13, true);
    EXPECT_EQ(next.lateReplies, 1);
    EXPECT_EQ(line_.GuardOf(1), std::chrono::microseconds(0));
}

// A request whose reply looks like no owed one goes at once, and once its
// reply is in nothing is owed.
TEST_F(OwedLine, ARequestOfAnotherLookIsItsOwnSync) {
    Start(Busy::Queue, {{Act::Silent}});
    Expect(CrcRead(400, 4), 13, false);
    Expect(CrcRead(500, 6), 17, true);
    EXPECT_EQ(peer_->Heard().size(), 2u);
    EXPECT_EQ(NotesLike("^the request is its own sync: replies of 04/13 bytes are owed, and its "
                        "reply \\(04/17 bytes\\) looks like none of them$")
                  .size(),
              1);
    EXPECT_FALSE(line_.Owes(1));
}

} // namespace
} // namespace vantor::poll
