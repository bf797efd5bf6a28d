#include "frame_test_support.h"

#include <climits>
#include <vector>

namespace {

constexpr Builder kAllBuilders[] = {Builder::CrcRead, Builder::CrcWrite, Builder::SumRead,
                                    Builder::SumWrite};

bool IsWrite(Builder builder) {
    return builder == Builder::CrcWrite || builder == Builder::SumWrite;
}

// A variable every builder frames: area 3, as a read and as a write.
PlcVar FullVar(int32_t station) {
    PlcVar var = MakeVar({station, 3, 100, 2, "34 12 78 56"});
    var.requestKind = 4;
    var.hostId = 77;
    var.direction = 1;
    var.variantFlag = 1;
    var.variantCode = 9;
    var.resultCode = 5;
    var.name = QStringLiteral("pump speed");
    var.addressText = QStringLiteral("200");
    var.aux1 = -3;
    var.aux2 = 12;
    return var;
}

std::vector<int32_t> IntegerFields(const PlcVar &v) {
    return {v.requestKind, v.hostId,  v.direction, v.variantFlag, v.variantCode, v.resultCode,
            v.area,        v.address, v.station,   v.count,       v.aux1,        v.aux2};
}

using RequestEnvelope = BuilderTest;

// Every builder makes a record carrying a copy of the variable and zeroed
// reserved fields.
TEST_F(RequestEnvelope, RecordCarriesTheVariable) {
    const PlcVar var = FullVar(1);
    for (Builder builder : kAllBuilders) {
        SCOPED_TRACE(BuilderName(builder));
        const std::optional<PendingRequest> built = Build(builder, var);
        ASSERT_TRUE(built.has_value());
        const PendingRequest &request = *built;
        EXPECT_EQ(request.frameLength, request.frame.size());
        EXPECT_EQ(IntegerFields(request.var), IntegerFields(var));
        EXPECT_EQ(request.var.name, var.name);
        EXPECT_EQ(request.var.addressText, var.addressText);
        EXPECT_EQ(request.var.value, var.value);
        EXPECT_EQ(request.reserved[0], 0);
        EXPECT_EQ(request.reserved[1], 0);
        EXPECT_EQ(request.reserved[2], 0);
        const int32_t expectedReply = IsWrite(builder) ? 8 : 9;
        EXPECT_EQ(request.replyLength, expectedReply);
    }
}

// Station 0 is the broadcast address: the frame goes out, no reply comes back.
TEST_F(RequestEnvelope, BroadcastExpectsNoReply) {
    for (Builder builder : kAllBuilders) {
        SCOPED_TRACE(BuilderName(builder));
        const std::optional<PendingRequest> request = Build(builder, FullVar(0));
        ASSERT_TRUE(request.has_value());
        EXPECT_FALSE(request->frame.isEmpty());
        EXPECT_EQ(request->replyLength, 0);
        EXPECT_EQ(request->replyDataOffset, 0);
        EXPECT_EQ(request->replyDataLength, 0);
    }
}

// A station number that does not fit the frame's one byte would reach another
// station (256 would go out as the broadcast address), so nothing is sent.
TEST_F(RequestEnvelope, StationOutsideOneByteBuildsNoFrame) {
    for (int32_t station : {256, 257, 511, -1, INT_MAX, INT_MIN}) {
        for (Builder builder : kAllBuilders) {
            SCOPED_TRACE(testing::Message() << BuilderName(builder) << " station " << station);
            EXPECT_FALSE(Build(builder, FullVar(station)).has_value());
        }
    }
}

TEST_F(RequestEnvelope, ReadOfNegativeCountBuildsNoFrame) {
    for (int32_t area : {0, 1, 3}) {
        for (int32_t count : {-1, -5, -6, INT_MIN}) {
            for (Builder builder : {Builder::CrcRead, Builder::SumRead}) {
                SCOPED_TRACE(testing::Message()
                             << BuilderName(builder) << " area " << area << " count " << count);
                PlcVar var = FullVar(1);
                var.area = area;
                var.count = count;
                EXPECT_FALSE(Build(builder, var).has_value());
            }
        }
    }
}

} // namespace
