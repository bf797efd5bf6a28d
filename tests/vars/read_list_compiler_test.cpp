#include "vars/request_lists.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <ostream>
#include <vector>

namespace {

constexpr int kDefaultStation = 7;
constexpr int kHuge = std::numeric_limits<int32_t>::max();

struct Var {
    int area;
    int station; // read in multi-station mode only
    const char *text;
    int count;
};

struct Block {
    int area, address, station, count;
    bool operator==(const Block &o) const {
        return area == o.area && address == o.address && station == o.station && count == o.count;
    }
};
void PrintTo(const Block &b, std::ostream *os) {
    *os << "{area " << b.area << ", address " << b.address << ", station " << b.station
        << ", count " << b.count << "}";
}

QList<VarDesc> Descs(const std::vector<Var> &vars) {
    QList<VarDesc> descs;
    for (const Var &v : vars) {
        VarDesc d{};
        d.area = uint8_t(v.area);
        d.station = uint8_t(v.station);
        d.addressText = QString::fromLatin1(v.text);
        d.name = QStringLiteral("v%1").arg(descs.size());
        d.count = v.count;
        descs.append(d);
    }
    return descs;
}

std::vector<Block> Blocks(const QList<PlcVar> &list) {
    std::vector<Block> blocks;
    for (const PlcVar &b : list)
        blocks.push_back({b.area, b.address, b.station, b.count});
    return blocks;
}

using vantor::vars::kSourceCyclic;
using vantor::vars::kSourceOnce;
using vantor::vars::kSourceWrites;

class Compiler : public testing::Test {
  protected:
    void SetUp() override {
        info.maxUnitsPerRequest = 10;
        info.defaultStation = kDefaultStation;
    }
    int Compile(int m, int multiStation, const std::vector<Var> &vars) {
        info.maxUnitsPerRequest = m;
        info.multiStation = multiStation;
        return lists.CompileReadList(&info, Descs(vars));
    }
    QList<PlcVar> List(vantor::vars::Source source) { return lists.Lock().List(source); }
    QList<PlcVar> Cyclic() { return List(kSourceCyclic); }

    // Successful replies that finish a read cycle from here, counted as the
    // poll loop counts them.
    int RepliesToFinishCycle() {
        info.cycleFinished = 0;
        int replies = 0;
        while (info.cycleFinished == 0 && replies < 100) {
            lists.Lock().CountCycleReply(info);
            ++replies;
        }
        return replies;
    }
    // Leaves `replies` counted toward the end of the cycle, over `blocks`
    // blocks appended to the cyclic list.
    void CountReplies(int replies, int blocks) {
        for (int i = 0; i < blocks; ++i)
            lists.AddListReadVar(PlcVar{});
        info.cycleFinished = 0;
        for (int i = 0; i < replies; ++i)
            lists.Lock().CountCycleReply(info);
        info.cycleFinished = 1;
    }

