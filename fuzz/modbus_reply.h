// What a PLC on the line sends back: replies shaped after a request in
// flight, closed with the tests' CRC-16 written apart from the library.
#ifndef VANTOR_FUZZ_MODBUS_REPLY_H
#define VANTOR_FUZZ_MODBUS_REPLY_H

#include "support/crc_oracle.h"

#include <vantorcore9/records.h>

#include <QtCore/QByteArray>

#include <algorithm>
#include <cstdint>

// Of the first `count` bytes.
inline uint16_t ModbusCrc(const QByteArray &bytes, int count) {
    return ModbusCrc(reinterpret_cast<const uint8_t *>(bytes.constData()), size_t(count));
}

// `body` closed by its CRC-16, low byte first.
inline QByteArray WithCrc(QByteArray body) {
    const uint16_t crc = ModbusCrc(body, body.size());
    body.append(char(crc & 0xFF));
    body.append(char(crc >> 8));
    return body;
}

// Overwrites the last two of the first `length` bytes with the CRC-16 of the
// bytes before them, when there are such bytes.
inline void FixCrc(QByteArray &reply, int length) {
    if (length < 2 || length > reply.size())
        return;
    const uint16_t crc = ModbusCrc(reply, length - 2);
    reply[length - 2] = char(crc & 0xFF);
    reply[length - 1] = char(crc >> 8);
}

// The Modbus function code a read of `area` is answered with.
inline uint8_t ReadFunctionFor(int32_t area) { return area == 1 ? 0x01 : area == 3 ? 0x04 : 0x02; }

// A well-formed reply to `request` carrying `data` (padded with zeros): the
// echo of the first six frame bytes for a write, the read reply otherwise.
// The function code comes from a CRC-variant frame or, for the sum variant,
// from the area.
inline QByteArray GoodReplyFor(const PendingRequest &request, bool crcVariant,
                               const QByteArray &data) {
    if (request.var.direction == 1 && crcVariant && request.frame.size() >= 6)
        return WithCrc(request.frame.left(6));
    QByteArray body;
    body.append(char(request.var.station));
    if (request.var.direction == 1) {
        body.append(char(request.var.area == 3 ? (request.var.count == 1 ? 0x06 : 0x10) : 0x05));
        body.append(QByteArray(4, '\0'));
        return WithCrc(body);
    }
    const uint8_t function = crcVariant && request.frame.size() >= 2
                                 ? uint8_t(request.frame[1])
                                 : ReadFunctionFor(request.var.area);
    body.append(char(function));
    // A request for more than any frame can carry gets a reply of at most 512 bytes.
    const int dataLength = std::clamp(request.replyDataLength, 0, 512);
    body.append(char(dataLength));
    QByteArray payload = data.left(dataLength);
    payload.append(QByteArray(dataLength - payload.size(), '\0'));
    body.append(payload);
    return WithCrc(body);
}

#endif
