#include "vars/request_lists.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <ostream>
#include <vector>

namespace {

// The registration room with the settings record the tests hand it, and
// copies of its lists.
class Registration {
  public:
    void SetComInfo(ComInfo *settings) { info = settings; }
    int AddListReadVar(const PlcVar &block) { return lists.AddListReadVar(block); }
    int AddListWriteVar(const PlcVar &var, int force) { return lists.AddListWriteVar(var, force); }
    int AddListOnceReadVar(PlcVar &var, int force) {
        return lists.AddListOnceReadVar(info, var, force);
    }
    // Appends as it stands, as a forced one-shot read does.
    void AppendOnce(PlcVar var) { lists.AddListOnceReadVar(info, var, 1); }
    QList<PlcVar> cyclicList() { return lists.Lock().List(vantor::vars::kSourceCyclic); }
    QList<PlcVar> writeQueue() { return lists.Lock().List(vantor::vars::kSourceWrites); }
    QList<PlcVar> onceQueue() { return lists.Lock().List(vantor::vars::kSourceOnce); }

  private:
    vantor::vars::RequestLists lists;
    ComInfo *info = nullptr;
};

constexpr int kInt32Max = std::numeric_limits<int32_t>::max();

PlcVar Record(int station, int area, int address, int count) {
    PlcVar v{};
    v.station = station;
    v.area = area;
    v.address = address;
    v.count = count;
    return v;
}

// --- Writes ---------------------------------------------------------------

struct Write {
    int station, area, address, count;
    char tag; // the value byte, to tell writes apart
    int force;
};

struct Queued {
    int station, area, address, count;
    char tag;
    bool operator==(const Queued &o) const {
        return station == o.station && area == o.area && address == o.address && count == o.count &&
               tag == o.tag;
    }
};
void PrintTo(const Queued &q, std::ostream *os) {
    *os << "{station " << q.station << ", area " << q.area << ", " << q.address << "+" << q.count
        << " = '" << q.tag << "'}";
}

std::vector<Queued> Contents(const QList<PlcVar> &queue) {
    std::vector<Queued> out;
    for (const PlcVar &v : queue)
        out.push_back(
            {v.station, v.area, v.address, v.count, v.value.isEmpty() ? '?' : v.value[0]});
    return out;
}

PlcVar WriteRecord(const Write &w) {
    PlcVar v = Record(w.station, w.area, w.address, w.count);
    v.direction = 1;
    v.value = QByteArray(1, w.tag);
    return v;
}

struct WriteCase {
    const char *label;
    std::vector<Write> writes;
    std::vector<int> returns;
    std::vector<Queued> queue;
};
void PrintTo(const WriteCase &c, std::ostream *os) { *os << c.label; }

class WriteQueue : public testing::TestWithParam<WriteCase> {
  protected:
    std::unique_ptr<Registration> core = std::make_unique<Registration>();
};

TEST_P(WriteQueue, CoalescesOnlyWhereTheNewestValueStillWins) {
    const WriteCase &c = GetParam();
    std::vector<int> returns;
    for (const Write &w : c.writes)
        returns.push_back(core->AddListWriteVar(WriteRecord(w), w.force));
    EXPECT_EQ(returns, c.returns);
    EXPECT_EQ(Contents(core->writeQueue()), c.queue);
}

// h is the head: the write in flight or next, never replaced.
constexpr Write h{9, 3, 0, 1, 'h', 0};
constexpr Queued qh{9, 3, 0, 1, 'h'};

INSTANTIATE_TEST_SUITE_P(
    Coalescing, WriteQueue,
    testing::Values(
        WriteCase{"empty queue appends", {{1, 3, 100, 2, 'a', 0}}, {1}, {{1, 3, 100, 2, 'a'}}},
        WriteCase{"same place as the head is appended",
                  {{1, 3, 100, 2, 'a', 0}, {1, 3, 100, 2, 'b', 0}},
                  {1, 2},
                  {{1, 3, 100, 2, 'a'}, {1, 3, 100, 2, 'b'}}},
        WriteCase{"same place as the head behind another write is appended",
                  {{1, 3, 100, 2, 'a', 0}, {1, 3, 200, 1, 'x', 0}, {1, 3, 100, 2, 'b', 0}},
                  {1, 2, 3},
                  {{1, 3, 100, 2, 'a'}, {1, 3, 200, 1, 'x'}, {1, 3, 100, 2, 'b'}}},
        WriteCase{"waiting write replaced in its place",
                  {h, {1, 3, 100, 2, 'w', 0}, {1, 3, 200, 1, 'x', 0}, {1, 3, 100, 2, 'n', 0}},
                  {1, 2, 3, 3},
                  {qh, {1, 3, 100, 2, 'n'}, {1, 3, 200, 1, 'x'}}},
        WriteCase{"other count is another place",
                  {h, {1, 3, 100, 2, 'w', 0}, {1, 3, 100, 3, 'n', 0}},
                  {1, 2, 3},
                  {qh, {1, 3, 100, 2, 'w'}, {1, 3, 100, 3, 'n'}}},
        WriteCase{"bit areas coalesce by station, area and address",
                  {h, {1, 1, 17, 1, 'w', 0}, {1, 2, 17, 1, 'o', 0}, {1, 1, 17, 1, 'n', 0}},
                  {1, 2, 3, 3},
                  {qh, {1, 1, 17, 1, 'n'}, {1, 2, 17, 1, 'o'}}},
        WriteCase{"forced write is appended",
                  {h, {1, 3, 100, 2, 'w', 0}, {1, 3, 100, 2, 'n', 1}},
                  {1, 2, 3},
                  {qh, {1, 3, 100, 2, 'w'}, {1, 3, 100, 2, 'n'}}}));

// Replacing a waiting write is wrong when a later queued write overlaps it:
// that write would then land after the newest value.
INSTANTIATE_TEST_SUITE_P(
    Overlap, WriteQueue,
    testing::Values(
        WriteCase{"later overlapping write makes the new one append",
                  {h, {1, 3, 100, 2, 'A', 0}, {1, 3, 101, 1, 'B', 0}, {1, 3, 100, 2, 'C', 0}},
                  {1, 2, 3, 4},
                  {qh, {1, 3, 100, 2, 'A'}, {1, 3, 101, 1, 'B'}, {1, 3, 100, 2, 'C'}}},
        WriteCase{"the newest waiting write to the place is replaced",
                  {h,
                   {1, 3, 100, 2, 'A', 0},
                   {1, 3, 101, 1, 'B', 0},
                   {1, 3, 100, 2, 'C', 0},
                   {1, 3, 100, 2, 'D', 0}},
                  {1, 2, 3, 4, 4},
                  {qh, {1, 3, 100, 2, 'A'}, {1, 3, 101, 1, 'B'}, {1, 3, 100, 2, 'D'}}},
        WriteCase{"adjacent later write does not overlap",
                  {h, {1, 3, 100, 2, 'A', 0}, {1, 3, 102, 1, 'B', 0}, {1, 3, 100, 2, 'C', 0}},
                  {1, 2, 3, 3},
                  {qh, {1, 3, 100, 2, 'C'}, {1, 3, 102, 1, 'B'}}},
        WriteCase{"later write to another station or area does not overlap",
                  {h,
                   {1, 3, 100, 2, 'A', 0},
                   {2, 3, 101, 1, 'B', 0},
                   {1, 1, 101, 1, 'b', 0},
                   {1, 3, 100, 2, 'C', 0}},
                  {1, 2, 3, 4, 4},
                  {qh, {1, 3, 100, 2, 'C'}, {2, 3, 101, 1, 'B'}, {1, 1, 101, 1, 'b'}}},
        WriteCase{"overlap before the match does not matter",
                  {h, {1, 3, 101, 1, 'B', 0}, {1, 3, 100, 2, 'A', 0}, {1, 3, 100, 2, 'C', 0}},
                  {1, 2, 3, 3},
                  {qh, {1, 3, 101, 1, 'B'}, {1, 3, 100, 2, 'C'}}}));

INSTANTIATE_TEST_SUITE_P(
    Stations, WriteQueue,
    testing::Values(WriteCase{
        "station outside one byte is dropped, even forced",
        {{256, 3, 0, 1, 'a', 0}, {-1, 3, 0, 1, 'b', 1}, {255, 3, 0, 1, 'c', 0}},
        {0, 0, 1},
        {{255, 3, 0, 1, 'c'}}}));

class FullWriteQueue : public testing::Test {
  protected:
    void SetUp() override { Fill(1024); }
    // The head and writes of one word each at every even word from 2.
    void Fill(int writes) {
        core = std::make_unique<Registration>();
        core->AddListWriteVar(WriteRecord(h), 1);
        for (int i = 1; i < writes; ++i)
            core->AddListWriteVar(WriteRecord({1, 3, 2 * i, 1, 'o', 0}), 1);
    }
    std::unique_ptr<Registration> core = std::make_unique<Registration>();
};

TEST_F(FullWriteQueue, DropsNewPlacesReplacesWaitingOnesAndTakesForcedAppends) {
    EXPECT_EQ(core->AddListWriteVar(WriteRecord({1, 3, 1, 1, 'x', 0}), 0), 1024);
    EXPECT_EQ(core->writeQueue().last().address, 2046);

    EXPECT_EQ(core->AddListWriteVar(WriteRecord({1, 3, 20, 1, 'n', 0}), 0), 1024);
    EXPECT_EQ(core->writeQueue().at(10).value, QByteArray("n"));

    EXPECT_EQ(core->AddListWriteVar(WriteRecord({1, 3, 1, 1, 'f', 1}), 1), 1025);
    EXPECT_EQ(core->writeQueue().last().value, QByteArray("f"));
}

TEST_F(FullWriteQueue, OverlappedMatchIsNeitherReplacedNorAppended) {
    Fill(1023);
    core->AddListWriteVar(WriteRecord({1, 3, 20, 2, 'B', 0}), 0); // overlaps word 20
    ASSERT_EQ(core->writeQueue().size(), 1024);
    EXPECT_EQ(core->AddListWriteVar(WriteRecord({1, 3, 20, 1, 'n', 0}), 0), 1024);
    EXPECT_EQ(core->writeQueue().at(10).value, QByteArray("o"));
    EXPECT_EQ(core->writeQueue().last().value, QByteArray("B"));
}

TEST(WriteCoalescing, ReplacementTakesEveryMemberOfTheNewRecord) {
    auto core = std::make_unique<Registration>();
    core->AddListWriteVar(WriteRecord(h), 0);
    core->AddListWriteVar(WriteRecord({1, 3, 100, 2, 'w', 0}), 0);
    PlcVar newer = WriteRecord({1, 3, 100, 2, 'n', 0});
    newer.requestKind = 4;
    newer.hostId = 77;
    newer.name = QStringLiteral("valve");
    newer.aux1 = -1;
    newer.value = QByteArray("\x34\x12\x78\x56", 4);
    EXPECT_EQ(core->AddListWriteVar(newer, 0), 2);
    const PlcVar queued = core->writeQueue().at(1);
    EXPECT_EQ(queued.requestKind, 4);
    EXPECT_EQ(queued.hostId, 77);
    EXPECT_EQ(queued.name, QStringLiteral("valve"));
    EXPECT_EQ(queued.aux1, -1);
    EXPECT_EQ(queued.value, newer.value);
}

// --- One-shot reads -------------------------------------------------------

struct Chunk {
    int station, area, address, count;
    bool operator==(const Chunk &o) const {
        return station == o.station && area == o.area && address == o.address && count == o.count;
    }
};
void PrintTo(const Chunk &c, std::ostream *os) {
    *os << "{station " << c.station << ", area " << c.area << ", " << c.address << "+" << c.count
        << "}";
}

struct Settings {
    int m, multiStation, defaultStation;
};
constexpr Settings kSingle4{4, 0, 7};

struct OnceInput {
    int area;
    const char *text;
    int count, station, address;
};

// After the call: the record's station, address and count, or untouched.
struct After {
    int station, address, count;
};
constexpr After kUntouched{-100, -100, -100};

struct OnceCase {
    const char *label;
    Settings settings;
    OnceInput input;
    int returned;
    std::vector<Chunk> queued; // behind the one element already waiting
    After record;
};
void PrintTo(const OnceCase &c, std::ostream *os) { *os << c.label; }

class OnceReads : public testing::Test {
  protected:
    void SetUp() override {
        core->SetComInfo(&info);
        PlcVar waiting = Record(3, 3, 500, 1);
        waiting.requestKind = 50;
        core->AppendOnce(waiting);
    }
    void Apply(const Settings &s) {
        info.maxUnitsPerRequest = s.m;
        info.multiStation = s.multiStation;
        info.defaultStation = s.defaultStation;
    }
    static PlcVar Input(const OnceInput &in) {
        PlcVar v = Record(in.station, in.area, in.address, in.count);
        v.requestKind = 2;
        v.hostId = 3;
        v.aux1 = 5;
        v.aux2 = 6;
        v.name = QStringLiteral("level");
        v.addressText = QString::fromLatin1(in.text);
        return v;
    }
    std::vector<Chunk> QueuedBehindFirst() const {
        std::vector<Chunk> out;
        for (int i = 1; i < core->onceQueue().size(); ++i) {
            const PlcVar v = core->onceQueue().at(i);
            out.push_back({v.station, v.area, v.address, v.count});
        }
        return out;
    }

