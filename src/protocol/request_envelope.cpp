// What every request shares, whichever variant frames it: which stations can
// be addressed, the reply to expect and the record that goes in flight.
#include "protocol/frame_variant.h"
#include "vars/plc_var.h"

#include <vantorcore9/vantorcore9.h>

#include <utility>

namespace vantor::protocol {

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

PendingRequest Envelope(const FrameVariant &variant, QByteArray frame, ReplyShape reply,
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
    return request;
}

} // namespace

const FrameVariant &VariantFor(int32_t protocolVariant) {
    return protocolVariant == vantor::kCrcVariant ? kCrcFrameVariant : kSumFrameVariant;
}

std::optional<PendingRequest> BuildRead(const FrameVariant &variant, const PlcVar &var) {
    // A negative count has no reply to expect: its formula lands on 0 (no
    // reply) or -1 (any length) and would accept what a confused peer sends.
    if (!vars::IsSendableStation(var.station) || var.count < 0)
        return std::nullopt;
    if (std::optional<QByteArray> body = variant.readBody(var))
        return Envelope(variant, std::move(*body), ReadReply(var), var);
    return std::nullopt;
}

std::optional<PendingRequest> BuildWrite(const FrameVariant &variant, const PlcVar &var) {
    if (!vars::IsSendableStation(var.station))
        return std::nullopt;
    if (std::optional<QByteArray> body = variant.writeBody(var))
        return Envelope(variant, std::move(*body), kWriteReply, var);
    return std::nullopt;
}

std::optional<PendingRequest> BuildCrcRead(const PlcVar &var) {
    return BuildRead(kCrcFrameVariant, var);
}
std::optional<PendingRequest> BuildSumRead(const PlcVar &var) {
    return BuildRead(kSumFrameVariant, var);
}
std::optional<PendingRequest> BuildCrcWrite(const PlcVar &var) {
    return BuildWrite(kCrcFrameVariant, var);
}
std::optional<PendingRequest> BuildSumWrite(const PlcVar &var) {
    return BuildWrite(kSumFrameVariant, var);
}

} // namespace vantor::protocol
