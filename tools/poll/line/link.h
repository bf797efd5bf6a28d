// The host's end of a link to the PLCs, whatever carries it: a serial line,
// RTU frames over TCP, Modbus TCP. The driver builds Modbus RTU frames, and
// a link takes one request frame at a time and hands back its reply as an
// RTU frame, so the poll session never needs to know which link it has.
#ifndef VANTOR_POLL_LINK_H
#define VANTOR_POLL_LINK_H

#include "line/link_settings.h"
#include "line/sync_request.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <chrono>
#include <functional>
#include <optional>

namespace vantor::poll {

// What came back for one request.
struct Exchange {
    QByteArray reply; // exactly the bytes that arrived, as an RTU frame
    // The request's end on the wire: drained, and no sooner than its wire
    // time after the write began.
    Clock::time_point sentAt;
    Clock::time_point finishedAt; // last byte read, or the time-out expired
    bool timedOut = false;        // nothing arrived within the response time
    // A second frame followed the reply within the watch after a time-out:
    // one of them is a late reply, and neither can be trusted.
    bool unusable = false;
    int lateReplies = 0; // late replies seen since the last exchange, this one's included
    int lateStation = 0; // the station they were late from
    // How long after the time-out that began the watch the latest of them
    // ended (0 where the link cannot tell).
    std::chrono::microseconds lateness{0};
    // Syncs sent to the request's station before it could go, so that no
    // reply it still owed is taken for this one's.
    int syncs = 0;
    bool lineLost = false; // the port hung up or failed: the device is gone
    bool stopped = false;  // a stop was asked for: the exchange was cut short
};

// A decision of the link's, told for a trace: a guard or a watch it keeps,
// a guard it learns, bytes it throws away; `text` says what and why.
struct LineNote {
    Clock::time_point at;
    int station = 0; // the station the decision concerns
    QString text;
};

class Link {
  public:
    Link() = default;
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;
    virtual ~Link() = default;

    // Opens the link (closing it first if open); on failure returns false
    // and leaves a message naming the device and the problem in `error`.
    virtual bool Open(const LinkSettings &settings, QString *error) = 0;
    virtual void Close() = 0;
    // Opens the link again with the settings it was opened with, e.g. after
    // it was lost; what it learnt of the stations stays.
    virtual bool Reopen(QString *error) {
        const LinkSettings settings = Settings();
        return Open(settings, error);
    }

    // Sends `frame` to `station`, then collects its reply of `expected`
    // bytes (none when 0).
    virtual Exchange Transact(const QByteArray &frame, int expected, int station) = 0;

    // How the driver frames its requests.
    void SetFraming(Framing framing) { framing_ = framing; }
    // The reply time-out of the next requests, when the host chooses one per
    // request (learnt per station); none: the settings' own. A chosen one
    // is the whole wait, on a TCP link the network's latency included, as
    // in the latencies it was learnt from.
    void SetReplyTimeout(std::optional<std::chrono::microseconds> timeout) {
        replyTimeout_ = timeout;
    }
    const LinkSettings &Settings() const { return settings_; }

    // Asked between the slices of every wait, so that a stop ends the wait
    // in flight within one slice even where no signal interrupts it.
    std::function<bool()> stopRequested = [] { return false; };
    // Told of each decision as it is taken, on the thread that transacts.
    std::function<void(const LineNote &)> onNote;

  protected:
    void Note(int station, const QString &text) {
        if (onNote)
            onNote(LineNote{Clock::now(), station, text});
    }

    LinkSettings settings_;
    Framing framing_ = Framing::Crc;
    std::optional<std::chrono::microseconds> replyTimeout_;
};

} // namespace vantor::poll

#endif
