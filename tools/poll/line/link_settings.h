// What a link is: its clock, where it goes (a serial device, or a TCP
// address carrying RTU frames or Modbus TCP), and the settings of a serial
// line (its character frame and speed, and the time-outs of the line
// discipline). Settings only: reading them needs neither termios nor an
// open port.
#ifndef VANTOR_POLL_LINK_SETTINGS_H
#define VANTOR_POLL_LINK_SETTINGS_H

#include <QtCore/QString>

#include <chrono>

namespace vantor::poll {

using Clock = std::chrono::steady_clock;

enum class Parity { None, Even, Odd };

// What carries the frames.
enum class LinkKind {
    Serial,     // a serial device: a path
    RtuOverTcp, // tcp://HOST:PORT, RTU frames unchanged (a serial device server)
    ModbusTcp,  // modbus-tcp://HOST[:PORT], MBAP header instead of the CRC
};

constexpr int kModbusTcpPort = 502;

// Where a --device names.
struct DeviceAddress {
    LinkKind kind = LinkKind::Serial;
    QString path; // a serial device's
    QString host; // a TCP link's: an IPv4 or IPv6 address (without its brackets), or a name
    int port = 0;
};

// Reads a device path or URL: a path, tcp://HOST:PORT or
// modbus-tcp://HOST[:PORT], an IPv6 address in brackets. False, with the
// reason in `error`, for a URL it cannot read.
bool ParseDevice(const QString &device, DeviceAddress *address, QString *error);

struct LinkSettings {
    QString device;
    int baud = 19200;
    Parity parity = Parity::Even;
    int dataBits = 8;
    int stopBits = 1;
    // The device's response time: how long the first byte of a reply may
    // take after the request has left the port.
    std::chrono::microseconds replyTimeout{200000};
    // Slack, in characters, on top of the wire time of a reply's rest.
    int characterMargin = 4;
    // Negative: derive from the character time (3.5 characters, 1.75 ms above 19200 baud).
    std::chrono::microseconds silence{-1};
    // After a time-out, how long the line is watched for the late reply
    // before the next request (it grows per station with the lateness seen);
    // negative: one reply time-out.
    std::chrono::microseconds lateGuard{-1};
    // On a TCP link, what the network adds to the device's response time.
    std::chrono::microseconds linkLatency{50000};
};

} // namespace vantor::poll

#endif
