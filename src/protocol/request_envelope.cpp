// What every request shares, whichever variant frames it, and the four
// builders the scheduler calls.
#include "driver/vantor_core9.h"
#include "protocol/frame_variant.h"
#include "vars/plc_var.h"

#include <utility>

namespace {

struct ReplyShape {
    int32_t length;
    int32_t dataOffset;
    int32_t dataLength;
};

// Lengths are computed modulo 2^32, as the 32-bit fields they land in, so
// that no count a host queues can overflow them.
int32_t Wrapped(uint32_t value) { return static_cast<int32_t>(value); }

// A read reply is station, function, byte count, the data and a CRC-16. The
// bit areas count their data in bytes, every other area in 16-bit words.
ReplyShape ReadReply(const PlcVar &var) {
    const bool bitArea = static_cast<uint32_t>(var.area) <= 2;
    const uint32_t dataBytes = static_cast<uint32_t>(var.count) * (bitArea ? 1u : 2u);
    return {Wrapped(dataBytes + 5), 3, Wrapped(dataBytes)};
}

// The echo of a single or multiple write.
constexpr ReplyShape kWriteReply{8, 0, 0};

void Enqueue(VantorCore9 &core, const FrameVariant &variant, QByteArray frame, ReplyShape reply,
             const PlcVar &var) {
    variant.seal(frame);
    PendingRequest request{};
    request.frameLength = frame.size();
    request.frame = std::move(frame);
    // Station 0 addresses every station at once and none of them answers.
    if (var.station != 0) {
        request.replyLength = reply.length;
        request.replyDataOffset = reply.dataOffset;
        request.replyDataLength = reply.dataLength;
    }
    request.var = var;
    core.pendingList.append(request);
    core.comInfo->repliesReceived = 0;
    core.comInfo->repliesNeeded = 1;
}

void BuildRead(VantorCore9 &core, const FrameVariant &variant, const PlcVar &var) {
    // A negative count has no reply to expect: its formula lands on 0 (no
    // reply) or -1 (any length) and would accept what a confused peer sends.
    if (core.comInfo == nullptr || !IsSendableStation(var.station) || var.count < 0)
        return;
    if (std::optional<QByteArray> body = variant.readBody(var))
        Enqueue(core, variant, std::move(*body), ReadReply(var), var);
}

void BuildWrite(VantorCore9 &core, const FrameVariant &variant, const PlcVar &var) {
    if (core.comInfo == nullptr)
        return;
    if (IsSendableStation(var.station)) {
        if (std::optional<QByteArray> body = variant.writeBody(var))
            Enqueue(core, variant, std::move(*body), kWriteReply, var);
    }
    // Mirrored on every build, sent or not: whether SetRegisterData mirrored
    // it already when it queued it can have changed since, and storing the
    // same value twice changes nothing.
    core.ApplyWrite(var);
}

} // namespace

void VantorCore9::BuildCrcRead(const PlcVar &var) { BuildRead(*this, kCrcVariant, var); }
void VantorCore9::BuildSumRead(const PlcVar &var) { BuildRead(*this, kSumVariant, var); }
void VantorCore9::BuildCrcWrite(const PlcVar &var) { BuildWrite(*this, kCrcVariant, var); }
void VantorCore9::BuildSumWrite(const PlcVar &var) { BuildWrite(*this, kSumVariant, var); }
