#include "line/modbus_tcp_link.h"

#include "line/tcp_connect.h"
#include "modbus_rtu.h"

#include <algorithm>
#include <cerrno>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vantor::poll {
namespace {

// The longest single wait: a stop request is looked at between slices.
constexpr std::chrono::milliseconds kStopSlice{50};
// The most a Modbus PDU holds, plus the unit identifier the length counts.
constexpr int kMaxMbapLength = 254;
constexpr int kCrcLength = 2;

uint8_t At(const QByteArray &bytes, int index) { return static_cast<uint8_t>(bytes[index]); }

void AppendWord(QByteArray &bytes, int word) {
    bytes.append(static_cast<char>((word >> 8) & 0xFF));
    bytes.append(static_cast<char>(word & 0xFF));
}

int WordAt(const QByteArray &bytes, int index) {
    return At(bytes, index) << 8 | At(bytes, index + 1);
}

QString Hex(const QByteArray &bytes) { return QString::fromLatin1(bytes.toHex(' ')).toUpper(); }

} // namespace

QByteArray ToModbusTcp(const QByteArray &rtuRequest, uint16_t transaction) {
    // Station, function, CRC: the least an RTU request holds.
    if (rtuRequest.size() < 2 + kCrcLength)
        return {};
    const QByteArray unitAndPdu = rtuRequest.left(rtuRequest.size() - kCrcLength);
    QByteArray adu;
    AppendWord(adu, transaction);
    AppendWord(adu, 0);
    AppendWord(adu, unitAndPdu.size());
    adu.append(unitAndPdu);
    return adu;
}

int AduLength(const QByteArray &bytes) {
    if (bytes.size() < kMbapLength)
        return 0;
    const int length = WordAt(bytes, 4);
    if (WordAt(bytes, 2) != 0 || length < 2 || length > kMaxMbapLength)
        return -1;
    return 6 + length;
}

uint16_t TransactionOf(const QByteArray &adu) { return static_cast<uint16_t>(WordAt(adu, 0)); }

QByteArray ToRtuReply(const QByteArray &adu) {
    QByteArray rtu = adu.mid(kMbapLength - 1);
    rtu::AppendCrc(rtu);
    return rtu;
}

ModbusTcpLink::~ModbusTcpLink() { Close(); }

void ModbusTcpLink::Close() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    pending_.clear();
}

bool ModbusTcpLink::Open(const LinkSettings &settings, QString *error) {
    Close();
    DeviceAddress address;
    if (!ParseDevice(settings.device, &address, error))
        return false;
    if (address.kind != LinkKind::ModbusTcp) {
        *error = QStringLiteral("%1 is not a modbus-tcp:// address").arg(settings.device);
        return false;
    }
    fd_ = ConnectTcp(address, error);
    if (fd_ < 0)
        return false;
    settings_ = settings;
    timeout_ = settings.replyTimeout + settings.linkLatency;
    return true;
}

// Waits for bytes until `until` and appends them to the pending ones.
ModbusTcpLink::Read ModbusTcpLink::ReadWithin(Clock::time_point until) {
    while (true) {
        if (stopRequested())
            return Read::Stopped;
        const Clock::duration left = std::max(until - Clock::now(), Clock::duration::zero());
        const bool last = left <= kStopSlice;
        const auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(last ? left : kStopSlice);
        pollfd in{fd_, POLLIN, 0};
        const int ready = ::poll(&in, 1, static_cast<int>(wait.count()) + (last ? 1 : 0));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return Read::Failed;
        if (ready > 0) {
            char chunk[512];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n > 0) {
                pending_.append(chunk, static_cast<int>(n));
                return Read::Got;
            }
            if (n == 0 || (errno != EAGAIN && errno != EINTR))
                return Read::Failed; // the peer closed the connection, or it broke
            continue;
        }
        if (last && Clock::now() >= until)
            return Read::Quiet;
    }
}

// Takes the whole ADU the pending bytes begin with, if it is in; false with
// `error` set when they begin with no Modbus TCP header at all.
bool ModbusTcpLink::TakeAdu(QByteArray *adu, QString *error) {
    adu->clear();
    const int length = AduLength(pending_);
    if (length < 0) {
        *error =
            QStringLiteral("bytes that are no Modbus TCP reply: %1").arg(Hex(pending_.left(16)));
        return false;
    }
    if (length > 0 && pending_.size() >= length) {
        *adu = pending_.left(length);
        pending_.remove(0, length);
    }
    return true;
}

void ModbusTcpLink::ThrowAwayLate(Exchange &exchange, int station, const QByteArray &adu) {
    ++exchange.lateReplies;
    exchange.lateStation = station;
    Note(station, QStringLiteral("threw away %1: a late reply, transaction %2 where %3 is awaited")
                      .arg(Hex(adu))
                      .arg(TransactionOf(adu))
                      .arg(transaction_));
}

// Reads until the reply with this request's transaction number is in;
// replies with another are late ones, and thrown away. The host's time-out
// for the request, when it chose one, is the whole wait.
void ModbusTcpLink::AwaitReply(Exchange &exchange, int station) {
    const Clock::time_point deadline = exchange.sentAt + replyTimeout_.value_or(timeout_);
    while (true) {
        QByteArray adu;
        QString error;
        if (!TakeAdu(&adu, &error)) {
            // A stream out of step cannot be read on: nothing in it can be
            // told apart any more.
            Note(station, error);
            exchange.lineLost = true;
            return;
        }
        if (!adu.isEmpty() && TransactionOf(adu) == transaction_) {
            exchange.reply = ToRtuReply(adu);
            exchange.finishedAt = Clock::now();
            return;
        }
        if (!adu.isEmpty()) {
            ThrowAwayLate(exchange, station, adu);
            continue;
        }
        const Read read = ReadWithin(deadline);
        exchange.finishedAt = Clock::now();
        exchange.timedOut = read == Read::Quiet;
        exchange.stopped = read == Read::Stopped;
        exchange.lineLost = read == Read::Failed;
        if (read != Read::Got)
            return;
    }
}

Exchange ModbusTcpLink::Transact(const QByteArray &frame, int expected, int station) {
    Exchange exchange;
    const QByteArray adu = ToModbusTcp(frame, ++transaction_);
    if (adu.isEmpty()) {
        exchange.unusable = true;
        return exchange;
    }
    const Sent sent = SendAll(fd_, adu, stopRequested);
    exchange.sentAt = Clock::now();
    exchange.finishedAt = exchange.sentAt;
    exchange.stopped = sent == Sent::Stopped;
    exchange.lineLost = sent == Sent::Failed;
    if (sent == Sent::All && expected > 0)
        AwaitReply(exchange, station);
    return exchange;
}

} // namespace vantor::poll
