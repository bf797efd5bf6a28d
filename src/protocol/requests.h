// The frame protocol as the poll loop sees it: the request for a variable in
// the configured variant, the check of a reply against the request it
// answers, and the data of an accepted read reply. Pure functions: the driver
// keeps the request in flight.
#ifndef VANTOR_PROTOCOL_REQUESTS_H
#define VANTOR_PROTOCOL_REQUESTS_H

#include "image/read_block.h"

#include <vantorcore9/records.h>

#include <QtCore/QByteArray>

#include <cstdint>
#include <optional>

namespace vantor::protocol {

struct FrameVariant;

// The variant that frames every request while ComInfo::protocolVariant has
// this value.
const FrameVariant &VariantFor(int32_t protocolVariant);

// The request for `var`, or nothing when the variant has no frame for it or
// its station cannot be addressed.
std::optional<PendingRequest> BuildRead(const FrameVariant &variant, const PlcVar &var);
std::optional<PendingRequest> BuildWrite(const FrameVariant &variant, const PlcVar &var);

std::optional<PendingRequest> BuildCrcRead(const PlcVar &var);
std::optional<PendingRequest> BuildCrcWrite(const PlcVar &var);
std::optional<PendingRequest> BuildSumRead(const PlcVar &var);
std::optional<PendingRequest> BuildSumWrite(const PlcVar &var);

// Why a reply does not answer the request in flight; None when it does.
enum class ReplyRefusal { None, Crc, Station, Function, ByteCount, Echo };

// Checks the counted bytes of a reply against `request`, which `variant`
// built. Replies of both variants are Modbus RTU frames with a CRC-16.
ReplyRefusal CheckReply(const FrameVariant &variant, const PendingRequest &request,
                        const QByteArray &reply);

// The data of an accepted read reply to `request`: it views `reply`, so it
// lives no longer than the reply's bytes.
image::ReadBlock ParseReadReply(const PendingRequest &request, const QByteArray &reply);

} // namespace vantor::protocol

#endif
