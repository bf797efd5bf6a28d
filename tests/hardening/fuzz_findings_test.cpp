// Faults the fuzz targets found, kept as ordinary tests.
#include "driver/poll_cycle.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>

namespace {

class MultiStationStore : public testing::Test {
  protected:
    void SetUp() override {
        info.multiStation = 1;
        info.maxUnitsPerRequest = 8;
    }
    struct Rooms {
        vantor::vars::RequestLists lists;
        vantor::image::RegisterStore store;
        vantor::driver::PollCycle poll{lists, store};
    };
    ComInfo info{};
    std::unique_ptr<Rooms> core = std::make_unique<Rooms>();
};

// A write record whose count lies far beyond its value bytes (a host's own
// record, or a local write with a huge count) once made a cell for every byte
// of the count: hundreds of millions of cells, the host's memory exhausted.
// Only the bits that have value bytes are written, and only their cells made.
TEST_F(MultiStationStore, AHugeBitCountWithFewValueBytesWritesOnlyThoseBits) {
    PlcVar write{};
    write.area = 1;
    write.station = 5;
    write.count = INT_MAX;
    write.value = QByteArray::fromHex("0100000001");
    core->store.ApplyWrite(true, write);
    EXPECT_EQ(core->store.CellCount(), 1);
    QByteArray bits;
    ASSERT_EQ(core->store.GetRegisterData(true, 1, QStringLiteral("0.0"), 5, bits, 6), 1);
    EXPECT_EQ(bits.toHex(' '), "01 00 00 00 01 00");
}

TEST_F(MultiStationStore, AQueuedWriteWithAHugeCountIsSentWithoutExhaustingMemory) {
    PlcVar write{};
    write.direction = 1;
    write.area = 2;
    write.station = 5;
    write.count = INT_MAX;
    write.value = QByteArray(1, '\x01');
    ASSERT_EQ(core->lists.AddListWriteVar(write, 1), 1);
    ASSERT_NE(core->poll.ComCommunication(info), nullptr); // a served write is mirrored
    EXPECT_EQ(core->store.CellCount(), 1);
}

} // namespace
