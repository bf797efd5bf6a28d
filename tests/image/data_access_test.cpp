#include "image_fixture.h"

#include <climits>
#include <cstddef>
#include <vector>

namespace {

// Runs a test in single-station mode (false) and multi-station mode (true).
class BothStores : public ImageFixture, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override { info.multiStation = GetParam() ? 1 : 0; }
};

INSTANTIATE_TEST_SUITE_P(Store, BothStores, ::testing::Bool(),
                         [](const auto &p) { return p.param ? "MultiStation" : "SingleStation"; });

struct RoundTrip {
    int area;
    const char *address;
    int count;
    QByteArray values;
    QByteArray readBack;
};

TEST_P(BothStores, ValuesRoundTripInEveryArea) {
    const RoundTrip cases[] = {
        {0, "0.0", 4, Bytes({1, 0, 1, 1}), Bytes({1, 0, 1, 1})},
        {1, "3.6", 3, Bytes({1, 1, 1}), Bytes({1, 1, 1})}, // crosses a byte boundary
        {2, "8192.7", 1, Bytes({1}), Bytes({1})},          // last bit of an area
        {2, "100.0", 9, Bytes({0, 1, 0, 1, 0, 1, 0, 1, 1}), Bytes({0, 1, 0, 1, 0, 1, 0, 1, 1})},
        {3, "10", 2, Bytes({0x34, 0x12, 0xCD, 0xAB}), Bytes({0x34, 0x12, 0xCD, 0xAB})},
        {3, "131070", 1, Bytes({0xFF, 0xEE}), Bytes({0xFF, 0xEE})}, // last word
        {3, "0", 1, Bytes({0x00, 0x80}), Bytes({0x00, 0x80})},
    };
    for (const RoundTrip &c : cases) {
        SCOPED_TRACE(testing::Message() << "area " << c.area << " at " << c.address);
        EXPECT_EQ(Write(c.area, c.address, c.values, c.count), 1);
        EXPECT_EQ(Hex(Read(c.area, c.address, c.count)), Hex(c.readBack));
    }
}

TEST_P(BothStores, OnlyTheByteValueOneSetsABit) {
    ASSERT_EQ(Write(1, "2.0", Bytes({0x01, 0x01, 0x01, 0x01, 0x01}), 5), 1);
    ASSERT_EQ(Write(1, "2.0", Bytes({0x00, 0x01, 0x02, 0xFF, 0x81}), 5), 1);
    EXPECT_EQ(Hex(Read(1, "2.0", 5)), "00 01 00 00 00");
}

TEST_P(BothStores, AreasAndStationsKeepSeparateValues) {
    ASSERT_EQ(Write(0, "5.1", Bytes({1}), 1, 1), 1);
    ASSERT_EQ(Write(3, "20", Bytes({0x11, 0x22}), 1, 1), 1);
    ASSERT_EQ(Write(3, "20", Bytes({0x33, 0x44}), 1, 2), 1);

    EXPECT_EQ(Hex(Read(1, "5.1", 1)), "00");
    EXPECT_EQ(Hex(Read(2, "5.1", 1)), "00");
    const bool multi = GetParam();
    // Station numbers play no part in single-station mode.
    EXPECT_EQ(Hex(Read(3, "20", 1, 1)), multi ? "11 22" : "33 44");
    EXPECT_EQ(Hex(Read(3, "20", 1, 2)), "33 44");
}

TEST_P(BothStores, ShortValuesLeaveUncoveredPositionsUnchanged) {
    ASSERT_EQ(Write(2, "0.0", Bytes({1, 1, 1, 1}), 4), 1);
    ASSERT_EQ(Write(2, "0.0", Bytes({0, 0}), 4), 1); // bits 2 and 3 have no value byte
    EXPECT_EQ(Hex(Read(2, "0.0", 4)), "00 00 01 01");

    ASSERT_EQ(Write(3, "0", Bytes({1, 1, 2, 2, 3, 3}), 3), 1);
    ASSERT_EQ(Write(3, "0", Bytes({9, 9, 8}), 3), 1); // odd last byte is ignored
    EXPECT_EQ(Hex(Read(3, "0", 3)), "09 09 02 02 03 03");
}

TEST_P(BothStores, UntouchedLocationsReadAsZero) {
    EXPECT_EQ(Hex(Read(1, "40.3", 3)), "00 00 00");
    EXPECT_EQ(Hex(Read(3, "500", 2)), "00 00 00 00");
}

