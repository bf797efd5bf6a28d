// Shared by the protocol tests: variables, hex bytes and the builders.
#ifndef VANTOR_TESTS_PROTOCOL_FRAME_TEST_SUPPORT_H
#define VANTOR_TESTS_PROTOCOL_FRAME_TEST_SUPPORT_H

#include "protocol/checksums.h"
#include "protocol/requests.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using vantor::protocol::ByteSum;
using vantor::protocol::Crc16;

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

inline std::optional<PendingRequest> Build(Builder builder, const PlcVar &var) {
    switch (builder) {
    case Builder::CrcRead:
        return vantor::protocol::BuildCrcRead(var);
    case Builder::CrcWrite:
        return vantor::protocol::BuildCrcWrite(var);
    case Builder::SumRead:
        return vantor::protocol::BuildSumRead(var);
    case Builder::SumWrite:
        return vantor::protocol::BuildSumWrite(var);
    }
    return std::nullopt;
}

class BuilderTest : public testing::Test {
  protected:
    // Builds `var` and checks the request it makes: its frame and the reply
    // it expects.
    static void ExpectRequest(Builder builder, const PlcVar &var, const char *frameHex,
                              int32_t replyLength, int32_t replyDataOffset,
                              int32_t replyDataLength) {
        const std::optional<PendingRequest> request = Build(builder, var);
        ASSERT_TRUE(request.has_value());
        EXPECT_EQ(ToHex(request->frame), ToHex(Hex(frameHex)));
        EXPECT_EQ(request->frameLength, request->frame.size());
        EXPECT_EQ(request->replyLength, replyLength);
        EXPECT_EQ(request->replyDataOffset, replyDataOffset);
        EXPECT_EQ(request->replyDataLength, replyDataLength);
    }
};

#endif
