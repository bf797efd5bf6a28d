#include "driver/vantor_core9.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

struct Call {
    int tag, kind, id, status;
};
std::vector<Call> calls;
int RecordA(int32_t t, int32_t k, int32_t i, int32_t s) {
    calls.push_back({t, k, i, s});
    return 0;
}
int RecordB(int32_t t, int32_t k, int32_t i, int32_t s) { return RecordA(t, k, i, s); }

ComInfo Sequential() {
    ComInfo info;
    auto *raw = reinterpret_cast<int32_t *>(&info);
    for (int i = 0; i < 19; ++i)
        raw[i] = 100 + i;
    return info;
}

TEST(DriverObject, StartsEmptyWithZeroedImage) {
    auto core = std::make_unique<VantorCore9>();
    EXPECT_EQ(core->comInfo, nullptr);
    EXPECT_EQ(core->callback, nullptr);
    EXPECT_EQ(core->callbackUser, 0);
    EXPECT_TRUE(core->cyclicList.isEmpty());
    EXPECT_TRUE(core->writeQueue.isEmpty());
    EXPECT_TRUE(core->onceQueue.isEmpty());
    EXPECT_TRUE(core->pendingList.isEmpty());
    EXPECT_EQ(core->registerDataList.size(), 0);
    EXPECT_EQ(core->currentSource, 100);
    EXPECT_EQ(core->writeBurst, 0);
    EXPECT_EQ(core->onceBurst, 0);
    EXPECT_EQ(core->cycleReplyCount, 0);
    EXPECT_FALSE(core->lastExchangeFailed.load());
    EXPECT_EQ(core->lastResult.resultCode, 0);
    EXPECT_TRUE(core->lastResult.name.isEmpty());
    EXPECT_TRUE(core->lastResult.value.isEmpty());

    const auto *bytes = reinterpret_cast<const uint8_t *>(&core->image);
    for (size_t i = 0; i < sizeof(core->image); ++i)
        ASSERT_EQ(bytes[i], 0) << "image byte " << i;
}

TEST(DriverObject, SetComInfoClearsMembers11And14Only) {
    VantorCore9 *core = new VantorCore9;
    ComInfo info = Sequential();
    const ComInfo before = info;
    core->SetComInfo(&info);
    EXPECT_EQ(core->comInfo, &info);
    const auto *now = reinterpret_cast<const int32_t *>(&info);
    const auto *was = reinterpret_cast<const int32_t *>(&before);
    for (int member = 1; member <= 19; ++member) {
        if (member == 11 || member == 14)
            EXPECT_EQ(now[member - 1], 0) << "member " << member;
        else
            EXPECT_EQ(now[member - 1], was[member - 1]) << "member " << member;
    }
    delete core;
}

TEST(DriverObject, SecondSetComInfoSwitchesRecordAndKeepsLists) {
    auto core = std::make_unique<VantorCore9>();
    ComInfo first = Sequential(), second = Sequential();
    core->SetComInfo(&first);
    core->writeQueue.append(PlcVar{});
    core->pendingList.append(PendingRequest{});
    core->SetComInfo(&second);
    EXPECT_EQ(core->comInfo, &second);
    EXPECT_EQ(core->writeQueue.size(), 1);
    EXPECT_EQ(core->pendingList.size(), 1);
}

TEST(DriverObject, NullComInfoIsIgnored) {
    auto core = std::make_unique<VantorCore9>();
    core->SetComInfo(nullptr);
    EXPECT_EQ(core->comInfo, nullptr);
    ComInfo info = Sequential();
    core->SetComInfo(&info);
    core->SetComInfo(nullptr);
    EXPECT_EQ(core->comInfo, &info);
}

TEST(DriverObject, SecondCallbackReplacesFirst) {
    auto core = std::make_unique<VantorCore9>();
    core->RegistCallBackFuncIntf(&RecordA, 5);
    core->RegistCallBackFuncIntf(&RecordB, 6);
    EXPECT_EQ(core->callback, &RecordB);
    EXPECT_EQ(core->callbackUser, 6);
}

} // namespace