TEST_P(BothStores, OutputGrowsOnlyToWhatTheReadNeeds) {
    ASSERT_EQ(Write(3, "0", Bytes({1, 2, 3, 4}), 2), 1);
    QByteArray out(10, char(0xEE));
    ASSERT_EQ(store->GetRegisterData(Multi(), 3, "0", 1, out, 2), 1);
    EXPECT_EQ(Hex(out), "01 02 03 04 ee ee ee ee ee ee");

    QByteArray shortOut(1, char(0xEE));
    ASSERT_EQ(store->GetRegisterData(Multi(), 1, "0.0", 1, shortOut, 3), 1);
    EXPECT_EQ(Hex(shortOut), "00 00 00");
}

struct Rejected {
    int area;
    const char *address;
    int count;
    int result;
};

TEST_P(BothStores, ReadsThatServeNothingLeaveOutputUntouched) {
    const Rejected cases[] = {
        {1, "12", 1, 0},   // bit address without "."
        {2, "-1.0", 1, 0}, // negative bit number
        {3, "-4", 1, 0},   // negative word number
        {4, "0", 1, 1},    // unknown area
        {-1, "0", 1, 1},   // unknown area
        {1, "0.0", 0, 1},  // nothing to read
        {3, "0", -5, 1},
    };
    for (const Rejected &c : cases) {
        SCOPED_TRACE(testing::Message() << "area " << c.area << " at " << c.address);
        QByteArray out = Bytes({0xAB, 0xCD});
        EXPECT_EQ(store->GetRegisterData(Multi(), c.area, c.address, 1, out, c.count), c.result);
        EXPECT_EQ(Hex(out), "ab cd");
    }
}

TEST_P(BothStores, WritesThatServeNothingChangeNothing) {
    EXPECT_EQ(Write(1, "12", Bytes({1}), 1), 0);
    EXPECT_EQ(Write(3, "-2", Bytes({1, 1}), 1), 0);
    EXPECT_EQ(Write(5, "0", Bytes({1, 1}), 1), 1); // unknown area: accepted, stores nothing
    EXPECT_EQ(Write(3, "0", Bytes({1, 1}), 0), 1);
    EXPECT_EQ(store->CellCount(), 0);
    EXPECT_EQ(Hex(Read(3, "0", 1)), "00 00");
}

TEST_P(BothStores, OutputTooLargeToAllocateReturnsZero) {
    QByteArray out = Bytes({0xAB});
    EXPECT_EQ(store->GetRegisterData(Multi(), 3, "0", 1, out, INT_MAX / 2 + 1), 0);
    EXPECT_EQ(store->GetRegisterData(Multi(), 1, "0.0", 1, out, INT_MAX), 0);
    EXPECT_EQ(Hex(out), "ab");
}

