#include "image/reply_decoding.h"
#include "image_fixture.h"
#include "protocol/requests.h"

#include <climits>
#include <cstddef>
#include <cstring>
#include <vector>

namespace {

// A reply as the link delivers it: station, function code and byte count in
// front of the data, two checksum bytes behind it.
QByteArray Reply(const QByteArray &data) {
    return Bytes({0x01, 0x03, data.size()}) + data + Bytes({0xC3, 0x3C});
}

class Decoding : public ImageFixture {
  protected:
    // Puts the request in flight that the reply answers.
    void Expect(int area, int address, int dataLength, int station = 1, int dataOffset = 3) {
        PendingRequest request{};
        request.replyDataOffset = dataOffset;
        request.replyDataLength = dataLength;
        request.var.area = area;
        request.var.address = address;
        request.var.station = station;
        inFlight = request;
    }

    // The reply parsed as an accepted read reply, as reply handling does.
    vantor::image::ReadBlock Parsed(const QByteArray &reply) const {
        return vantor::protocol::ParseReadReply(inFlight, reply);
    }
    // ... and stored in the store the settings select.
    void Decode(const QByteArray &reply) { store->DecodeReply(Multi(), Parsed(reply)); }

    PendingRequest inFlight{};
};

using vantor::image::RegisterImage;

struct ArrayByte {
    size_t offset; // into RegisterImage
    int expected;
};

constexpr size_t kArea0 = offsetof(RegisterImage, bitArea0);
constexpr size_t kArea1 = offsetof(RegisterImage, bitArea1);
constexpr size_t kArea2 = offsetof(RegisterImage, bitArea2);
constexpr size_t kWords = offsetof(RegisterImage, wordArea);
constexpr size_t Word(int w, int byte) { return kWords + 2 * size_t(w) + size_t(byte); }

struct ImageCase {
    const char *what;
    int area;
    int address;
    int dataLength;
    QByteArray reply;
    std::vector<ArrayByte> bytes;
};

TEST_F(Decoding, SingleStationBlocksLandInTheArrays) {
    const QByteArray full = Reply(Bytes({0x12, 0x34, 0xAB, 0xCD, 0x99}));
    const ImageCase cases[] = {
        {"bit block copies whole bytes",
         1,
         8,
         2,
         Reply(Bytes({0x05, 0x80})),
         {{kArea1 + 0, 0x5A}, {kArea1 + 1, 0x05}, {kArea1 + 2, 0x80}, {kArea1 + 3, 0x5A}}},
        {"unaligned bit address lands at address / 8",
         2,
         12,
         1,
         Reply(Bytes({0x0F})),
         {{kArea2 + 1, 0x0F}}},
        {"words arrive high byte first",
         3,
         10,
         4,
         full,
         {{Word(10, 0), 0x34}, {Word(10, 1), 0x12}, {Word(11, 0), 0xCD}, {Word(11, 1), 0xAB}}},
        {"odd last data byte is ignored",
         3,
         10,
         5,
         full,
         {{Word(11, 0), 0xCD}, {Word(12, 0), 0x5A}, {Word(12, 1), 0x5A}}},
        {"reply ending inside a bit block keeps the rest",
         0,
         0,
         2,
         Bytes({1, 1, 1, 0x44}),
         {{kArea0 + 0, 0x44}, {kArea0 + 1, 0x5A}}},
        {"reply ending inside a word keeps it",
         3,
         0,
         4,
         Bytes({1, 3, 4, 0x11, 0x22, 0x33}),
         {{Word(0, 0), 0x22}, {Word(0, 1), 0x11}, {Word(1, 0), 0x5A}, {Word(1, 1), 0x5A}}},
        {"no data bytes", 1, 8, 0, Reply(Bytes({0x05})), {{kArea1 + 1, 0x5A}}},
        {"unknown area", 4, 8, 1, Reply(Bytes({0x05})), {{kArea1 + 1, 0x5A}, {Word(8, 0), 0x5A}}},
        {"data offset beyond the reply", 1, 8, 1, Bytes({0x01}), {{kArea1 + 1, 0x5A}}},
        {"bits past the end are skipped",
         1,
         8192 * 8,
         3,
         Reply(Bytes({0x01, 0x02, 0x03})),
         {{kArea1 + 8192, 0x01}, {kArea2 + 0, 0x5A}, {kArea2 + 1, 0x5A}}},
        {"bits before the start are skipped",
         2,
         -16,
         3,
         Reply(Bytes({0x01, 0x02, 0x03})),
         {{kArea2 + 0, 0x03}, {kArea1 + 8192, 0x5A}, {kArea1 + 8191, 0x5A}}},
        {"words past the end are skipped",
         3,
         65535,
         4,
         Reply(Bytes({0x01, 0x02, 0x03, 0x04})),
         {{Word(65535, 0), 0x02}, {Word(65535, 1), 0x01}}},
        {"words before the start are skipped",
         3,
         -1,
         4,
         Reply(Bytes({0x01, 0x02, 0x03, 0x04})),
         {{Word(0, 0), 0x04}, {Word(0, 1), 0x03}, {kArea2 + 8192, 0x5A}, {kWords - 1, 0x5A}}},
        {"a huge address does not wrap",
         3,
         INT_MAX,
         4,
         Reply(Bytes({0x01, 0x02, 0x03, 0x04})),
         {{Word(0, 0), 0x5A}, {Word(65535, 1), 0x5A}}},
    };
    auto image = std::make_unique<RegisterImage>();
    const auto *imageBytes = reinterpret_cast<const uint8_t *>(image.get());
    for (const ImageCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::memset(static_cast<void *>(image.get()), 0x5A, sizeof *image);
        Expect(c.area, c.address, c.dataLength);
        vantor::image::DecodeInto(Parsed(c.reply), *image);
        for (const ArrayByte &b : c.bytes)
            EXPECT_EQ(imageBytes[b.offset], b.expected) << "image byte " << b.offset;
    }
}

TEST_F(Decoding, SingleStationBitBlockReadsBackAsBits) {
    Expect(1, 8, 2);
    Decode(Reply(Bytes({0x05, 0x80})));
    EXPECT_EQ(Hex(Read(1, "1.0", 16)), "01 00 01 00 00 00 00 00 00 00 00 00 00 00 00 01");
    EXPECT_EQ(store->CellCount(), 0);
}

struct CellCase {
    int area;
    int address;
    const char *bytes; // nullptr: no cell
};

struct MultiCase {
    const char *what;
    int area;
    int address;
    int dataLength;
    QByteArray reply;
    std::vector<CellCase> cells;
    int cellCount;
};

TEST_F(Decoding, MultiStationBlocksFillCells) {
    info.multiStation = 1;
    const MultiCase cases[] = {
        {"words are kept low byte first",
         3,
         10,
         4,
         Reply(Bytes({0x12, 0x34, 0xAB, 0xCD})),
         {{3, 10, "34 12"}, {3, 11, "cd ab"}},
         2},
        {"one cell per data byte of bits",
         1,
         8,
         2,
         Reply(Bytes({0x05, 0x80})),
         {{1, 8, "05"}, {1, 16, "80"}},
         2},
        {"odd last data byte is ignored",
         3,
         0,
         3,
         Reply(Bytes({0x01, 0x02, 0x03})),
         {{3, 0, "02 01"}, {3, 1, nullptr}},
         1},
        {"reply ending inside a bit block empties the rest",
         2,
         0,
         2,
         Bytes({1, 1, 1, 0x44}),
         {{2, 0, "44"}, {2, 8, ""}},
         2},
        {"reply ending inside a word empties it",
         3,
         0,
         4,
         Bytes({1, 3, 4, 0x11, 0x22, 0x33}),
         {{3, 0, "22 11"}, {3, 1, ""}},
         2},
        {"no data bytes creates no cell", 1, 8, 0, Reply(Bytes({0x05})), {{1, 8, nullptr}}, 0},
        {"unknown area creates no cell", 5, 8, 1, Reply(Bytes({0x05})), {{5, 8, nullptr}}, 0},
        {"word keys stop at the top of the range",
         3,
         INT_MAX,
         4,
         Reply(Bytes({0x01, 0x02, 0x03, 0x04})),
         {{3, INT_MAX, "02 01"}, {3, INT_MIN, nullptr}},
         1},
        {"bit keys stop at the top of the range",
         0,
         INT_MAX - 7,
         2,
         Reply(Bytes({0x01, 0x02})),
         {{0, INT_MAX - 7, "01"}, {0, INT_MIN, nullptr}},
         1},
    };
    for (const MultiCase &c : cases) {
        SCOPED_TRACE(c.what);
        vantor::image::RegisterCellStore cells;
        vantor::image::SequenceLock sequence;
        Expect(c.area, c.address, c.dataLength);
        vantor::image::DecodeInto(Parsed(c.reply), cells, sequence);
        for (const CellCase &cell : c.cells) {
            const auto found = cells.FindCell(1, cell.area, cell.address);
            if (!cell.bytes) {
                EXPECT_FALSE(found) << "address " << cell.address;
                continue;
            }
            ASSERT_TRUE(found) << "address " << cell.address;
            EXPECT_EQ(Hex(found->bytes), cell.bytes) << "address " << cell.address;
        }
        EXPECT_EQ(cells.size(), c.cellCount);
    }
}

TEST_F(Decoding, MultiStationShortReplyReadsAsZeroUntilAFullOneArrives) {
    info.multiStation = 1;
    ASSERT_EQ(Write(3, "0", Bytes({0x11, 0x11, 0x22, 0x22}), 2), 1);
    Expect(3, 0, 4);
    Decode(Bytes({1, 3, 4, 0x33, 0x44, 0x55}));
    EXPECT_EQ(Hex(Read(3, "0", 2)), "44 33 00 00");
    Decode(Reply(Bytes({0x33, 0x44, 0x55, 0x66})));
    EXPECT_EQ(Hex(Read(3, "0", 2)), "44 33 66 55");
}

TEST_F(Decoding, StationsKeepSeparateCellsOnlyInMultiStationMode) {
    info.multiStation = 1;
    Expect(1, 0, 1, 1);
    Decode(Reply(Bytes({0x01})));
    Expect(1, 0, 1, 2);
    Decode(Reply(Bytes({0x02})));
    EXPECT_EQ(Hex(Read(1, "0.0", 2, 1)), "01 00");
    EXPECT_EQ(Hex(Read(1, "0.0", 2, 2)), "00 01");

    info.multiStation = 0;
    Expect(1, 0, 1, 1);
    Decode(Reply(Bytes({0x01})));
    Expect(1, 0, 1, 2);
    Decode(Reply(Bytes({0x02})));
    EXPECT_EQ(Hex(Read(1, "0.0", 2, 1)), "00 01");
}

} // namespace
