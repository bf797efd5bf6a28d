#include "image_fixture.h"

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Every writer stores uniform values (all bytes of a block alike), so a reader
// that sees two different bytes in one block saw a store half done.
class ConcurrentAccess : public ImageFixture, public ::testing::WithParamInterface<bool> {
  protected:
    static constexpr int kWords = 8;
    static constexpr int kBits = 16;
    static constexpr int kRounds = 1500;

    void SetUp() override { info.multiStation = GetParam() ? 1 : 0; }

    void HostWrites() {
        for (int round = 0; round < kRounds; ++round) {
            const char byte = char(round);
            Write(3, "0", QByteArray(2 * kWords, byte), kWords);
            Write(1, "0.0", QByteArray(kBits, char(round & 1)), kBits);
        }
    }

    // The poll thread stores the data of accepted replies.
    void PollDecodes() {
        for (int round = 0; round < kRounds; ++round)
            Decode(3, 0, 2 * kWords, QByteArray(2 * kWords, char(0x80 | round)));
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

INSTANTIATE_TEST_SUITE_P(Store, ConcurrentAccess, ::testing::Bool(),
                         [](const auto &p) { return p.param ? "MultiStation" : "SingleStation"; });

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

} // namespace
