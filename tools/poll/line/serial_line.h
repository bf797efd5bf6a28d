// The host's end of a half-duplex serial link, driven with termios directly,
// or of RTU frames carried unchanged over TCP to a serial device server,
// which keeps the line discipline below with no silence of its own to keep
// (the server keeps it on its wire) and the network's latency on top of
// the response time.
// A request goes out once the line has been quiet for the inter-frame
// silence, counted from the last byte's arrival; its reply ends as soon as
// its frame is complete (the expected length, or a whole exception reply).
// The reply time-out is the device's response time, to the first byte; the
// rest of a reply gets its own wire time and what a USB adapter may hold it
// back (usb_latency.h), and a frame cut short ends only then, not at a
// silence; after it, the next request waits until the line has been quiet
// for that latency. Modbus RTU
// replies carry no transaction number, so after a time-out the line watches
// for the late reply: in a guard before the next request, and in a short
// watch after each reply until an exchange is good again. A station that
// has failed an exchange owes replies (owed_replies.h): until a reply that
// no owed one looks like is in, only a retry of the request that owes goes
// to it as it is; any other request is preceded by a sync, and whatever
// owed reply comes meanwhile is thrown away.
#ifndef VANTOR_POLL_SERIAL_LINE_H
#define VANTOR_POLL_SERIAL_LINE_H

#include "line/link.h"
#include "line/link_settings.h"
#include "line/owed_replies.h"
#include "line/sync_request.h"

#include <QtCore/QByteArray>
#include <QtCore/QMap>
#include <QtCore/QString>

#include <termios.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace vantor::poll {

// Bits on the wire per character: start bit, data bits, parity bit, stop bits.
int BitsPerCharacter(const LinkSettings &settings);
std::chrono::microseconds CharacterTime(const LinkSettings &settings);
// The usual Modbus RTU inter-frame silence for these settings.
std::chrono::microseconds DefaultSilence(const LinkSettings &settings);
// The silence the settings ask for between frames on the wire: --silence, or
// the usual one; on a TCP link the server keeps it on its own wire.
std::chrono::microseconds WireSilence(const LinkSettings &settings);
// The longest a number of characters takes on the wire at the settings'
// rate: 11 bits each, a Modbus RTU character with parity or a second stop bit.
std::chrono::microseconds WireTime(const LinkSettings &settings, int characters);

// The port settings for a link: raw mode, the character frame and the speed.
termios PortSettings(const termios &current, const LinkSettings &settings, speed_t speed);

// A late reply's guard never grows past this many reply time-outs.
constexpr int kGuardCapInTimeouts = 10;
// How long a reply is held after a time-out, in silences, to see whether a
// second frame follows it.
constexpr int kWatchInSilences = 4;

class SerialLine : public Link {
  public:
    SerialLine() = default;
    ~SerialLine() override;

    // Opens and configures the device.
    bool Open(const LinkSettings &settings, QString *error) override;
    void Close() override;
    // The same path or address again (a /dev/serial/by-id link finds an
    // adapter plugged back in); the guards learnt so far stay.
    bool Reopen(QString *error) override;

    Exchange Transact(const QByteArray &frame, int expected, int station) override;

    std::chrono::microseconds Silence() const { return silence_; }
    // How long the port's USB adapter may hold received bytes back.
    std::chrono::microseconds AdapterLatency() const { return adapterLatency_; }
    std::chrono::microseconds AdapterHold() const;
    // The late-reply guard after a time-out of this station, as learnt so far.
    std::chrono::microseconds GuardOf(int station) const;
    // Whether a reply of this station may still come that is not yet known
    // to be answered or lost.
    bool Owes(int station) const { return owed_.Owes(station); }

  private:
    // How one read of the line ended: bytes were read, the line stayed quiet
    // until the deadline, a stop was asked for, or the port failed.
    enum class Read { Got, Quiet, Stopped, Failed };
    // A frame from a station that owes: the awaited reply, one owed to an
    // earlier request, or neither (another station's, a broken one).
    enum class Heard { Own, Owed, Stranger };
    // How the wait for a reply, past the owed ones, ended.
    enum class Awaited { Own, TimedOut, Broken, Cut };

