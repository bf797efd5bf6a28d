#include "vars/plc_var.h"

#include <gtest/gtest.h>

namespace {

using vantor::vars::CopyWithoutValue;

PlcVar Filled() {
    PlcVar v{};
    v.requestKind = 1;
    v.hostId = 2;
    v.direction = 1;
    v.variantFlag = 4;
    v.variantCode = 5;
    v.resultCode = 6;
    v.name = QStringLiteral("motor");
    v.addressText = QStringLiteral("10.2");
    v.area = 1;
    v.address = 82;
    v.station = 3;
    v.count = 4;
    v.aux1 = -1;
    v.aux2 = 9;
    v.value = QByteArray("\x01\x00\x01", 3);
    return v;
}

void ExpectSameButValue(const PlcVar &a, const PlcVar &b) {
    EXPECT_EQ(a.requestKind, b.requestKind);
    EXPECT_EQ(a.hostId, b.hostId);
    EXPECT_EQ(a.direction, b.direction);
    EXPECT_EQ(a.variantFlag, b.variantFlag);
    EXPECT_EQ(a.variantCode, b.variantCode);
    EXPECT_EQ(a.resultCode, b.resultCode);
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.addressText, b.addressText);
    EXPECT_EQ(a.area, b.area);
    EXPECT_EQ(a.address, b.address);
    EXPECT_EQ(a.station, b.station);
    EXPECT_EQ(a.count, b.count);
    EXPECT_EQ(a.aux1, b.aux1);
    EXPECT_EQ(a.aux2, b.aux2);
}

TEST(PlcVarRecord, CopyWithoutValueKeepsEveryOtherMemberAndEmptiesValue) {
    const PlcVar source = Filled();
    PlcVar target = Filled();
    target.value = QByteArray("stale");
    CopyWithoutValue(source, target);
    ExpectSameButValue(source, target);
    EXPECT_TRUE(target.value.isEmpty());
    EXPECT_EQ(source.value.size(), 3) << "the source keeps its value";
}

TEST(PlcVarRecord, CopySharesValueUntilEitherSideChanges) {
    PlcVar a = Filled();
    PlcVar b = a;
    ExpectSameButValue(a, b);
    EXPECT_EQ(a.value, b.value);
    b.value[0] = 7;
    EXPECT_EQ(a.value.at(0), 1) << "copies are independent values";
}

} // namespace