    vantor::vars::RequestLists lists;
    ComInfo info{};
};

struct Case {
    const char *label;
    int m;
    std::vector<Var> vars;
    std::vector<Block> blocks;
};
void PrintTo(const Case &c, std::ostream *os) { *os << c.label; }

class SingleStation : public Compiler, public testing::WithParamInterface<Case> {};

TEST_P(SingleStation, CompilesBlocksAndReturnsZero) {
    const Case &c = GetParam();
    EXPECT_EQ(Compile(c.m, 0, c.vars), 0);
    EXPECT_EQ(Blocks(Cyclic()), c.blocks);
}

// Station numbers in the variables are ignored: every block goes to the default
// station.
INSTANTIATE_TEST_SUITE_P(
    Merging, SingleStation,
    testing::Values(
        Case{"two bits of one byte", 2, {{1, 9, "0.0", 1}, {1, 9, "0.5", 1}}, {{1, 0, 7, 1}}},
        Case{"third bit grows block by span/8+1",
             2,
             {{1, 0, "0.0", 1}, {1, 0, "0.5", 1}, {1, 0, "1.0", 1}},
             {{1, 0, 7, 2}}},
        Case{"grown to a span that ends on a byte, still a byte more",
             2,
             {{1, 0, "0.0", 1}, {1, 0, "1.7", 1}},
             {{1, 0, 7, 3}}},
        Case{"span past 8M bits opens block of (bit%8+len)/8+1 bytes",
             2,
             {{1, 0, "0.0", 1}, {1, 0, "0.5", 1}, {1, 0, "2.0", 1}},
             {{1, 0, 7, 1}, {1, 16, 7, 1}}},
        Case{"long bit variable split at 8M, second piece gets an extra byte",
             2,
             {{1, 0, "0.0", 32}, {1, 0, "1.0", 1}},
             {{1, 0, 7, 2}, {1, 16, 7, 3}}},
        Case{"first block is the exact ceiling, may hold M+1 bytes",
             2,
             {{1, 0, "0.3", 14}},
             {{1, 0, 7, 3}}},
        Case{"area 2 is split at M bits before the bit merge",
             2,
             {{2, 0, "0.3", 14}},
             {{2, 0, 7, 2}, {2, 8, 7, 2}}},
        Case{"word gap read along", 10, {{3, 0, "200", 2}, {3, 0, "208", 2}}, {{3, 100, 7, 6}}},
        Case{"word span past M opens block",
             10,
             {{3, 0, "200", 2}, {3, 0, "208", 2}, {3, 0, "218", 2}},
             {{3, 100, 7, 6}, {3, 109, 7, 2}}},
        Case{"word inside block adds nothing",
             10,
             {{3, 0, "200", 6}, {3, 0, "202", 2}},
             {{3, 100, 7, 6}}},
        Case{"long word variable split at M",
             4,
             {{3, 0, "100", 10}},
             {{3, 50, 7, 4}, {3, 54, 7, 4}, {3, 58, 7, 2}}},
        Case{"areas in order 0..3, each ascending",
             1,
             {{3, 0, "10", 1},
              {1, 0, "5.0", 1},
              {0, 0, "3.0", 1},
              {2, 0, "1.0", 1},
              {0, 0, "0.0", 1}},
             {{0, 0, 7, 1}, {0, 24, 7, 1}, {1, 40, 7, 1}, {2, 8, 7, 1}, {3, 5, 7, 1}}}));

INSTANTIATE_TEST_SUITE_P(
    Dropped, SingleStation,
    testing::Values(Case{"area outside 0..3", 10, {{5, 0, "10", 1}, {4, 0, "10", 1}}, {}},
                    Case{"bit text without point", 10, {{1, 0, "12", 1}}, {}},
                    Case{"negative address", 10, {{1, 0, "-1.0", 1}, {3, 0, "-4", 1}}, {}},
                    Case{"count 0 and negative count",
                         10,
                         {{3, 0, "10", 0}, {1, 0, "1.0", 0}, {3, 0, "20", -1}},
                         {}},
                    Case{"range past end of area",
                         10,
                         {{1, 0, "8193.0", 1}, {1, 0, "8192.7", 2}, {3, 0, "131070", 2}},
                         {}},
                    Case{"range ending at end of area kept",
                         10,
                         {{1, 0, "8192.7", 1}, {3, 0, "131070", 1}},
                         {{1, 65536, 7, 1}, {3, 65535, 7, 1}}},
                    Case{"huge count with M 1", 1, {{3, 0, "0", kHuge}, {0, 0, "0.0", kHuge}}, {}},
                    Case{"invalid entries leave the rest",
                         10,
                         {{1, 0, "x", 1}, {3, 0, "40", 1}},
                         {{3, 20, 7, 1}}}));

// No slave answers a read that runs on from the last Modbus address into 0:
// word 35519 is input register 0, so a block is cut there. Bit blocks start on
// a byte and read whole bytes, so the byte around that point (area 0: bits
// 55528-55535, area 1: 65528-65535, area 2: 55464-55471) is left out.
INSTANTIATE_TEST_SUITE_P(
    PduEnd, SingleStation,
    testing::Values(
        Case{"word block cut at register 0",
             125,
             {{3, 0, "71020", 21}},
             {{3, 35510, 7, 9}, {3, 35519, 7, 12}}},
        Case{"word block ending on the last register kept",
             125,
             {{3, 0, "71030", 4}},
             {{3, 35515, 7, 4}}},
        Case{"area 0 bits on both sides, the byte between left out",
             10,
             {{0, 0, "6940.0", 24}},
             {{0, 55520, 7, 1}, {0, 55536, 7, 1}}},
        Case{"grown bit block stops short of that byte",
             10,
             {{0, 0, "6939.0", 1}, {0, 0, "6940.0", 8}},
             {{0, 55512, 7, 2}}},
        Case{"area 1 bits only in that byte", 10, {{1, 0, "8191.0", 1}, {1, 0, "8191.7", 1}}, {}},
        Case{"area 2 from that byte on", 10, {{2, 0, "6933.0", 9}}, {{2, 55472, 7, 1}}}));

class MultiStation : public Compiler, public testing::WithParamInterface<Case> {};

TEST_P(MultiStation, CompilesBlocksAndReturnsTheirNumber) {
    const Case &c = GetParam();
    EXPECT_EQ(Compile(c.m, 1, c.vars), int(c.blocks.size()));
    EXPECT_EQ(Blocks(Cyclic()), c.blocks);
}

INSTANTIATE_TEST_SUITE_P(
    Grouping, MultiStation,
    testing::Values(Case{"stations never share a block; groups in order of first appearance",
                         10,
                         {{3, 2, "100", 1}, {3, 1, "102", 1}, {3, 2, "104", 1}},
                         {{3, 50, 2, 3}, {3, 51, 1, 1}}},
                    Case{"areas form separate groups",
                         10,
                         {{1, 1, "0.0", 1}, {3, 1, "0", 1}, {1, 1, "0.1", 1}},
                         {{1, 0, 1, 1}, {3, 0, 1, 1}}},
                    Case{"group sorted ascending",
                         10,
                         {{3, 1, "40", 1}, {3, 1, "0", 1}},
                         {{3, 0, 1, 1}, {3, 20, 1, 1}}},
                    Case{"word chunks of M are not joined",
                         4,
                         {{3, 1, "100", 10}},
                         {{3, 50, 1, 4}, {3, 54, 1, 4}, {3, 58, 1, 2}}},
                    Case{"larger area codes follow word rules",
                         10,
                         {{7, 3, "20", 3}, {7, 3, "26", 2}},
                         {{7, 10, 3, 5}}}));

// Bit variables become byte chunks of (bit%8+count)/8+1 bytes, merged as byte
// ranges of at most M bytes.
INSTANTIATE_TEST_SUITE_P(BitBytes, MultiStation,
                         testing::Values(Case{"byte ranges past M bytes stay apart",
                                              2,
                                              {{1, 1, "0.0", 1}, {1, 1, "1.0", 8}},
                                              {{1, 0, 1, 1}, {1, 8, 1, 2}}},
                                         Case{"byte ranges within M bytes join",
                                              3,
                                              {{1, 1, "0.0", 1}, {1, 1, "1.0", 8}},
                                              {{1, 0, 1, 3}}},
                                         Case{"long bit variable cut every 8M bits",
                                              2,
                                              {{0, 4, "0.4", 20}},
                                              {{0, 0, 4, 2}, {0, 16, 4, 2}}},
                                         Case{"bit count 0 still reads its byte",
                                              4,
                                              {{2, 1, "2.3", 0}},
                                              {{2, 16, 1, 1}}},
                                         Case{"byte inside block adds nothing",
                                              4,
                                              {{1, 1, "0.0", 16}, {1, 1, "1.2", 1}},
                                              {{1, 0, 1, 3}}}));

INSTANTIATE_TEST_SUITE_P(PduEnd, MultiStation,
                         testing::Values(Case{"word chunks cut at register 0",
                                              125,
                                              {{3, 1, "71020", 21}},
                                              {{3, 35510, 1, 9}, {3, 35519, 1, 12}}},
                                         Case{"bit chunks lose the byte around the end",
                                              10,
                                              {{0, 1, "6940.0", 24}},
                                              {{0, 55520, 1, 1}, {0, 55536, 1, 2}}}));

INSTANTIATE_TEST_SUITE_P(
    Dropped, MultiStation,
    testing::Values(Case{"word count 0", 10, {{3, 1, "10", 0}}, {}},
                    Case{"negative count", 10, {{3, 1, "10", -1}, {1, 1, "0.0", -9}}, {}},
                    Case{"invalid address", 10, {{1, 1, "10", 1}, {3, 1, "-2", 1}}, {}},
                    Case{"range past end of area",
                         10,
                         {{3, 1, "131070", 2}, {7, 1, "131072", 1}, {2, 1, "8193.0", 1}},
                         {}},
                    Case{
                        "huge count with M 1", 1, {{3, 1, "0", kHuge}, {1, 1, "0.0", kHuge}}, {}}));

TEST_F(Compiler, BlockCarriesItsOpenerAndTheDriversMarks) {
    info.protocolVariant = 5;
    info.variantCode = 9;
    QList<VarDesc> vars = Descs({{3, 0, "200", 2}, {3, 0, "204", 2}});
    vars[0].name = QStringLiteral("pump");
    vars[0].addressText = QStringLiteral("200");
    info.maxUnitsPerRequest = 10;
    lists.CompileReadList(&info, vars);
    const QList<PlcVar> cyclic = Cyclic();
    ASSERT_EQ(cyclic.size(), 1);
    const PlcVar &b = cyclic.at(0);
    EXPECT_EQ(b.requestKind, 0);
    EXPECT_EQ(b.hostId, -1);
    EXPECT_EQ(b.direction, 0);
    EXPECT_EQ(b.variantFlag, 5);
    EXPECT_EQ(b.variantCode, 9);
    EXPECT_EQ(b.resultCode, 0);
    EXPECT_EQ(b.name, QStringLiteral("pump"));
    EXPECT_EQ(b.addressText, QStringLiteral("200"));
    EXPECT_EQ(b.aux1, 0);
    EXPECT_EQ(b.aux2, 0);
    EXPECT_TRUE(b.value.isEmpty());
}

// The sum variant sends our own 32-bit addresses, which have no end to run
// past: its blocks are not cut.
TEST_F(Compiler, SumVariantBlocksAreNotCutAtTheModbusEnd) {
    info.protocolVariant = 1;
    for (int multi : {0, 1}) {
        Compile(125, multi, {{1, 1, "8191.0", 1}, {3, 1, "71020", 21}});
        const int station = multi ? 1 : kDefaultStation;
        EXPECT_EQ(Blocks(Cyclic()),
                  (std::vector<Block>{{1, 65528, station, 1}, {3, 35510, station, 21}}))
            << "multi " << multi;
    }
}

// Among equal addresses the sort keeps the host's order in single-station mode
// and the newest-first order of the station groups in multi-station mode.
TEST_F(Compiler, EqualAddressesHeadedByFirstInSingleAndLastInMultiStation) {
    const std::vector<Var> vars{{3, 1, "200", 1}, {3, 1, "200", 3}, {3, 1, "200", 2}};
    Compile(10, 0, vars);
    ASSERT_EQ(Cyclic().size(), 1);
    EXPECT_EQ(Cyclic().at(0).name, QStringLiteral("v0"));
    EXPECT_EQ(Cyclic().at(0).count, 3);

    Compile(10, 1, vars);
    ASSERT_EQ(Cyclic().size(), 1);
    EXPECT_EQ(Cyclic().at(0).name, QStringLiteral("v2"));
    EXPECT_EQ(Cyclic().at(0).count, 3);
}

TEST_F(Compiler, RebuildsFromScratchAndResetsCycleState) {
    CountReplies(4, 5);
    PlcVar queued{};
    lists.AddListWriteVar(queued, 1);
    lists.AddListOnceReadVar(&info, queued, 1);
    EXPECT_EQ(Compile(10, 1, {{3, 1, "0", 1}}), 1);
    EXPECT_EQ(Cyclic().size(), 1);
    EXPECT_EQ(info.cycleFinished, 0);
    EXPECT_EQ(RepliesToFinishCycle(), 2) << "the count starts again from 0";
    EXPECT_EQ(List(kSourceWrites).size(), 1);
    EXPECT_EQ(List(kSourceOnce).size(), 1);
}

TEST_F(Compiler, EmptyHostListEmptiesCyclicListAndLeavesCycleState) {
    CountReplies(4, 5);
    EXPECT_EQ(Compile(10, 1, {}), 0);
    EXPECT_TRUE(Cyclic().isEmpty());
    EXPECT_EQ(info.cycleFinished, 1);
    // Four replies counted stay counted: with five blocks two more finish the
    // cycle.
    for (int i = 0; i < 5; ++i)
        lists.AddListReadVar(PlcVar{});
    EXPECT_EQ(RepliesToFinishCycle(), 2);
}

TEST_F(Compiler, LimitBelowOneCompilesNothingButResetsCycleState) {
    for (int m : {0, -3}) {
        for (int multi : {0, 1}) {
            CountReplies(4, 5);
            EXPECT_EQ(Compile(m, multi, {{3, 1, "0", 1}}), 0) << "M " << m << " multi " << multi;
            EXPECT_TRUE(Cyclic().isEmpty());
            EXPECT_EQ(info.cycleFinished, 0);
            for (int i = 0; i < 5; ++i)
                lists.AddListReadVar(PlcVar{});
            EXPECT_EQ(RepliesToFinishCycle(), 6) << "the count starts again from 0";
        }
    }
}

TEST_F(Compiler, DefaultStationOutsideOneByteCompilesNothing) {
    for (int station : {256, -1}) {
        info.defaultStation = station;
        EXPECT_EQ(Compile(10, 0, {{3, 0, "0", 1}}), 0);
        EXPECT_TRUE(Cyclic().isEmpty()) << "station " << station;
    }
}

TEST(CompilerWithoutComInfo, LeavesCyclicListAndReturnsItsSize) {
    vantor::vars::RequestLists lists;
    lists.AddListReadVar(PlcVar{});
    EXPECT_EQ(lists.CompileReadList(nullptr, Descs({{3, 0, "0", 1}})), 1);
    EXPECT_EQ(lists.Lock().List(kSourceCyclic).size(), 1);
}

} // namespace
