// The driver under load from every side at once, as a host may drive it: the
// poll loop against a scripted PLC on one thread (with lost, corrupt and
// misaddressed replies), readers and writers of the image on four threads, and
// a thread that keeps registering variables. Under ThreadSanitizer this finds
// data races and lock-order faults; everywhere it checks that every value a
// reader sees belongs to its location, and that once the load stops the image
// comes to agree with the PLC.
#include "driver/vantor_core9.h"
#include "support/scripted_slave.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kWordsUsed = 192;
constexpr int kMaxWords = 16; // maxUnitsPerRequest
constexpr int kPolls = 20000;
constexpr int kAccessRounds = 4000;
constexpr int kRegistrations = 800;
// Far beyond any honest run, even under a sanitizer on a busy machine: only a
// deadlock takes this long.
constexpr auto kDeadlockLimit = std::chrono::minutes(5);

int CallbackSink(int32_t, int32_t, int32_t, int32_t) { return 0; }

// Runs each named job on its own thread. When they are not all done within
// the limit, the driver's locks are taken to be deadlocked: the stuck jobs are
// named and the process aborts, since a blocked thread cannot be stopped.
void RunWithWatchdog(const std::vector<std::pair<std::string, std::function<void()>>> &jobs) {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<bool> done(jobs.size(), false);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < jobs.size(); ++i) {
        threads.emplace_back([&, i] {
            jobs[i].second();
            const std::lock_guard<std::mutex> lock(mutex);
            done[i] = true;
            changed.notify_all();
        });
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        const auto allDone = [&] {
            for (bool d : done)
                if (!d)
                    return false;
            return true;
        };
        if (!changed.wait_for(lock, kDeadlockLimit, allDone)) {
            for (size_t i = 0; i < jobs.size(); ++i)
                if (!done[i])
                    std::fprintf(stderr, "deadlock: %s never finished\n", jobs[i].first.c_str());
            std::abort();
        }
    }
    for (std::thread &thread : threads)
        thread.join();
}

QByteArray WordValues(const std::vector<uint16_t> &words) {
    QByteArray bytes;
    for (uint16_t w : words)
        bytes.append(char(w & 0xFF)).append(char(w >> 8));
    return bytes;
}

