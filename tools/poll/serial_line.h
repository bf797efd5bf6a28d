// The host's end of a half-duplex serial link, driven with termios directly:
// flush stale input, write, wait for the output to drain, read the reply with
// as few system calls as the expected length allows, and keep the
// inter-frame silence measured from the last activity on the line.
#ifndef VANTOR_POLL_SERIAL_LINE_H
#define VANTOR_POLL_SERIAL_LINE_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <termios.h>

#include <chrono>
#include <cstdint>

namespace vantor::poll {

using Clock = std::chrono::steady_clock;

enum class Parity { None, Even, Odd };

struct LinkSettings {
    QString device;
    int baud = 19200;
    Parity parity = Parity::Even;
    int dataBits = 8;
    int stopBits = 1;
    std::chrono::microseconds replyTimeout{200000};
    // Negative: derive from the character time (3.5 characters, 1.75 ms above 19200 baud).
    std::chrono::microseconds silence{-1};
    // After a reply timed out, how long the line is still watched for it (and
    // anything arriving is thrown away) before the next request; negative:
    // one more reply time-out.
    std::chrono::microseconds lateGuard{-1};
};

// Bits on the wire per character: start bit, data bits, parity bit, stop bits.
int BitsPerCharacter(const LinkSettings &settings);
std::chrono::microseconds CharacterTime(const LinkSettings &settings);
// The usual Modbus RTU inter-frame silence for these settings.
std::chrono::microseconds DefaultSilence(const LinkSettings &settings);

// The port settings for a link: raw mode, the character frame and the speed.
termios PortSettings(const termios &current, const LinkSettings &settings, speed_t speed);

// What came back for one request.
struct Exchange {
    QByteArray reply;             // exactly the bytes that arrived
    Clock::time_point sentAt;     // the request had left the port (output drained)
    Clock::time_point finishedAt; // last byte read, or the time-out expired
    bool timedOut = false;        // fewer bytes than expected arrived in time
    bool lineLost = false;        // the port hung up or failed: the device is gone
};

class SerialLine {
  public:
    SerialLine() = default;
    SerialLine(const SerialLine &) = delete;
    SerialLine &operator=(const SerialLine &) = delete;
    ~SerialLine();

    // Opens and configures the device; on failure returns false and leaves a
    // message naming the device and the problem in `error`.
    bool Open(const LinkSettings &settings, QString *error);
    void Close();

    // Sends `frame`, then collects up to `expected` bytes (none when 0).
    Exchange Transact(const QByteArray &frame, int expected);

    const LinkSettings &Settings() const { return settings_; }
    std::chrono::microseconds Silence() const { return silence_; }

  private:
    void KeepSilence();
    void DiscardLateReply();
    void ReadReply(Exchange &exchange, int expected);
    int AwaitEndOfFrame(char *buffer, int room, Clock::time_point deadline);

    int fd_ = -1;
    LinkSettings settings_;
    std::chrono::microseconds silence_{0};
    std::chrono::microseconds charTime_{0};
    std::chrono::microseconds lateGuard_{0};
    Clock::time_point lastActivity_{};
    Clock::time_point lateUntil_{}; // a timed-out reply may still come until then
};

} // namespace vantor::poll

#endif