    Read ReadWithin(Exchange &exchange, Clock::time_point until, QByteArray *into);
    Read AwaitInput(Clock::time_point until);
    bool ReadAvailable(QByteArray *into);
    bool Finish(Exchange &exchange, Read read);
    bool WatchGuard(Exchange &exchange);
    bool KeepSilence(Exchange &exchange, int station);
    void FlushStaleInput(int station);
    int OpenPort(const LinkSettings &settings, QString *error);
    void TimeRequest();
    bool Send(const QByteArray &frame, Exchange &exchange, int station);
    bool MarkSent(Exchange &exchange, Clock::time_point writeStarted, int size);
    void ReadReply(Exchange &exchange, int expected);
    void HoldForWatch(Exchange &exchange, int expected, int station);
    void EndReply(Exchange &exchange, int expected, int station);
    bool Answered(const Exchange &exchange, const QByteArray &frame, int expected,
                  int station) const;
    bool Sync(Exchange &exchange, const QByteArray &next, int station);
    std::optional<SyncRequest> SyncFor(const QByteArray &next, int station) const;
    void ReadOwing(Exchange &exchange, const QByteArray &frame, const ReplyShape &shape,
                   int station);
    Awaited AwaitOwn(Exchange &exchange, int station, const ReplyShape &own, const QString &whose,
                     QByteArray *reply);
    bool TakeFrame(Exchange &exchange, const std::vector<int> &lengths, QByteArray *pending,
                   QByteArray *frame);
    Heard Judge(int station, const ReplyShape &own, const QByteArray &frame) const;
    void ThrowAwayOwed(Exchange &exchange, int station, const QByteArray &frame,
                       const QString &whose);
    void SettleBy(const QByteArray &bytes);
    bool DrainUntilQuiet(Exchange &exchange, QByteArray *into, std::chrono::microseconds quiet);
    bool DrainUntilQuiet(Exchange &exchange, QByteArray *into);
    Clock::time_point RestDue(int missing) const;
    std::chrono::microseconds TuneAdapter(const QString &device);
    int ChargedStation(int named) const;
    void LearnLateness(Exchange &exchange, int station, int named, Clock::time_point lateReplyEnd);
    void NoteLearnt(int station, int named, std::chrono::microseconds old,
                    std::chrono::microseconds lateness);
    void AfterTimeOut(int station, Clock::time_point at);
    void NoteThrownAway(int station, const QByteArray &bytes, const QString &why);

    int fd_ = -1;
    bool socket_ = false;                  // RTU frames over TCP: no silence, no termios
    std::chrono::microseconds timeout_{0}; // the response time, with the network's latency
    std::chrono::microseconds silence_{0};
    std::chrono::microseconds frameGap_{0}; // the pause that ends a frame
    std::chrono::microseconds firstGuard_{0};
    std::chrono::microseconds guardCap_{0};
    QMap<int, std::chrono::microseconds> guards_;
    // When the last byte came (as the wait for it saw it), or the request
    // left the port.
    Clock::time_point lastActivity_{};
    Clock::time_point readyAt_{}; // when the last wait saw input come
    // How long the port's USB adapter may hold received bytes back: its
    // latency timer, or the usual one where it cannot be read.
    std::chrono::microseconds adapterLatency_{0};
    // The last reply was broken, and its rest may still be held back.
    bool tailMayFollow_ = false;
    bool latencyTold_ = false;             // the user has heard of the adapter's timer
    Clock::time_point responseTimeFrom_{}; // the request's end on the wire
    // After a time-out: until then the late reply is waited for.
    bool guardArmed_ = false;
    Clock::time_point guardUntil_{};
    int guardStation_ = 0; // the station that timed out
    // From the first time-out after a good exchange to the next good one,
    // each reply is held for a watch before it is taken.
    bool watching_ = false;
    Clock::time_point watchOpenedAt_{};
    int watchStation_ = 0;
    bool watchOpenerSpent_ = false; // a late reply was measured from it
    OwedReplies owed_;
};

} // namespace vantor::poll

#endif