class PollStress : public testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        info.multiStation = GetParam() ? 1 : 0;
        info.defaultStation = 1;
        info.maxUnitsPerRequest = kMaxWords;
        info.retryLimit = 1;
        info.writeMode = 2;
        core->SetComInfo(&info);
        core->RegisterCallback(&CallbackSink, 0);
        core->CompileReadList(AllWords());
    }

    int Station(std::minstd_rand &rng) const { return info.multiStation ? 1 + rng() % 2 : 1; }
    std::vector<int> Stations() const {
        return info.multiStation ? std::vector<int>{1, 2} : std::vector<int>{1};
    }

    QList<VarDesc> AllWords() const {
        QList<VarDesc> vars;
        for (int station : Stations()) {
            VarDesc var{};
            var.area = 3;
            var.station = uint8_t(station);
            var.addressText = QStringLiteral("0");
            var.name = QStringLiteral("all");
            var.count = kWordsUsed;
            vars.append(var);
        }
        return vars;
    }

    // The poll thread: each frame goes to the PLC, and every few exchanges the
    // line loses the reply, corrupts it or delivers another station's.
    void Poll() {
        for (int i = 0; i < kPolls; ++i) {
            PendingRequest *request = core->ComCommunication();
            if (!request) {
                std::this_thread::yield();
                continue;
            }
            QByteArray reply = plc.Answer(request->frame);
            if (i % 23 == 5) {
                reply.clear();
            } else if (i % 23 == 11 && reply.size() > 3) {
                reply[3] = char(reply[3] ^ 0x5A);
            } else if (i % 23 == 17 && !reply.isEmpty()) {
                reply[0] = char(uint8_t(reply[0]) == 1 ? 2 : 1);
                FixCrc(reply, reply.size());
            }
            core->DataCom(reply, reply.size());
        }
    }

    // Checks that every word read carries its location's tag (or is still
    // the image's initial zero).
    void Read(unsigned seed) {
        std::minstd_rand rng(seed);
        QByteArray out;
        for (int i = 0; i < kAccessRounds; ++i) {
            const int station = Station(rng);
            const int first = int(rng() % kWordsUsed);
            const int count = std::min(1 + int(rng() % kMaxWords), kWordsUsed - first);
            if (core->GetRegisterData(3, QString::number(2 * first), station, out, count) != 1)
                failedReads.fetch_add(1);
            for (int k = 0; k < count; ++k) {
                const uint16_t value = uint16_t(uint8_t(out[2 * k]) | uint8_t(out[2 * k + 1]) << 8);
                if (value != 0 && (value & 0xFF) != vantor::test::WordTag(station, first + k))
                    strayValues.fetch_add(1);
            }
        }
    }

    // Queues writes of tagged values, as the host's write path does.
    void Write(unsigned seed, uint8_t writer) {
        std::minstd_rand rng(seed);
        for (int i = 0; i < kAccessRounds; ++i) {
            const int station = Station(rng);
            const int first = int(rng() % kWordsUsed);
            const int count = std::min(1 + int(rng() % (kMaxWords / 2)), kWordsUsed - first);
            std::vector<uint16_t> words;
            for (int k = 0; k < count; ++k)
                words.push_back(
                    vantor::test::TaggedValue(station, first + k, uint8_t(writer << 6 | (i & 63))));
            core->SetRegisterData(QStringLiteral("w"), 3, QString::number(2 * first), station,
                                  WordValues(words), count, 4, writer);
        }
    }

    // Recompiles the cyclic list, queues one-shot reads and appends blocks.
    void Register(unsigned seed) {
        std::minstd_rand rng(seed);
        for (int i = 0; i < kRegistrations; ++i) {
            const int station = Station(rng);
            const int first = int(rng() % kWordsUsed);
            const int count = std::min(1 + int(rng() % kMaxWords), kWordsUsed - first);
            switch (i % 3) {
            case 0: {
                QList<VarDesc> vars = i % 2 ? AllWords() : QList<VarDesc>();
                VarDesc var{};
                var.area = 3;
                var.station = uint8_t(station);
                var.addressText = QString::number(2 * first);
                var.count = count;
                vars.append(var);
                core->CompileReadList(vars);
                break;
            }
            case 1: {
                PlcVar var{};
                var.requestKind = 9;
                var.hostId = i;
                var.area = 3;
                var.addressText = QString::number(2 * first);
                var.station = station;
                var.count = count;
                core->AddListOnceReadVar(var, 0);
                break;
            }
            default: {
                PlcVar block{};
                block.hostId = -1;
                block.area = 3;
                block.address = first;
                block.station = station;
                block.count = count;
                core->AddListReadVar(block);
            }
            }
            std::this_thread::yield();
        }
    }

    // With the load gone: send what is queued, then read every block once
    // more over a clean line.
    void Settle() {
        core->CompileReadList(AllWords());
        for (int i = 0; i < 20000 && info.cycleFinished == 0; ++i) {
            PendingRequest *request = core->ComCommunication();
            if (!request)
                continue;
            // Compiled blocks are reads for no host id; anything else came
            // from a queue.
            const bool queued = request->var.direction != 0 || request->var.hostId != -1;
            const QByteArray reply = plc.Answer(request->frame);
            core->DataCom(reply, reply.size());
            if (queued)
                core->CompileReadList(AllWords()); // the cycle counts from the last write
        }
    }

    ComInfo info{};
    std::unique_ptr<VantorCore9> core = std::make_unique<VantorCore9>();
    // Used by the poll thread only, until it has finished.
    vantor::test::ScriptedSlave plc{vantor::test::ScriptedSlave::Memory::Tagged};
    std::atomic<int> strayValues{0};
    std::atomic<int> failedReads{0};
};

TEST_P(PollStress, ConcurrentHostsSeeOnlyRealValuesAndTheImageSettlesOnThePlc) {
    RunWithWatchdog({
        {"poll loop", [this] { Poll(); }},
        {"reader 1", [this] { Read(11); }},
        {"reader 2", [this] { Read(12); }},
        {"writer 1", [this] { Write(21, 1); }},
        {"writer 2", [this] { Write(22, 2); }},
        {"registration", [this] { Register(31); }},
    });
    EXPECT_EQ(strayValues.load(), 0) << "values that belong to no location";
    EXPECT_EQ(failedReads.load(), 0);

    Settle();
    ASSERT_EQ(info.cycleFinished, 1) << "the cycle never completed over a clean line";
    const PendingRequest *next = core->ComCommunication();
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->var.direction, 0) << "no write is left in the queue";
    for (int station : Stations()) {
        QByteArray out;
        ASSERT_EQ(core->GetRegisterData(3, QStringLiteral("0"), station, out, kWordsUsed), 1);
        for (int w = 0; w < kWordsUsed; ++w) {
            const uint16_t value = uint16_t(uint8_t(out[2 * w]) | uint8_t(out[2 * w + 1]) << 8);
            ASSERT_EQ(value, plc.Word(station, w)) << "station " << station << " word " << w;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, PollStress, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &param) {
                             return param.param ? "MultiStation" : "SingleStation";
                         });

} // namespace
