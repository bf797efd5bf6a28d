// Faults the fuzz targets found, kept as ordinary tests.
#include "driver/vantor_core9.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>

namespace {

class MultiStationStore : public testing::Test {
  protected:
    void SetUp() override {
        info.multiStation = 1;
        info.maxUnitsPerRequest = 8;
        core->SetComInfo(&info);
    }
    ComInfo info{};
    std::unique_ptr<VantorCore9> core = std::make_unique<VantorCore9>();
};

// A write record whose count lies far beyond its value bytes (a host's own
// record, or a local write with a huge count) once made a cell for every byte
// of the count: hundreds of millions of cells, the host's memory exhausted.
// Only the bits that have value bytes are written, and only their cells made.
TEST_F(MultiStationStore, AHugeBitCountWithFewValueBytesWritesOnlyThoseBits) {
    ASSERT_EQ(core->SetRegisterData(QStringLiteral("v"), 1, QStringLiteral("0.0"), 5,
                                    QByteArray::fromHex("0100000001"), INT_MAX, 0, 0),
              1);
    EXPECT_EQ(core->registerDataList.size(), 1);
    QByteArray bits;
    ASSERT_EQ(core->GetRegisterData(1, QStringLiteral("0.0"), 5, bits, 6), 1);
    EXPECT_EQ(bits.toHex(' '), "01 00 00 00 01 00");
}

TEST_F(MultiStationStore, AQueuedWriteWithAHugeCountIsSentWithoutExhaustingMemory) {
    PlcVar write{};
    write.direction = 1;
    write.area = 2;
    write.station = 5;
    write.count = INT_MAX;
    write.value = QByteArray(1, '\x01');
    ASSERT_EQ(core->AddListWriteVar(write, 1), 1);
    ASSERT_NE(core->ComCommunication(), nullptr); // the builder mirrors the write
    EXPECT_EQ(core->registerDataList.size(), 1);
}

} // namespace