TEST_P(BothStores, PositionsPastTheAddressRangeReadAsZeroAndAreNotStored) {
    // Bit number INT32_MAX - 7 plus 16 bits would wrap in 32 bits.
    ASSERT_EQ(Write(1, "268435455.0", QByteArray(16, 1), 16), 1);
    EXPECT_EQ(Hex(Read(1, "268435455.0", 16)),
              GetParam() ? "01 01 01 01 01 01 01 01 00 00 00 00 00 00 00 00"
                         : "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
    EXPECT_EQ(Hex(Read(1, "0.0", 8)), "00 00 00 00 00 00 00 00");
    // Only the byte below the top of the keys has a cell: no key wrapped.
    EXPECT_EQ(store->CellCount(), GetParam() ? 1 : 0);
}

// --- single-station store: the arrays ---

class SingleStation : public ImageFixture {};

// Bits 30, 31 and 32: the top two of byte 3, the lowest of byte 4, of their
// area only.
TEST_F(SingleStation, BitsArePackedLeastSignificantFirst) {
    ASSERT_EQ(Write(1, "3.6", Bytes({1, 1, 1}), 3), 1);
    EXPECT_EQ(Hex(Read(1, "3.0", 16)), "00 00 00 00 00 00 01 01 01 00 00 00 00 00 00 00");
    EXPECT_EQ(Hex(Read(0, "3.0", 16)), Hex(QByteArray(16, 0)));
    EXPECT_EQ(Hex(Read(2, "3.0", 16)), Hex(QByteArray(16, 0)));
}

TEST_F(SingleStation, OddByteOffsetsShareAWord) {
    ASSERT_EQ(Write(3, "11", Bytes({0x34, 0x12}), 1), 1);
    EXPECT_EQ(Hex(Read(3, "10", 1)), "34 12");
}

struct Expected {
    int area;
    const char *address;
    int count;
    const char *hex;
};

struct OutOfArea {
    const char *what;
    int area;
    int address;
    int count;
    std::vector<Expected> reads;
};

// A store beyond an array's ends would land in the neighbouring array, so the
// neighbours are read along with the array itself.
TEST_F(SingleStation, StoresOutsideTheArraysAreSkipped) {
    const int lastBit = 8193 * 8 - 1;
    const char *noBits = "00 00 00 00 00 00 00 00";
    const OutOfArea cases[] = {
        {"bits past the end",
         1,
         lastBit - 1,
         4,
         {{1, "8192.0", 8, "00 00 00 00 00 00 01 01"}, {2, "0.0", 8, noBits}}},
        {"bits before the start",
         1,
         -8,
         10,
         {{1, "0.0", 8, "01 01 00 00 00 00 00 00"}, {0, "8192.0", 8, noBits}}},
        {"words past the end", 3, 65535, 2, {{3, "131070", 1, "01 01"}, {0, "0.0", 8, noBits}}},
        {"words before the start",
         3,
         -1,
         2,
         {{3, "0", 2, "01 01 00 00"}, {2, "8192.0", 8, noBits}}},
    };
    for (const OutOfArea &c : cases) {
        SCOPED_TRACE(c.what);
        store = std::make_unique<vantor::image::RegisterStore>();
        Apply(c.area, c.address, QByteArray(2 * c.count, char(1)), c.count);
        for (const Expected &e : c.reads)
            EXPECT_EQ(Hex(Read(e.area, e.address, e.count)), e.hex)
                << "area " << e.area << " at " << e.address;
    }
}

TEST_F(SingleStation, ReadsRunningPastTheEndFillZerosForTheRest) {
    Apply(2, 8193 * 8 - 1, Bytes({1}), 1);
    Apply(3, 65535, Bytes({0x22, 0x11}), 1);
    EXPECT_EQ(Hex(Read(2, "8192.7", 3)), "01 00 00");
    EXPECT_EQ(Hex(Read(3, "131070", 2)), "22 11 00 00");
    EXPECT_EQ(Hex(Read(3, "200000", 1)), "00 00"); // word 100000 lies outside
}

TEST_F(SingleStation, TheStationArgumentChangesNothing) {
    ASSERT_EQ(Write(3, "4", Bytes({5, 6}), 1, 9), 1);
    EXPECT_EQ(Hex(Read(3, "4", 1, 1)), "05 06");
    EXPECT_EQ(store->CellCount(), 0);
}

// --- multi-station store: the cells ---

class MultiStation : public ImageFixture {
  protected:
    void SetUp() override { info.multiStation = 1; }
};

TEST_F(MultiStation, ReadsOfMissingCellsCreateNone) {
    EXPECT_EQ(Hex(Read(3, "100", 1)), "00 00");
    EXPECT_EQ(Hex(Read(1, "7.0", 9)), "00 00 00 00 00 00 00 00 00");
    EXPECT_EQ(store->CellCount(), 0);
}

struct CellContent {
    int area;
    int address;
    const char *bytes;
};

TEST_F(MultiStation, WritesLeaveOneByteBitCellsAndTwoByteWordCells) {
    // 16 bits from bit 4 with a value of 6 bytes: bits 10 on have no value byte.
    ASSERT_EQ(Write(2, "0.4", Bytes({1, 1, 1, 1, 0, 1}), 16), 1);
    ASSERT_EQ(Write(3, "40", Bytes({0x34, 0x12, 0x78, 0x56, 0x9A}), 3), 1);
    const CellContent cells[] = {
        {2, 0, "f0"},
        {2, 8, "02"},
        {3, 20, "34 12"},
        {3, 21, "78 56"},
    };
    for (const CellContent &c : cells) {
        SCOPED_TRACE(testing::Message() << "area " << c.area << " address " << c.address);
        const std::optional<QByteArray> cell = Cell(1, c.area, c.address);
        ASSERT_TRUE(cell.has_value());
        EXPECT_EQ(Hex(*cell), c.bytes);
    }
    // Positions without value bytes get no cell.
    EXPECT_FALSE(Cell(1, 2, 16).has_value());
    EXPECT_FALSE(Cell(1, 3, 22).has_value());
    EXPECT_EQ(store->CellCount(), 4);
}

TEST_F(MultiStation, LongCountsWithShortValuesMakeOnlyTheCellsTheValueReaches) {
    Apply(1, 0, QByteArray(), INT_MAX);
    Apply(1, 64, Bytes({1}), INT_MAX);
    Apply(3, 0, Bytes({1, 2}), INT_MAX);
    ASSERT_EQ(store->CellCount(), 2);
    EXPECT_EQ(Hex(*Cell(1, 1, 64)), "01");
    EXPECT_EQ(Hex(*Cell(1, 3, 0)), "01 02");
}

TEST(RegisterCells, AreKeptInCreationOrderWithFourZeroBytesWhenFresh) {
    vantor::image::RegisterCellStore store;
    EXPECT_EQ(store.FindOrAddCell(1, 1, 16), 0);
    EXPECT_EQ(store.FindOrAddCell(2, 1, 16), 1);
    EXPECT_EQ(store.FindOrAddCell(1, 3, 16), 2);
    EXPECT_EQ(store.FindOrAddCell(2, 1, 16), 1);
    ASSERT_EQ(store.size(), 3);
    EXPECT_EQ(store.at(1).station, 2);
    EXPECT_EQ(Hex(store.at(0).bytes), "00 00 00 00");
}

// The index grows many times over; every cell keeps its creation index, its
// key and its bytes, with keys that share a station, an area or an address.
TEST(RegisterCells, KeepIndexKeyAndBytesAsTheIndexGrows) {
    vantor::image::RegisterCellStore store;
    const int kCells = 5000;
    struct Key {
        int station, area, address;
    };
    const auto keyOf = [](int i) { return Key{i % 3, i % 4, (i / 12) * 8}; };
    const auto bytesOf = [](int i) { return Bytes({i & 0xFF, i >> 8}); };
    for (int i = 0; i < kCells; ++i) {
        const Key key = keyOf(i);
        ASSERT_EQ(store.FindOrAddCell(key.station, key.area, key.address), i);
        store.SetBytes(i, bytesOf(i).constData(), 2);
    }
    ASSERT_EQ(store.size(), kCells);
    for (int i = 0; i < kCells; ++i) {
        const Key key = keyOf(i);
        ASSERT_EQ(store.FindOrAddCell(key.station, key.area, key.address), i);
        const vantor::image::RegisterDataCell cell = store.at(i);
        ASSERT_EQ(cell.station, key.station);
        ASSERT_EQ(cell.area, key.area);
        ASSERT_EQ(cell.address, key.address);
        ASSERT_EQ(Hex(cell.bytes), Hex(bytesOf(i)));
    }
    EXPECT_EQ(store.size(), kCells);
}

// A reply that fell short empties the cells it did not reach.
TEST_F(MultiStation, AnEmptiedBitCellTakesNoWriteAndReadsAsZero) {
    Decode(1, 8, 1, QByteArray());
    ASSERT_EQ(Write(1, "1.0", Bytes({1, 1}), 2), 1);
    EXPECT_TRUE(Cell(1, 1, 8)->isEmpty());
    EXPECT_EQ(Hex(Read(1, "1.0", 2)), "00 00");
}

TEST_F(MultiStation, AnEmptiedWordCellReadsAsZero) {
    Apply(3, 5, Bytes({0x77, 0x66}), 1);
    Decode(3, 5, 2, QByteArray());
    EXPECT_EQ(Hex(Read(3, "10", 1)), "00 00");
}

// A read over more keys than there are cells visits the cells instead of the
// keys; both ways must give the same bytes.
TEST_F(MultiStation, WideReadsFindTheSameCellsAsNarrowOnes) {
    Apply(1, 24, Bytes({1, 0, 1}), 3);
    Apply(1, 65536, Bytes({1}), 1);
    Apply(1, 40, Bytes({1}), 1, 2); // another station
    Apply(3, 1000, Bytes({0x01, 0x02}), 1);
    Decode(1, 44, 1, Bytes({0xFF})); // a block at an unaligned key: never read
    const int cellsBefore = store->CellCount();

    const int wide = 1 << 20;
    QByteArray bits;
    ASSERT_EQ(store->GetRegisterData(Multi(), 1, "0.0", 1, bits, wide), 1);
    ASSERT_EQ(bits.size(), wide);
    EXPECT_EQ(Hex(bits.mid(24, 3)), "01 00 01");
    EXPECT_EQ(bits.count(char(1)), 3);
    EXPECT_EQ(bits.at(65536), 1);

    QByteArray words;
    ASSERT_EQ(store->GetRegisterData(Multi(), 3, "1990", 1, words, wide), 1);
    EXPECT_EQ(Hex(words.left(6)), "00 00 00 00 00 00");
    EXPECT_EQ(Hex(words.mid(2 * 5, 2)), "01 02");
    EXPECT_EQ(words.count(char(0)), 2 * wide - 2);

    EXPECT_EQ(Hex(Read(1, "3.0", 3)), "01 00 01");
    EXPECT_EQ(store->CellCount(), cellsBefore);
}

TEST_F(MultiStation, WordKeysNearTheTopDoNotWrap) {
    Apply(3, INT_MAX - 1, QByteArray(8, char(0x5A)), 4);
    EXPECT_EQ(store->CellCount(), 2);
    EXPECT_TRUE(Cell(1, 3, INT_MAX).has_value());
    EXPECT_FALSE(Cell(1, 3, INT_MIN).has_value());
}

} // namespace
