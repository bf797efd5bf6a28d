#include "image_fixture.h"
#include "protocol/requests.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Either store, as the parameter says, with a read of words from word 0 of
// station 1 in flight, whose replies the poll thread decodes.
class StoreBesideThePoll : public ImageFixture, public ::testing::WithParamInterface<bool> {
  protected:
    void PutReadInFlight(int words) {
        info.multiStation = GetParam() ? 1 : 0;
        inFlight.replyDataOffset = 3;
        inFlight.replyDataLength = 2 * words;
        inFlight.var.area = 3;
        inFlight.var.station = 1;
    }
    // The reply parsed and stored, as reply handling does.
    void StoreReply(const QByteArray &reply) {
        store->DecodeReply(Multi(), vantor::protocol::ParseReadReply(inFlight, reply));
    }

    PendingRequest inFlight{};
};

std::string StoreName(const ::testing::TestParamInfo<bool> &p) {
    return p.param ? "MultiStation" : "SingleStation";
}

// Every writer stores uniform values (all bytes of a block alike), so a reader
// that sees two different bytes in one block saw a store half done.
class ConcurrentAccess : public StoreBesideThePoll {
  protected:
    static constexpr int kWords = 8;
    static constexpr int kBits = 16;
    static constexpr int kRounds = 1500;

    void SetUp() override {
        StoreBesideThePoll::SetUp();
        PutReadInFlight(kWords);
    }

    void HostWrites() {
        for (int round = 0; round < kRounds; ++round) {
            const char byte = char(round);
            Write(3, "0", QByteArray(2 * kWords, byte), kWords);
            Write(1, "0.0", QByteArray(kBits, char(round & 1)), kBits);
        }
    }

    void PollDecodes() {
        for (int round = 0; round < kRounds; ++round)
            StoreReply(Bytes({1, 3, 2 * kWords}) + QByteArray(2 * kWords, char(0x80 | round)) +
                       Bytes({0, 0}));
    }

    void HostReads() {
        QByteArray words, bits;
        while (!stop.load()) {
            store->GetRegisterData(Multi(), 3, "0", 1, words, kWords);
            store->GetRegisterData(Multi(), 1, "0.0", 1, bits, kBits);
            if (words.count(words.at(0)) != words.size() || bits.count(bits.at(0)) != bits.size())
                torn.fetch_add(1);
        }
    }

    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
};

INSTANTIATE_TEST_SUITE_P(Store, ConcurrentAccess, ::testing::Bool(), StoreName);

TEST_P(ConcurrentAccess, ReadersNeverSeeAStoreHalfDone) {
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i)
        readers.emplace_back([this] { HostReads(); });
    std::thread writer([this] { HostWrites(); });
    std::thread poll([this] { PollDecodes(); });
    writer.join();
    poll.join();
    stop = true;
    for (std::thread &reader : readers)
        reader.join();
    EXPECT_EQ(torn.load(), 0);
}

// The poll loop stores whole replies of a 125-word block, alternating two
// patterns, while host threads read the block. A read must give one reply's
// words, never some of one and some of the other. In multi-station mode the
// writer also makes cells of another station as it goes, so that the index
// grows, and moves its cells, while the readers are inside it.
class OneMomentReads : public StoreBesideThePoll {
  protected:
    static constexpr int kWords = 125;
    static constexpr int kRounds = 10000;

    void SetUp() override {
        StoreBesideThePoll::SetUp();
        PutReadInFlight(kWords);
        for (int pattern = 0; pattern < 2; ++pattern) {
            QByteArray data;
            for (int w = 0; w < kWords; ++w)
                data += Bytes({PatternWord(pattern, w) >> 8, PatternWord(pattern, w) & 0xFF});
            replies[pattern] = Bytes({1, 4, 2 * kWords}) + data + Bytes({0, 0});
        }
        Decode(0); // the block holds a pattern before the first read
    }

    // Word w of a pattern names both the pattern and its own place, so that a
    // word from the other reply or from the wrong place shows.
    static int PatternWord(int pattern, int w) { return (pattern ? 0xB000 : 0x5000) | w; }

    void Decode(int pattern) { StoreReply(replies[pattern]); }

    void PollStoresReplies() {
        for (int round = 1; round <= kRounds; ++round) {
            Decode(round % 2);
            if (GetParam())
                Apply(3, round, Bytes({1, 2}), 1, 2);
        }
    }

    // The pattern that all `words` words of `out` belong to, or -1.
    static int PatternOf(const QByteArray &out, int words) {
        const int pattern = (uint8_t(out.at(1)) & 0xF0) == 0xB0 ? 1 : 0;
        for (int w = 0; w < words; ++w) {
            const int word = uint8_t(out.at(2 * w)) | uint8_t(out.at(2 * w + 1)) << 8;
            if (word != PatternWord(pattern, w))
                return -1;
        }
        return pattern;
    }

    void HostReads(int count) {
        QByteArray out;
        while (!stop.load()) {
            store->GetRegisterData(Multi(), 3, "0", 1, out, count);
            if (PatternOf(out, kWords) < 0)
                torn.fetch_add(1);
            reads.fetch_add(1);
        }
    }

    QByteArray replies[2];
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::atomic<int> reads{0};
};

INSTANTIATE_TEST_SUITE_P(Store, OneMomentReads, ::testing::Bool(), StoreName);

TEST_P(OneMomentReads, EveryReadIsAllOneReply) {
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i)
        readers.emplace_back([this] { HostReads(kWords); });
    PollStoresReplies();
    stop = true;
    for (std::thread &reader : readers)
        reader.join();
    EXPECT_EQ(torn.load(), 0);
    if (!GetParam())
        return;
    // Every cell that the writer made is still there, with its value.
    for (int address = 1; address <= kRounds; ++address)
        ASSERT_EQ(Hex(Read(3, std::to_string(2 * address).c_str(), 1, 2)), "01 02");
}

// Reads of the whole word area take longer than the gaps between replies, so
// that a writer overruns nearly every copy; they still finish, all one reply.
TEST_P(OneMomentReads, LongReadsFinishWhileRepliesKeepComing) {
    std::atomic<bool> readersDone{false};
    std::thread poll([&] {
        for (int round = 1; !readersDone.load(); ++round)
            Decode(round % 2);
    });
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i)
        readers.emplace_back([this] {
            QByteArray out;
            for (int read = 0; read < 5; ++read) {
                store->GetRegisterData(Multi(), 3, "0", 1, out, 65536);
                const QByteArray rest = out.mid(2 * kWords);
                if (PatternOf(out, kWords) < 0 || rest.count('\0') != rest.size())
                    torn.fetch_add(1);
            }
        });
    for (std::thread &reader : readers)
        reader.join();
    readersDone = true;
    poll.join();
    EXPECT_EQ(torn.load(), 0);
}

} // namespace
