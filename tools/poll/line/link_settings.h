// What a link is: its clock, and the settings of a serial line (the device,
// its character frame and speed, and the time-outs of the line discipline).
// Settings only: reading them needs neither termios nor an open port.
#ifndef VANTOR_POLL_LINK_SETTINGS_H
#define VANTOR_POLL_LINK_SETTINGS_H

#include <QtCore/QString>

#include <chrono>

namespace vantor::poll {

using Clock = std::chrono::steady_clock;

enum class Parity { None, Even, Odd };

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
};

} // namespace vantor::poll

#endif
