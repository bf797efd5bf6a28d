// Which replies each station may still send. Modbus RTU replies carry no
// transaction number, but a slave answers in order: once a reply that only
// one request can have is in, every request sent before that one has been
// answered or never will be. After a failed exchange a station owes replies;
// while it does, a request may go to it only if its reply looks like no owed
// one, or if it is the very request that owes it again (a retry: a reply of
// its look carries that request's data, at worst one try older). Anything
// else waits for a sync, a request whose reply looks like no owed one.
//
// Requests are counted per station. Every owed look keeps the first and the
// last of its requests that may still be answered; a reply settles what was
// sent up to the earliest request it may answer, and that one itself.
#ifndef VANTOR_POLL_OWED_REPLIES_H
#define VANTOR_POLL_OWED_REPLIES_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <cstdint>
#include <map>
#include <vector>

namespace vantor::poll {

// What the driver tells one reply from another by, besides the station: in
// the CRC variant the function code and the length, in the sum variant,
// whose requests name no function, the length alone.
struct ReplyShape {
    int function = 0; // 0: not told apart by it (the sum variant)
    int length = 0;
    bool operator==(const ReplyShape &o) const {
        return function == o.function && length == o.length;
    }
    bool operator!=(const ReplyShape &o) const { return !(*this == o); }
    bool operator<(const ReplyShape &o) const {
        return function != o.function ? function < o.function : length < o.length;
    }
};

// A function code as the notes show it: "04".
QString FunctionText(int function);
// "04/13 bytes", or "13 bytes" where no function tells replies apart.
QString ShapeText(const ReplyShape &shape);
// Whether an exception to `function` may be the reply to a request of this look.
inline bool ExceptionMayAnswer(const ReplyShape &shape, int function) {
    return shape.function == 0 || shape.function == function;
}

class OwedReplies {
  public:
    bool Owes(int station) const { return stations_.count(station) != 0; }
    // Whether `frame` may go to the station now.
    bool MayGo(int station, const QByteArray &frame, const ReplyShape &shape) const;
    bool IsOwed(int station, const ReplyShape &shape) const;
    // Whether an exception to `function` may be a reply owed by a request
    // of another look than `own`.
    bool ExceptionOwedBeside(int station, int function, const ReplyShape &own) const;
    // The looks owed, for the line's notes.
    QString Describe(int station) const;
    std::vector<int> Lengths(int station) const;
    // At most how many of the station's requests may still be answered.
    int MayStillCome(int station) const;

    // A request went to a station that owes: it is owed until it is answered.
    void Sent(int station, const QByteArray &frame, const ReplyShape &shape);
    // A request to a station that owed nothing got no reply of its own.
    void Unanswered(int station, const QByteArray &frame, const ReplyShape &shape);
    // A reply of this look came from the station (one that owes it).
    void Heard(int station, const ReplyShape &shape);
    // An exception to `function` came from the station, a reply to one of
    // the owed requests that may get it.
    void HeardException(int station, int function);

  private:
    struct Owed {
        QByteArray frame;
        uint64_t first = 0;
        uint64_t last = 0;
    };
    struct Station {
        uint64_t sent = 0;
        std::map<ReplyShape, Owed> owed;
    };

    void Record(Station &station, const QByteArray &frame, const ReplyShape &shape);
    void SettleThrough(int station, uint64_t cut);

    // Only the stations that owe; a station's count starts afresh each time.
    std::map<int, Station> stations_;
};

} // namespace vantor::poll

#endif
