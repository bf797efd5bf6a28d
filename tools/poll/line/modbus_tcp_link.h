// Modbus TCP: the driver's RTU request goes without its CRC, behind an MBAP
// header whose transaction number the reply must carry; the station is the
// unit identifier. The reply goes back to the driver as an RTU frame with
// its CRC. Unlike RTU, the transaction number tells a late reply from the
// answer, so no guard and no sync are needed: a reply with another number
// is counted as late and thrown away. One request at a time, as the driver
// is half duplex.
#ifndef VANTOR_POLL_MODBUS_TCP_LINK_H
#define VANTOR_POLL_MODBUS_TCP_LINK_H

#include "line/link.h"

#include <QtCore/QByteArray>

#include <chrono>
#include <cstdint>

namespace vantor::poll {

// The MBAP header: transaction, protocol (0), length, unit.
constexpr int kMbapLength = 7;

// The Modbus TCP request for an RTU request (station, PDU, CRC); empty for
// a frame too short to hold a PDU.
QByteArray ToModbusTcp(const QByteArray &rtuRequest, uint16_t transaction);
// The length of the whole ADU that `bytes` begin, once its header is in;
// 0 before, -1 for a header no Modbus TCP peer sends (a protocol other than
// 0, a length that holds no PDU or more than one can be).
int AduLength(const QByteArray &bytes);
uint16_t TransactionOf(const QByteArray &adu);
// The RTU reply for a whole Modbus TCP reply: unit, PDU, CRC.
QByteArray ToRtuReply(const QByteArray &adu);

class ModbusTcpLink : public Link {
  public:
    ModbusTcpLink() = default;
    ~ModbusTcpLink() override;

    bool Open(const LinkSettings &settings, QString *error) override;
    void Close() override;
    Exchange Transact(const QByteArray &frame, int expected, int station) override;

  private:
    enum class Read { Got, Quiet, Stopped, Failed };
    Read ReadWithin(Clock::time_point until);
    bool TakeAdu(QByteArray *adu, QString *error);
    void AwaitReply(Exchange &exchange, int station);
    void ThrowAwayLate(Exchange &exchange, int station, const QByteArray &adu);

    int fd_ = -1;
    uint16_t transaction_ = 0;
    QByteArray pending_; // bytes of the stream not yet taken as an ADU
    std::chrono::microseconds timeout_{0};
};

} // namespace vantor::poll

#endif
