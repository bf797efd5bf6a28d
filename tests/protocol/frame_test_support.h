// Shared by the protocol tests: variables, hex bytes and a driver object ready
// to build requests.
#ifndef VANTOR_TESTS_PROTOCOL_FRAME_TEST_SUPPORT_H
#define VANTOR_TESTS_PROTOCOL_FRAME_TEST_SUPPORT_H

#include "driver/vantor_core9.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

inline QByteArray Hex(const char *text) { return QByteArray::fromHex(text); }

inline std::string ToHex(const QByteArray &bytes) {
    return bytes.toHex(' ').toUpper().toStdString();
}

inline const uint8_t *Bytes(const QByteArray &bytes) {
    return reinterpret_cast<const uint8_t *>(bytes.constData());
}

struct VarFields {
    int32_t station;
    int32_t area;
    int32_t address;
    int32_t count;
    const char *valueHex = "";
};

inline PlcVar MakeVar(const VarFields &fields) {
    PlcVar var{};
    var.station = fields.station;
    var.area = fields.area;
    var.address = fields.address;
    var.count = fields.count;
    var.value = Hex(fields.valueHex);
    return var;
}

enum class Builder { CrcRead, CrcWrite, SumRead, SumWrite };

inline const char *BuilderName(Builder builder) {
    switch (builder) {
    case Builder::CrcRead:
        return "BuildCrcRead";
    case Builder::CrcWrite:
        return "BuildCrcWrite";
    case Builder::SumRead:
        return "BuildSumRead";
    case Builder::SumWrite:
        return "BuildSumWrite";
    }
    return "?";
}

// A driver object with a settings record; the counters the builders reset
// start at values no builder would leave.
class BuilderTest : public testing::Test {
  protected:
    void SetUp() override {
        core->SetComInfo(&info);
        info.repliesNeeded = 7;
        info.repliesReceived = 3;
    }

    void Build(Builder builder, const PlcVar &var) {
        switch (builder) {
        case Builder::CrcRead:
            core->BuildCrcRead(var);
            break;
        case Builder::CrcWrite:
            core->BuildCrcWrite(var);
            break;
        case Builder::SumRead:
            core->BuildSumRead(var);
            break;
        case Builder::SumWrite:
            core->BuildSumWrite(var);
            break;
        }
    }

    // Builds `var` and checks the one request it leaves: its frame and the
    // reply it expects.
    void ExpectRequest(Builder builder, const PlcVar &var, const char *frameHex,
                       int32_t replyLength, int32_t replyDataOffset, int32_t replyDataLength) {
        core->pendingList.clear();
        Build(builder, var);
        ASSERT_EQ(core->pendingList.size(), 1);
        const PendingRequest &request = core->pendingList.front();
        EXPECT_EQ(ToHex(request.frame), ToHex(Hex(frameHex)));
        EXPECT_EQ(request.frameLength, request.frame.size());
        EXPECT_EQ(request.replyLength, replyLength);
        EXPECT_EQ(request.replyDataOffset, replyDataOffset);
        EXPECT_EQ(request.replyDataLength, replyDataLength);
    }

    std::unique_ptr<VantorCore9> core = std::make_unique<VantorCore9>();
    ComInfo info{};
};

#endif