    std::unique_ptr<Registration> core = std::make_unique<Registration>();
    ComInfo info{};
};

class OnceReadCases : public OnceReads, public testing::WithParamInterface<OnceCase> {};

TEST_P(OnceReadCases, QueuesChunksAndRewritesTheRecord) {
    const OnceCase &c = GetParam();
    Apply(c.settings);
    const PlcVar before = Input(c.input);
    PlcVar var = before;
    EXPECT_EQ(core->AddListOnceReadVar(var, 0), c.returned);
    EXPECT_EQ(QueuedBehindFirst(), c.queued);
    if (c.record.station == kUntouched.station) {
        EXPECT_EQ(var.station, before.station);
        EXPECT_EQ(var.address, before.address);
        EXPECT_EQ(var.count, before.count);
        EXPECT_EQ(var.aux1, 5);
        EXPECT_EQ(var.aux2, 6);
        return;
    }
    EXPECT_EQ(var.station, c.record.station);
    EXPECT_EQ(var.address, c.record.address);
    EXPECT_EQ(var.count, c.record.count);
    EXPECT_EQ(var.aux1, 0);
    EXPECT_EQ(var.aux2, 0);
    for (int i = 1; i < core->onceQueue().size(); ++i) {
        const PlcVar chunk = core->onceQueue().at(i);
        EXPECT_EQ(chunk.requestKind, 2);
        EXPECT_EQ(chunk.hostId, 3);
        EXPECT_EQ(chunk.name, QStringLiteral("level"));
        EXPECT_EQ(chunk.aux1, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Chunking, OnceReadCases,
    testing::Values(
        OnceCase{"bit range becomes bytes at the default station",
                 kSingle4,
                 {1, "2.3", 20, 9, 0},
                 2,
                 {{7, 1, 16, 3}},
                 {7, 16, 3}},
        OnceCase{"word read cut into chunks of M",
                 kSingle4,
                 {3, "100", 10, 9, 0},
                 4,
                 {{7, 3, 50, 4}, {7, 3, 54, 4}, {7, 3, 58, 2}},
                 {7, 58, 2}},
        OnceCase{"bit read cut every 8M bits",
                 {2, 0, 7},
                 {0, "0.4", 20, 9, 0},
                 3,
                 {{7, 0, 0, 2}, {7, 0, 16, 2}},
                 {7, 16, 2}},
        OnceCase{"multi-station keeps the record's station",
                 {4, 1, 7},
                 {3, "0", 1, 9, 0},
                 2,
                 {{9, 3, 0, 1}},
                 {9, 0, 1}},
        OnceCase{"other area reads the caller's address and count",
                 kSingle4,
                 {5, "2", 6, 9, 7},
                 3,
                 {{7, 5, 7, 4}, {7, 5, 11, 2}},
                 {7, 11, 2}},
        OnceCase{"other area up to the largest address",
                 kSingle4,
                 {5, "0", 4, 9, kInt32Max - 3},
                 2,
                 {{7, 5, kInt32Max - 3, 4}},
                 {7, kInt32Max - 3, 4}},
        OnceCase{"word count 0 queues nothing", kSingle4, {3, "100", 0, 9, 0}, 1, {}, {7, 50, 0}},
        OnceCase{"bit count 0 reads one byte",
                 kSingle4,
                 {1, "1.5", 0, 9, 0},
                 2,
                 {{7, 1, 8, 1}},
                 {7, 8, 1}}));

// As the cyclic blocks are, one-shot reads are cut where the CRC variant's
// Modbus addresses would run on past the last into 0 (input register 0 is
// word 35519); the byte of bits around that point cannot be read at all.
INSTANTIATE_TEST_SUITE_P(PduEnd, OnceReadCases,
                         testing::Values(OnceCase{"words cut at input register 0",
                                                  {125, 0, 7},
                                                  {3, "71020", 21, 9, 0},
                                                  3,
                                                  {{7, 3, 35510, 9}, {7, 3, 35519, 12}},
                                                  {7, 35519, 12}},
                                         OnceCase{
                                             "each side cut into chunks of M",
                                             kSingle4,
                                             {3, "71026", 10, 9, 0},
                                             4,
                                             {{7, 3, 35513, 4}, {7, 3, 35517, 2}, {7, 3, 35519, 4}},
                                             {7, 35519, 4}},
                                         OnceCase{"bits on both sides, the byte between left out",
                                                  kSingle4,
                                                  {0, "6940.0", 24, 9, 0},
                                                  3,
                                                  {{7, 0, 55520, 1}, {7, 0, 55536, 2}},
                                                  {7, 55536, 2}},
                                         OnceCase{"bits only in that byte queue nothing",
                                                  kSingle4,
                                                  {1, "8191.0", 1, 9, 0},
                                                  1,
                                                  {},
                                                  {7, 65528, 1}}));

TEST_F(OnceReads, SumVariantReadsAreNotCutAtTheModbusEnd) {
    Apply({125, 0, 7});
    info.protocolVariant = 1;
    PlcVar var = Input({3, "71020", 21, 9, 0});
    EXPECT_EQ(core->AddListOnceReadVar(var, 0), 2);
    EXPECT_EQ(QueuedBehindFirst(), (std::vector<Chunk>{{7, 3, 35510, 21}}));
}

// Refused reads leave record and queue alone; only an invalid address text
// returns 0, the others the queue's size.
INSTANTIATE_TEST_SUITE_P(
    Refused, OnceReadCases,
    testing::Values(
        OnceCase{"bit text without point", kSingle4, {1, "12", 1, 9, 0}, 0, {}, kUntouched},
        OnceCase{"negative address", kSingle4, {3, "-4", 1, 9, 0}, 0, {}, kUntouched},
        OnceCase{"M below 1", {0, 0, 7}, {3, "100", 1, 9, 0}, 1, {}, kUntouched},
        OnceCase{"negative count", kSingle4, {1, "0.0", -1, 9, 0}, 1, {}, kUntouched},
        OnceCase{
            "record's station outside one byte", {4, 1, 7}, {3, "0", 1, 256, 0}, 1, {}, kUntouched},
        OnceCase{
            "default station outside one byte", {4, 0, 300}, {3, "0", 1, 9, 0}, 1, {}, kUntouched},
        OnceCase{"word range past the end of the area",
                 kSingle4,
                 {3, "131070", 2, 9, 0},
                 1,
                 {},
                 kUntouched},
        OnceCase{"bit range past the end of the area",
                 kSingle4,
                 {2, "8192.7", 2, 9, 0},
                 1,
                 {},
                 kUntouched},
        OnceCase{"huge count with M 1", {1, 0, 7}, {3, "0", kInt32Max, 9, 0}, 1, {}, kUntouched},
        OnceCase{"other area with chunk addresses past int32",
                 kSingle4,
                 {5, "0", 4, 9, kInt32Max - 2},
                 1,
                 {},
                 kUntouched}));

TEST_F(OnceReads, EqualReadQueuesNothingButTheRewrittenRecordReadsAnew) {
    Apply(kSingle4);
    PlcVar first = Input({1, "2.3", 20, 9, 0});
    EXPECT_EQ(core->AddListOnceReadVar(first, 0), 2);
    PlcVar fresh = Input({1, "2.3", 20, 9, 0});
    EXPECT_EQ(core->AddListOnceReadVar(fresh, 0), 2);
    // The rewritten count of 3 now counts bits: (3 + 3) / 8 + 1 = 1 byte.
    EXPECT_EQ(core->AddListOnceReadVar(first, 0), 3);
    EXPECT_EQ(QueuedBehindFirst(), (std::vector<Chunk>{{7, 1, 16, 3}, {7, 1, 16, 1}}));
}

TEST_F(OnceReads, OnlyChunksNotYetQueuedAreAdded) {
    Apply(kSingle4);
    PlcVar off = Input({3, "104", 4, 9, 0}); // words 52..55: between two chunks
    core->AddListOnceReadVar(off, 0);
    PlcVar middle = Input({3, "108", 4, 9, 0}); // words 54..57: the second chunk
    core->AddListOnceReadVar(middle, 0);
    PlcVar whole = Input({3, "100", 10, 9, 0});
    EXPECT_EQ(core->AddListOnceReadVar(whole, 0), 5);
    EXPECT_EQ(QueuedBehindFirst(),
              (std::vector<Chunk>{{7, 3, 52, 4}, {7, 3, 54, 4}, {7, 3, 50, 4}, {7, 3, 58, 2}}));
}

TEST_F(OnceReads, ChunkDiffersByKindIdStationAreaAddressOrCount) {
    Apply({4, 1, 7});
    PlcVar base = Input({3, "100", 1, 9, 0});
    PlcVar var = base;
    core->AddListOnceReadVar(var, 0);
    const auto vary = [&](auto change) {
        PlcVar v = base;
        change(v);
        return core->AddListOnceReadVar(v, 0);
    };
    EXPECT_EQ(vary([](PlcVar &) {}), 2);
    EXPECT_EQ(vary([](PlcVar &v) { v.requestKind = 8; }), 3);
    EXPECT_EQ(vary([](PlcVar &v) { v.hostId = 8; }), 4);
    EXPECT_EQ(vary([](PlcVar &v) { v.station = 8; }), 5);
    EXPECT_EQ(vary([](PlcVar &v) {
                  v.area = 4;
                  v.address = 50;
              }),
              6);
    EXPECT_EQ(vary([](PlcVar &v) { v.addressText = QStringLiteral("102"); }), 7);
    EXPECT_EQ(vary([](PlcVar &v) { v.count = 2; }), 8);
}

TEST_F(OnceReads, FullQueueDropsChunksAndRecordStillEndsOnTheLastChunk) {
    Apply(kSingle4);
    while (core->onceQueue().size() < 1023)
        core->AppendOnce(core->onceQueue().first());
    PlcVar var = Input({3, "100", 10, 9, 0});
    EXPECT_EQ(core->AddListOnceReadVar(var, 0), 1024);
    EXPECT_EQ(core->onceQueue().last().address, 50);
    EXPECT_EQ(var.address, 58);
    EXPECT_EQ(var.count, 2);

    PlcVar another = Input({3, "300", 1, 9, 0});
    EXPECT_EQ(core->AddListOnceReadVar(another, 0), 1024);
}

TEST_F(OnceReads, WholeAreaAtMOneFillsTheQueueAndEnds) {
    Apply({1, 0, 7});
    core = std::make_unique<Registration>(); // without the waiting read
    core->SetComInfo(&info);
    PlcVar var = Input({3, "0", 65536, 9, 0});
    EXPECT_EQ(core->AddListOnceReadVar(var, 0), 1024);
    EXPECT_EQ(core->onceQueue().last().address, 1023);
    EXPECT_EQ(var.address, 65535);
    EXPECT_EQ(var.count, 1);
}

TEST_F(OnceReads, ForcedReadIsQueuedUnchangedEvenDuplicateInvalidOrPastTheLimit) {
    Apply(kSingle4);
    while (core->onceQueue().size() < 1024)
        core->AppendOnce(core->onceQueue().first());
    PlcVar var = Input({1, "no point", 20, 9, 3});
    EXPECT_EQ(core->AddListOnceReadVar(var, 1), 1025);
    EXPECT_EQ(core->AddListOnceReadVar(var, 1), 1026);
    const PlcVar queued = core->onceQueue().last();
    EXPECT_EQ(queued.station, 9);
    EXPECT_EQ(queued.address, 3);
    EXPECT_EQ(queued.count, 20);
    EXPECT_EQ(queued.aux1, 5);
    EXPECT_EQ(var.aux2, 6);

    var.station = 256;
    EXPECT_EQ(core->AddListOnceReadVar(var, 1), 1026);
}

TEST(OnceReadWithoutComInfo, QueuesOnlyForcedReads) {
    auto core = std::make_unique<Registration>();
    PlcVar var = Record(1, 3, 0, 1);
    var.addressText = QStringLiteral("10");
    EXPECT_EQ(core->AddListOnceReadVar(var, 0), 0);
    EXPECT_EQ(var.address, 0);
    EXPECT_EQ(core->AddListOnceReadVar(var, 1), 1);
}

// --- Blocks appended by hand ----------------------------------------------

TEST(CyclicAppend, AppendsTheRecordUnchangedAndReturnsTheListSize) {
    auto core = std::make_unique<Registration>();
    PlcVar block = Record(3, 1, 13, 5); // not aligned: appended as it is
    block.requestKind = 6;
    block.name = QStringLiteral("b");
    block.value = QByteArray("v");
    EXPECT_EQ(core->AddListReadVar(block), 1);
    EXPECT_EQ(core->AddListReadVar(block), 2);
    const PlcVar queued = core->cyclicList().at(0);
    EXPECT_EQ(queued.address, 13);
    EXPECT_EQ(queued.count, 5);
    EXPECT_EQ(queued.requestKind, 6);
    EXPECT_EQ(queued.name, QStringLiteral("b"));
    EXPECT_EQ(queued.value, QByteArray("v"));
}

TEST(CyclicAppend, DropsAStationOutsideOneByte) {
    auto core = std::make_unique<Registration>();
    EXPECT_EQ(core->AddListReadVar(Record(256, 3, 0, 1)), 0);
    EXPECT_EQ(core->AddListReadVar(Record(-1, 3, 0, 1)), 0);
    EXPECT_EQ(core->AddListReadVar(Record(0, 3, 0, 1)), 1);
}

} // namespace
