#include "driver/vantor_core9.h"
#include "fuzz/modbus_reply.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

struct Call {
    char via;
    int tag, kind, id, status;
};
std::vector<Call> calls;
int RecordA(int32_t t, int32_t k, int32_t i, int32_t s) {
    calls.push_back({'A', t, k, i, s});
    return 0;
}
int RecordB(int32_t t, int32_t k, int32_t i, int32_t s) {
    calls.push_back({'B', t, k, i, s});
    return 0;
}

ComInfo Sequential() {
    ComInfo info;
    auto *raw = reinterpret_cast<int32_t *>(&info);
    for (int i = 0; i < 19; ++i)
        raw[i] = 100 + i;
    return info;
}

// A fresh driver object has nothing to send, reports no request in flight,
// an empty result record and an image that reads as 0 everywhere, in both
// stores.
TEST(DriverObject, StartsEmptyWithZeroedImage) {
    auto core = std::make_unique<VantorCore9>();
    EXPECT_EQ(core->ComCommunication(), nullptr) << "no settings yet";
    const PlcVar *result = core->DataCom(QByteArray(), 0);
    EXPECT_EQ(result, core->LastResult());
    EXPECT_EQ(result->resultCode, 1);
    EXPECT_EQ(result->requestKind, 0);
    EXPECT_EQ(result->address, 0);
    EXPECT_TRUE(result->name.isEmpty());
    EXPECT_TRUE(result->value.isEmpty());

    ComInfo info{};
    info.maxUnitsPerRequest = 1;
    core->SetComInfo(&info);
    EXPECT_EQ(core->ComCommunication(), nullptr) << "every list is empty";
    EXPECT_EQ(info.cycleFinished, 1);
    for (int multiStation : {0, 1}) {
        info.multiStation = multiStation;
        QByteArray words, bits;
        ASSERT_EQ(core->GetRegisterData(3, QStringLiteral("0"), 1, words, 65536), 1);
        EXPECT_EQ(words.count('\0'), words.size());
        for (int area : {0, 1, 2}) {
            ASSERT_EQ(core->GetRegisterData(area, QStringLiteral("0.0"), 1, bits, 8193 * 8), 1);
            EXPECT_EQ(bits.count('\0'), bits.size()) << "area " << area;
        }
    }
}

TEST(DriverObject, SetComInfoClearsMembers11And14Only) {
    VantorCore9 *core = new VantorCore9;
    ComInfo info = Sequential();
    const ComInfo before = info;
    core->SetComInfo(&info);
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

// The driver reads and writes the record it was given last; the queued
// variables and the request in flight stay.
TEST(DriverObject, SecondSetComInfoSwitchesRecordAndKeepsLists) {
    auto core = std::make_unique<VantorCore9>();
    ComInfo first{}, second{};
    first.defaultStation = second.defaultStation = 1;
    core->SetComInfo(&first);
    PlcVar write{};
    write.station = 1;
    write.area = 3;
    write.count = 1;
    write.direction = 1;
    core->AddListWriteVar(write, 1);
    core->AddListWriteVar(write, 1);
    const PendingRequest *inFlight = core->ComCommunication();
    ASSERT_NE(inFlight, nullptr);
    EXPECT_EQ(first.repliesNeeded, 1);
    core->SetComInfo(&second);
    EXPECT_EQ(core->ComCommunication(), inFlight) << "the request in flight stays";
    EXPECT_EQ(core->DataCom(WithCrc(inFlight->frame.left(6)), 8)->resultCode, 1);
    EXPECT_EQ(second.repliesReceived, 1) << "the new record counts the reply";
    EXPECT_EQ(first.repliesReceived, 0);
    EXPECT_NE(core->ComCommunication(), nullptr) << "the second write is still queued";
    EXPECT_EQ(second.repliesNeeded, 1);
}

TEST(DriverObject, NullComInfoIsIgnored) {
    auto core = std::make_unique<VantorCore9>();
    core->SetComInfo(nullptr);
    EXPECT_EQ(core->ComCommunication(), nullptr);
    ComInfo info{};
    core->SetComInfo(&info);
    core->SetComInfo(nullptr);
    EXPECT_EQ(core->ComCommunication(), nullptr);
    EXPECT_EQ(info.cycleFinished, 1) << "the record handed over before is still used";
}

// The second callback hears of a finished one-shot read; the first does not,
// and neither gets the user value.
TEST(DriverObject, SecondCallbackReplacesFirst) {
    auto core = std::make_unique<VantorCore9>();
    ComInfo info{};
    info.callbackTag = 31;
    core->SetComInfo(&info);
    core->RegisterCallback(&RecordA, 5);
    core->RegisterCallback(&RecordB, 6);
    PlcVar once{};
    once.station = 1;
    once.area = 3;
    once.count = 1;
    once.requestKind = 2;
    once.hostId = 40;
    core->AddListOnceReadVar(once, 1);
    ASSERT_NE(core->ComCommunication(), nullptr);
    calls.clear();
    core->DataCom(QByteArray(), 0);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].via, 'B');
    EXPECT_EQ(calls[0].tag, 31);
    EXPECT_EQ(calls[0].status, 2);
}

TEST(DriverObject, WithoutSettingsNoDataIsServed) {
    auto bare = std::make_unique<VantorCore9>();
    QByteArray out = QByteArray::fromHex("ab");
    EXPECT_EQ(bare->GetRegisterData(3, QStringLiteral("0"), 1, out, 1), 0);
    EXPECT_EQ(bare->SetRegisterData(QStringLiteral("v"), 3, QStringLiteral("0"), 1,
                                    QByteArray::fromHex("0101"), 1, 0, 0),
              0);
    EXPECT_EQ(out.toHex(), QByteArray("ab"));
    ComInfo info{};
    bare->SetComInfo(&info);
    ASSERT_EQ(bare->GetRegisterData(3, QStringLiteral("0"), 1, out, 1), 1);
    EXPECT_EQ(out.toHex(), QByteArray("0000")) << "the write before the settings stored nothing";
}

} // namespace
