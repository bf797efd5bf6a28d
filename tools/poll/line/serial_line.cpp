#include "line/serial_line.h"

#include "line/tcp_connect.h"
#include "line/usb_latency.h"
#include "modbus_rtu.h"

#include <QtCore/QStringList>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace vantor::poll {
namespace {

using std::chrono::microseconds;

struct BaudEntry {
    int baud;
    speed_t code;
};

const BaudEntry kBaudRates[] = {
    {1200, B1200},     {2400, B2400},     {4800, B4800},     {9600, B9600},
    {19200, B19200},   {38400, B38400},   {57600, B57600},   {115200, B115200},
    {230400, B230400}, {460800, B460800}, {921600, B921600},
};

bool BaudCode(int baud, speed_t *code) {
    for (const BaudEntry &entry : kBaudRates) {
        if (entry.baud == baud) {
            *code = entry.code;
            return true;
        }
    }
    return false;
}

QString SupportedBaudRates() {
    QStringList rates;
    for (const BaudEntry &entry : kBaudRates)
        rates << QString::number(entry.baud);
    return rates.join(QStringLiteral(", "));
}

QString SystemError(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// The longest single wait: a stop request is looked at between slices.
constexpr std::chrono::milliseconds kStopSlice{50};

timespec ToTimespec(Clock::duration span) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(span).count();
    return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

bool IsExceptionReply(const QByteArray &bytes) {
    return rtu::IsExceptionReply(bytes.constData(), static_cast<size_t>(bytes.size()));
}

// A reply is complete at its expected length, or as a whole exception reply.
bool FrameComplete(const QByteArray &bytes, int expected) {
    return bytes.size() >= expected || IsExceptionReply(bytes);
}

uint8_t At(const QByteArray &bytes, int index) { return static_cast<uint8_t>(bytes[index]); }

bool CrcHolds(const QByteArray &bytes, int length) {
    return rtu::CrcHolds(bytes.constData(), static_cast<size_t>(length));
}

// Where the frame that `bytes` begin ends, among the lengths it may have: at
// the first of them at which its CRC holds, or as a whole exception reply;
// 0 while it does not end at any yet.
int FrameEnd(const QByteArray &bytes, const std::vector<int> &lengths) {
    if (IsExceptionReply(bytes))
        return static_cast<int>(rtu::kExceptionReplyLength);
    int end = 0;
    for (int length : lengths)
        if (bytes.size() >= length && (end == 0 || length < end) && CrcHolds(bytes, length))
            end = length;
    return end;
}

bool IsWholeException(const QByteArray &bytes) {
    return static_cast<size_t>(bytes.size()) == rtu::kExceptionReplyLength &&
           IsExceptionReply(bytes);
}

QString Hex(const QByteArray &bytes) { return QString::fromLatin1(bytes.toHex(' ')).toUpper(); }

bool GoodFrame(const QByteArray &bytes, int expected) {
    const auto length = static_cast<size_t>(bytes.size());
    return (bytes.size() == expected && rtu::CrcHolds(bytes.constData(), length)) ||
           (length == rtu::kExceptionReplyLength && IsExceptionReply(bytes));
}

// A pseudo-terminal has no wire: it keeps 8 data bits without parity
// whatever it is asked for, and that is no fault of the settings.
bool IsPseudoTerminal(int fd) {
    struct stat st {};
    constexpr unsigned kFirstPtsMajor = 136; // UNIX98 pseudo-terminal slaves: 136 to 143
    return ::fstat(fd, &st) == 0 && major(st.st_rdev) >= kFirstPtsMajor &&
           major(st.st_rdev) < kFirstPtsMajor + 8;
}

bool SameCharacterFrame(const termios &applied, const termios &wanted) {
    const tcflag_t frame = CSIZE | PARENB | PARODD | CSTOPB;
    return (applied.c_cflag & frame) == (wanted.c_cflag & frame);
}

// Spans in the line's notes: milliseconds to the microsecond.
QString Ms(microseconds span) {
    return QString::number(span.count() / 1000.0, 'f', 3) + QStringLiteral(" ms");
}

microseconds Left(Clock::time_point until) {
    return std::max(microseconds(0),
                    std::chrono::duration_cast<microseconds>(until - Clock::now()));
}

QString ParityName(Parity parity) {
    switch (parity) {
    case Parity::Even:
        return QStringLiteral("even");
    case Parity::Odd:
        return QStringLiteral("odd");
    default:
        return QStringLiteral("no");
    }
}

} // namespace

int BitsPerCharacter(const LinkSettings &settings) {
    return 1 + settings.dataBits + (settings.parity == Parity::None ? 0 : 1) + settings.stopBits;
}

microseconds CharacterTime(const LinkSettings &settings) {
    return rtu::CharacterTime(settings.baud, BitsPerCharacter(settings));
}

microseconds WireTime(const LinkSettings &settings, int characters) {
    return std::chrono::ceil<microseconds>(
        rtu::WireTime(settings.baud, static_cast<size_t>(std::max(0, characters))));
}

microseconds DefaultSilence(const LinkSettings &settings) {
    return rtu::InterFrameSilence(settings.baud, BitsPerCharacter(settings));
}

microseconds WireSilence(const LinkSettings &settings) {
    return settings.silence.count() < 0 ? DefaultSilence(settings) : settings.silence;
}

termios PortSettings(const termios &current, const LinkSettings &settings, speed_t speed) {
    termios tio = current;
    ::cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    static const tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    tio.c_cflag |= kSizes[settings.dataBits - 5];
    if (settings.parity != Parity::None)
        tio.c_cflag |= PARENB | (settings.parity == Parity::Odd ? PARODD : 0);
    if (settings.stopBits == 2)
        tio.c_cflag |= CSTOPB;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    ::cfsetispeed(&tio, speed);
    ::cfsetospeed(&tio, speed);
    return tio;
}

SerialLine::~SerialLine() { Close(); }

void SerialLine::Close() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

// Opens the serial device and sets its port up.
int SerialLine::OpenPort(const LinkSettings &settings, QString *error) {
    speed_t speed = 0;
    if (!BaudCode(settings.baud, &speed)) {
        *error = QStringLiteral("baud rate %1 is not supported (supported: %2)")
                     .arg(settings.baud)
                     .arg(SupportedBaudRates());
        return -1;
    }
    const QByteArray path = settings.device.toLocal8Bit();
    const int fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT)
            *error = QStringLiteral("device %1 does not exist").arg(settings.device);
        else if (err == EACCES || err == EPERM)
            *error = QStringLiteral("permission denied opening %1 (is your user in the group "
                                    "that owns it, e.g. dialout?)")
                         .arg(settings.device);
        else
            *error = QStringLiteral("cannot open %1: %2").arg(settings.device, SystemError(err));
        return -1;
    }
    termios tio{};
    if (!::isatty(fd) || ::tcgetattr(fd, &tio) != 0) {
        ::close(fd);
        *error = QStringLiteral("%1 is not a serial port").arg(settings.device);
        return -1;
    }
    tio = PortSettings(tio, settings, speed);
    // What the port took is read back rather than trusted from tcsetattr,
    // which fails when any part was refused, even a part a device ignores.
    termios applied{};
    ::tcsetattr(fd, TCSANOW, &tio);
    QString refused;
    if (::tcgetattr(fd, &applied) != 0 || ::cfgetospeed(&applied) != speed)
        refused = QStringLiteral("baud rate %1").arg(settings.baud);
    else if (!IsPseudoTerminal(fd) && !SameCharacterFrame(applied, tio))
        refused = QStringLiteral("the character frame %1 data bits, %2 parity, %3 stop bits")
                      .arg(settings.dataBits)
                      .arg(ParityName(settings.parity))
                      .arg(settings.stopBits);
    if (!refused.isEmpty()) {
        ::close(fd);
        *error = QStringLiteral("%1 refused %2").arg(settings.device, refused);
        return -1;
    }
    return fd;
}

bool SerialLine::Open(const LinkSettings &settings, QString *error) {
    Close();
    DeviceAddress address;
    if (!ParseDevice(settings.device, &address, error))
        return false;
    if (address.kind == LinkKind::ModbusTcp) {
        *error = QStringLiteral("%1 speaks Modbus TCP, not RTU frames").arg(settings.device);
        return false;
    }
    socket_ = address.kind == LinkKind::RtuOverTcp;
    const int fd = socket_ ? ConnectTcp(address, error) : OpenPort(settings, error);
    if (fd < 0)
        return false;
    fd_ = fd;
    settings_ = settings;
    silence_ = WireSilence(settings);
    // Without a silence before requests a frame still ends with a pause.
    frameGap_ = silence_.count() > 0 ? silence_ : DefaultSilence(settings);
    if (socket_) {
        // The device server keeps the silence on its own wire; the network
        // adds its latency to the response time, and may split a frame
        // into segments with a gap of up to that latency between them.
        silence_ = microseconds(0);
        frameGap_ = DefaultSilence(settings) + settings.linkLatency;
    }
    adapterLatency_ = socket_ ? microseconds(0) : TuneAdapter(settings.device);
    tailMayFollow_ = false;
    TimeRequest();
    guards_.clear();
    owed_ = OwedReplies();
    // Nothing of ours is on the line yet, and stale input is flushed before
    // each request: the first one need not wait a silence.
    lastActivity_ = Clock::now() - silence_;
    // The silence is a few hundred microseconds to a few milliseconds; the
    // default timer slack of 50 us would add itself to every one of them.
    ::prctl(PR_SET_TIMERSLACK, 1UL);
    return true;
}

bool SerialLine::Reopen(QString *error) {
    const QMap<int, microseconds> learnt = guards_;
    if (!Link::Reopen(error))
        return false;
    guards_ = learnt;
    return true;
}

// A guard is never shorter than the first one, which follows the request's
// time-out where that is chosen per request.
microseconds SerialLine::GuardOf(int station) const {
    return std::max(guards_.value(station, microseconds(0)), firstGuard_);
}

// The response time of the next request: the host's choice, when it made
// one, else the settings' with the network's latency on a TCP link. Unless
// --late-guard fixes one, the first guard after its time-out is one more
// time-out.
void SerialLine::TimeRequest() {
    timeout_ = replyTimeout_.value_or(settings_.replyTimeout +
                                      (socket_ ? settings_.linkLatency : microseconds(0)));
    firstGuard_ = settings_.lateGuard.count() < 0 ? timeout_ : settings_.lateGuard;
    guardCap_ = std::max(firstGuard_, timeout_ * kGuardCapInTimeouts);
}

// The adapter's latency timer, lowered where this user may; the user hears
// once what was done, or what to do. Where no timer can be read, the line
// allows for the usual one.
microseconds SerialLine::TuneAdapter(const QString &device) {
    const LatencyTimer latency = TuneAdapterLatency(device, QStringLiteral("/sys"));
    if (!latency.message.isEmpty() && !latencyTold_) {
        std::fprintf(stderr, "vantor-poll: note: %s\n", latency.message.toLocal8Bit().constData());
        latencyTold_ = true;
    }
    return latency.timer.value_or(kUsualAdapterLatency);
}

// Waits for input until `until` and reads what has come; a stop or a failed
// port is marked on the exchange.
SerialLine::Read SerialLine::ReadWithin(Exchange &exchange, Clock::time_point until,
                                        QByteArray *into) {
    Read read = AwaitInput(until);
    if (read == Read::Got && !ReadAvailable(into))
        read = Read::Failed;
    Finish(exchange, read);
    return read;
}

// Waits until input is readable (Got: there is something to read) or `until`
// has passed, in slices, so that a stop request is seen even when no signal
// interrupts the wait.
SerialLine::Read SerialLine::AwaitInput(Clock::time_point until) {
    while (true) {
        if (stopRequested())
            return Read::Stopped;
        const Clock::duration left = std::max(until - Clock::now(), Clock::duration::zero());
        const bool last = left <= kStopSlice;
        const timespec wait = ToTimespec(last ? left : Clock::duration(kStopSlice));
        pollfd in{fd_, POLLIN, 0};
        const int ready = ::ppoll(&in, 1, &wait, nullptr);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return Read::Failed;
        if (ready > 0) {
            readyAt_ = Clock::now();
            return (in.revents & POLLIN) ? Read::Got : Read::Failed; // hang-up without data
        }
        if (last)
            return Read::Quiet;
    }
}

// Appends what is waiting, once the port has said it is readable; false
// when the port has failed or hung up (nothing to read after all). The
// bytes came when the wait saw them, not when they are read: the silence
// counts from there, as on the wire.
bool SerialLine::ReadAvailable(QByteArray *into) {
    char chunk[512];
    for (bool first = true;; first = false) {
        const ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n > 0) {
            into->append(chunk, static_cast<int>(n));
            lastActivity_ = readyAt_;
            if (n < static_cast<ssize_t>(sizeof chunk))
                return true;
        } else if (n == 0) {
            return !first;
        } else if (errno == EAGAIN) {
            return true;
        } else if (errno != EINTR) {
            return false;
        }
    }
}

// Marks an exchange cut short by a stop or a failed port; false for those.
bool SerialLine::Finish(Exchange &exchange, Read read) {
    exchange.stopped |= read == Read::Stopped;
    exchange.lineLost |= read == Read::Failed;
    return !exchange.stopped && !exchange.lineLost;
}

// Reads whatever keeps arriving until the line has been quiet for `quiet`.
bool SerialLine::DrainUntilQuiet(Exchange &exchange, QByteArray *into, microseconds quiet) {
    Read read = Read::Got;
    while (read == Read::Got)
        read = ReadWithin(exchange, lastActivity_ + quiet, into);
    return read == Read::Quiet;
}

bool SerialLine::DrainUntilQuiet(Exchange &exchange, QByteArray *into) {
    return DrainUntilQuiet(exchange, into, frameGap_);
}

// After a time-out the late reply may still come: it is waited for and
// thrown away, and once it is in, the guard ends with the silence after it.
bool SerialLine::WatchGuard(Exchange &exchange) {
    guardArmed_ = false;
    Note(guardStation_, QStringLiteral("guard up to %1 before sending: the last request timed "
                                       "out and its late reply may still come")
                            .arg(Ms(Left(guardUntil_))));
    QByteArray late;
    const Read read = ReadWithin(exchange, guardUntil_, &late);
    if (read != Read::Got)
        return read == Read::Quiet;
    if (!DrainUntilQuiet(exchange, &late))
        return false;
    // An adapter may hold the late reply's rest back: then it is read away
    // before the request, not taken for the start of its answer.
    tailMayFollow_ = !CrcHolds(late, static_cast<int>(late.size())) && !IsWholeException(late);
    ++exchange.lateReplies;
    const int named = static_cast<uint8_t>(late[0]);
    exchange.lateStation = ChargedStation(named);
    NoteThrownAway(exchange.lateStation, late, QStringLiteral("a late reply, caught by the guard"));
    LearnLateness(exchange, exchange.lateStation, named, lastActivity_);
    SettleBy(late);
    return true;
}

// A request may go out once the line has been quiet for a silence; bytes
// arriving meanwhile are read away and start the silence again. After a
// broken reply, whose rest an adapter may still hold back, the line must
// have been quiet for the adapter's latency as well.
bool SerialLine::KeepSilence(Exchange &exchange, int station) {
    const bool tail = tailMayFollow_ && AdapterHold() > frameGap_;
    tailMayFollow_ = false;
    if (silence_.count() <= 0 && !tail)
        return true;
    QByteArray stray;
    const bool quiet = DrainUntilQuiet(exchange, &stray, tail ? AdapterHold() : frameGap_);
    if (!stray.isEmpty()) {
        NoteThrownAway(station, stray,
                       QStringLiteral("bytes on the line before the request, read away in its "
                                      "silence"));
        SettleBy(stray);
    }
    return quiet;
}

// Anything waiting now is stale, e.g. a reply that came after its time-out.
// Counting it costs a call of its own, made only when the notes are heard.
void SerialLine::FlushStaleInput(int station) {
    if (socket_) {
        const int discarded = DiscardWaiting(fd_);
        if (discarded > 0)
            Note(station, QStringLiteral("threw away %1 bytes unread: they were waiting as the "
                                         "request went out")
                              .arg(discarded));
        return;
    }
    int waiting = 0;
    if (onNote && ::ioctl(fd_, FIONREAD, &waiting) == 0 && waiting > 0)
        Note(station, QStringLiteral("threw away %1 bytes unread: they were waiting as the "
                                     "request went out")
                          .arg(waiting));
    ::tcflush(fd_, TCIFLUSH);
}

bool SerialLine::Send(const QByteArray &frame, Exchange &exchange, int station) {
    FlushStaleInput(station);
    const Clock::time_point writeStarted = Clock::now();
    if (socket_) {
        const Sent sent = SendAll(fd_, frame, stopRequested);
        if (sent != Sent::All)
            return Finish(exchange, sent == Sent::Stopped ? Read::Stopped : Read::Failed);
        return MarkSent(exchange, writeStarted, frame.size());
    }
    const char *data = frame.constData();
    qsizetype left = frame.size();
    while (left > 0) {
        const ssize_t n = ::write(fd_, data, static_cast<size_t>(left));
        if (n > 0) {
            data += n;
            left -= n;
        } else if (n < 0 && errno == EAGAIN) {
            pollfd out{fd_, POLLOUT, 0};
            const timespec slice = ToTimespec(kStopSlice);
            ::ppoll(&out, 1, &slice, nullptr);
            if (stopRequested())
                return Finish(exchange, Read::Stopped);
        } else if (!(n < 0 && errno == EINTR)) {
            return Finish(exchange, Read::Failed);
        }
    }
    // The silence and the reply time-out count from when the last byte has
    // left the port, not from the write call.
    while (::tcdrain(fd_) != 0 && errno == EINTR) {
        if (stopRequested())
            return Finish(exchange, Read::Stopped);
    }
    return MarkSent(exchange, writeStarted, frame.size());
}

// A request of `size` bytes, written from `writeStarted`, has left the port.
bool SerialLine::MarkSent(Exchange &exchange, Clock::time_point writeStarted, int size) {
    const Clock::time_point drained = Clock::now();
    lastActivity_ = drained;
    // A pseudo-terminal and many USB adapters report a request drained while
    // it is still going out, and a device server puts it on its wire after
    // it has come: the slave cannot answer before it has it all.
    responseTimeFrom_ = std::max(drained, writeStarted + WireTime(settings_, size));
    // The reply's latency counts from there as well, as its time-out does.
    exchange.sentAt = responseTimeFrom_;
    exchange.finishedAt = exchange.sentAt;
    return true;
}

// A station that owes gets a request as it is only when its reply looks
// like no owed one, or when it is the request that owes it; any other waits
// for syncs until it may go. Each sync that is answered settles at least
// one more of the requests that may still be answered, so the syncs end.
Exchange SerialLine::Transact(const QByteArray &frame, int expected, int station) {
    Exchange exchange;
    TimeRequest();
    if (guardArmed_ && !WatchGuard(exchange))
        return exchange;
    const ReplyShape shape = RequestShape(frame, expected, framing_);
    while (expected > 0 && !owed_.MayGo(station, frame, shape))
        if (!Sync(exchange, frame, station))
            return exchange;
    if (!KeepSilence(exchange, station) || !Send(frame, exchange, station) || expected <= 0)
        return exchange;
    if (owed_.Owes(station)) {
        ReadOwing(exchange, frame, shape, station);
        return exchange;
    }
    ReadReply(exchange, expected);
    EndReply(exchange, expected, station);
    if (!Answered(exchange, frame, expected, station))
        owed_.Unanswered(station, frame, shape);
    return exchange;
}

void SerialLine::EndReply(Exchange &exchange, int expected, int station) {
    if (exchange.timedOut)
        AfterTimeOut(station, exchange.finishedAt);
    else if (watching_ && FrameComplete(exchange.reply, expected))
        HoldForWatch(exchange, expected, station);
    if (watching_ && !exchange.unusable && GoodFrame(exchange.reply, expected))
        watching_ = false;
}

// The reply is the request's own: a whole frame of its look, or an
// exception to its function, from its station.
bool SerialLine::Answered(const Exchange &exchange, const QByteArray &frame, int expected,
                          int station) const {
    const QByteArray &reply = exchange.reply;
    if (exchange.timedOut || exchange.unusable || reply.size() < 2 || frame.size() < 2 ||
        At(reply, 0) != station)
        return false;
    const bool sameFunction = framing_ == Framing::Sum || (At(reply, 1) & 0x7F) == At(frame, 1);
    return sameFunction && GoodFrame(reply, expected);
}

// A request to a station that owes: owed replies that come first are thrown
// away. A retry of the request that owes is held for the watch as ever; a
// request whose reply looks like no owed one is its own sync, and once its
// reply is in, nothing before it is owed any more.
void SerialLine::ReadOwing(Exchange &exchange, const QByteArray &frame, const ReplyShape &shape,
                           int station) {
    const bool ownSync = !owed_.IsOwed(station, shape);
    if (ownSync)
        Note(station, QStringLiteral("the request is its own sync: replies of %1 are owed, and "
                                     "its reply (%2) looks like none of them")
                          .arg(owed_.Describe(station), ShapeText(shape)));
    owed_.Sent(station, frame, shape);
    const Awaited awaited =
        AwaitOwn(exchange, station, shape, QStringLiteral("this request's"), &exchange.reply);
    exchange.finishedAt = Clock::now();
    if (awaited == Awaited::Cut)
        return;
    exchange.timedOut = awaited == Awaited::TimedOut;
    if (ownSync && awaited == Awaited::Own)
        watching_ = false;
    else
        EndReply(exchange, shape.length, station);
    if (awaited == Awaited::Own && !exchange.unusable)
        owed_.Heard(station, shape);
}

// Sends a sync before `next` and waits for its reply past the owed ones.
// When it is answered, true; when not, the request is not sent, and the
// exchange tells its failed try: the sync's time-out or its broken reply.
bool SerialLine::Sync(Exchange &exchange, const QByteArray &next, int station) {
    const std::optional<SyncRequest> sync = SyncFor(next, station);
    if (!sync) {
        Note(station, QStringLiteral("no sync can be made whose reply looks like no owed one "
                                     "(%1), so the request is not sent and counts as a failed "
                                     "try")
                          .arg(owed_.Describe(station)));
        exchange.unusable = true;
        return false;
    }
    Note(station, QStringLiteral("sync %1 before the request: replies of %2 are owed, and the "
                                 "request's reply would look like one of them; the sync's (%3) "
                                 "looks like none")
                      .arg(Hex(sync->frame), owed_.Describe(station), ShapeText(sync->shape)));
    if (!KeepSilence(exchange, station) || !Send(sync->frame, exchange, station))
        return false;
    ++exchange.syncs;
    owed_.Sent(station, sync->frame, sync->shape);
    QByteArray reply;
    switch (AwaitOwn(exchange, station, sync->shape, QStringLiteral("the sync's"), &reply)) {
    case Awaited::Own:
        owed_.Heard(station, sync->shape);
        watching_ = false;
        Note(station, QStringLiteral("sync answered: every reply owed before it has come or "
                                     "never will"));
        return true;
    case Awaited::TimedOut:
        exchange.timedOut = true;
        exchange.finishedAt = Clock::now();
        AfterTimeOut(station, exchange.finishedAt);
        Note(station, QStringLiteral("sync timed out: the request is not sent and counts as a "
                                     "failed try; replies of %1 are owed now")
                          .arg(owed_.Describe(station)));
        return false;
    case Awaited::Broken:
        exchange.reply = reply;
        exchange.finishedAt = Clock::now();
        Note(station, QStringLiteral("the sync's reply is broken: the request is not sent and "
                                     "counts as a failed try"));
        return false;
    case Awaited::Cut:
        break;
    }
    return false;
}

// The shortest read from where `next` begins whose reply looks like no owed
// one; failing that, one that only its own earlier tries owe.
std::optional<SyncRequest> SerialLine::SyncFor(const QByteArray &next, int station) const {
    std::optional<SyncRequest> retried;
    for (int count = 1;; ++count) {
        std::optional<SyncRequest> sync = SyncRead(next, framing_, count);
        if (!sync || !owed_.IsOwed(station, sync->shape))
            return sync ? sync : retried;
        if (!retried && owed_.MayGo(station, sync->frame, sync->shape))
            retried = sync;
    }
}

// Waits for the reply of the look `own` from a station that owes; owed
// replies that come first are thrown away, and the wait for the reply goes
// on for a response time after each, since the slave turns to the request
// only then. The first of them teaches the guard, as a late reply does.
SerialLine::Awaited SerialLine::AwaitOwn(Exchange &exchange, int station, const ReplyShape &own,
                                         const QString &whose, QByteArray *reply) {
    Clock::time_point deadline = responseTimeFrom_ + timeout_;
    int extensions = owed_.MayStillCome(station);
    std::vector<int> lengths = owed_.Lengths(station);
    lengths.push_back(own.length);
    QByteArray pending;
    bool learnt = false;
    while (true) {
        if (pending.isEmpty()) {
            const Read first = ReadWithin(exchange, deadline, &pending);
            if (first == Read::Quiet)
                return Awaited::TimedOut;
            if (first != Read::Got)
                return Awaited::Cut;
        }
        QByteArray frame;
        if (!TakeFrame(exchange, lengths, &pending, &frame))
            return Awaited::Cut;
        const Heard heard = Judge(station, own, frame);
        if (heard != Heard::Owed) {
            *reply = frame + pending;
            return heard == Heard::Own ? Awaited::Own : Awaited::Broken;
        }
        ThrowAwayOwed(exchange, station, frame, whose);
        // The first of them is the late one, the others were queued behind
        // it; its lateness counts from the time-out that began the watch,
        // when there was one (a garbled reply leaves the station owing too).
        if (!learnt && watching_)
            LearnLateness(exchange, station, station, lastActivity_);
        learnt = true;
        if (extensions-- > 0)
            deadline = std::max(deadline, lastActivity_ + timeout_);
    }
}

// Takes the frame that `pending` begins: up to the first length it may have
// at which it is whole, or, when it is whole at none by the time the longest
// is due, all that arrives until the line is quiet. What follows the frame
// stays in `pending`.
bool SerialLine::TakeFrame(Exchange &exchange, const std::vector<int> &lengths, QByteArray *pending,
                           QByteArray *frame) {
    const int longest = *std::max_element(lengths.begin(), lengths.end());
    const Clock::time_point restDue = RestDue(longest);
    while (true) {
        const int end = FrameEnd(*pending, lengths);
        if (end > 0) {
            *frame = pending->left(end);
            pending->remove(0, end);
            return true;
        }
        if (pending->size() >= longest)
            break;
        const Read read = ReadWithin(exchange, restDue, pending);
        if (read == Read::Quiet)
            break;
        if (read != Read::Got)
            return false;
    }
    tailMayFollow_ = true;
    if (!DrainUntilQuiet(exchange, pending))
        return false;
    *frame = *pending;
    pending->clear();
    return true;
}

// An exception to a function that an owed request of another look may have
// had as well cannot be told for the awaited reply.
SerialLine::Heard SerialLine::Judge(int station, const ReplyShape &own,
                                    const QByteArray &frame) const {
    if (frame.size() < 2 || At(frame, 0) != station)
        return Heard::Stranger;
    if (IsWholeException(frame)) {
        const int function = At(frame, 1) & 0x7F;
        if (owed_.ExceptionOwedBeside(station, function, own))
            return Heard::Owed;
        return ExceptionMayAnswer(own, function) ? Heard::Own : Heard::Stranger;
    }
    if (!CrcHolds(frame, static_cast<int>(frame.size())))
        return Heard::Stranger;
    const ReplyShape shape = ReplyShapeOf(frame, framing_);
    if (shape == own)
        return Heard::Own;
    return owed_.IsOwed(station, shape) ? Heard::Owed : Heard::Stranger;
}

void SerialLine::ThrowAwayOwed(Exchange &exchange, int station, const QByteArray &frame,
                               const QString &whose) {
    ++exchange.lateReplies;
    exchange.lateStation = station;
    if (IsWholeException(frame)) {
        const int function = At(frame, 1) & 0x7F;
        NoteThrownAway(station, frame,
                       QStringLiteral("an exception to function %1, which an owed request may "
                                      "have had as well, so it cannot be told for %2 reply")
                           .arg(FunctionText(function), whose));
        owed_.HeardException(station, function);
        return;
    }
    const ReplyShape shape = ReplyShapeOf(frame, framing_);
    NoteThrownAway(station, frame,
                   QStringLiteral("a reply owed to an earlier request (%1), so not %2 reply")
                       .arg(ShapeText(shape), whose));
    owed_.Heard(station, shape);
}

// A whole frame read away before a request is a reply of its station's, to
// the earliest owed request it may answer or a later one.
void SerialLine::SettleBy(const QByteArray &bytes) {
    if (bytes.size() < 2 || !owed_.Owes(At(bytes, 0)))
        return;
    const int station = At(bytes, 0);
    if (IsWholeException(bytes)) {
        owed_.HeardException(station, At(bytes, 1) & 0x7F);
        return;
    }
    const ReplyShape shape = ReplyShapeOf(bytes, framing_);
    if (CrcHolds(bytes, static_cast<int>(bytes.size())) && owed_.IsOwed(station, shape))
        owed_.Heard(station, shape);
}

// The first byte gets the device's response time; the rest of the reply is
// read as it arrives, and is due within its own wire time, a margin and the
// adapter's latency. The frame ends as soon as it is complete; one that is
// not does not end at a silence, since an adapter hands a long reply over
// in pieces with gaps far longer than that.
void SerialLine::ReadReply(Exchange &exchange, int expected) {
    QByteArray &reply = exchange.reply;
    reply.reserve(expected + 256);
    const Read first = ReadWithin(exchange, responseTimeFrom_ + timeout_, &reply);
    if (first == Read::Quiet) {
        exchange.timedOut = true;
        exchange.finishedAt = Clock::now();
        return;
    }
    if (first != Read::Got)
        return;
    const Clock::time_point restDue = RestDue(expected - static_cast<int>(reply.size()));
    while (!FrameComplete(reply, expected))
        if (ReadWithin(exchange, restDue, &reply) != Read::Got)
            break;
    const bool complete = FrameComplete(reply, expected);
    exchange.finishedAt = complete ? lastActivity_ : Clock::now();
    tailMayFollow_ = !GoodFrame(reply, expected);
}

// When the rest of a frame, `missing` characters after the last byte that
// came, is in at the latest. The margin is never below the silence: a
// pause shorter than that does not end a frame.
Clock::time_point SerialLine::RestDue(int missing) const {
    return lastActivity_ + WireTime(settings_, missing) +
           std::max(WireTime(settings_, settings_.characterMargin), frameGap_) + AdapterHold();
}

// How long an adapter may hold bytes back: its latency timer, and the USB
// frame (1 ms) in which what the timer lets go crosses the bus.
microseconds SerialLine::AdapterHold() const {
    return adapterLatency_.count() > 0 ? adapterLatency_ + kUsbFrame : microseconds(0);
}

// After a time-out, a slave that queued the request may send the late reply
// and right after it the answer to this one: a second frame within the
// watch shows it (or bytes that ran on past the frame), and then neither
// frame can be told for the answer.
void SerialLine::HoldForWatch(Exchange &exchange, int expected, int station) {
    const Clock::time_point firstEnd = lastActivity_;
    QByteArray &reply = exchange.reply;
    const int frameLength = IsExceptionReply(reply) ? rtu::kExceptionReplyLength : expected;
    const bool ranOn = reply.size() > frameLength;
    if (!ranOn) {
        const Clock::time_point watchEnds = firstEnd + frameGap_ * kWatchInSilences;
        Note(station, QStringLiteral("watch %1: a time-out is not yet cleared, so the reply is "
                                     "held to see whether a second frame follows")
                          .arg(Ms(Left(watchEnds))));
        if (ReadWithin(exchange, watchEnds, &reply) != Read::Got)
            return;
    }
    exchange.unusable = true;
    ++exchange.lateReplies;
    const int named = static_cast<uint8_t>(reply[0]);
    exchange.lateStation = ChargedStation(named);
    DrainUntilQuiet(exchange, &reply);
    NoteThrownAway(station, reply,
                   (ranOn ? QStringLiteral("bytes ran on past the reply's frame")
                          : QStringLiteral("a second frame followed within the watch")) +
                       QStringLiteral(", so one of them is a late reply and neither can be "
                                      "told for the answer"));
    LearnLateness(exchange, exchange.lateStation, named, firstEnd);
    exchange.finishedAt = Clock::now();
}

// A late reply naming a station that has not timed out is charged to the
// one that did.
int SerialLine::ChargedStation(int named) const {
    return guards_.contains(named) ? named : watchStation_;
}

// The guard of the station that answered late grows to cover its lateness,
// counted from the time-out that began the watch, with a quarter more for
// the spread. The exchange tells the lateness, for a time-out chosen per
// request to learn from as well.
void SerialLine::LearnLateness(Exchange &exchange, int station, int named,
                               Clock::time_point lateReplyEnd) {
    const auto lateness = std::chrono::duration_cast<microseconds>(lateReplyEnd - watchOpenedAt_);
    exchange.lateness = lateness;
    const microseconds spread = lateness + lateness / 4;
    const microseconds old = GuardOf(station);
    guards_[station] = std::max(old, std::min(guardCap_, spread));
    // This lateness is learnt; the next time-out begins a new count.
    watchOpenerSpent_ = true;
    NoteLearnt(station, named, old, lateness);
}

void SerialLine::NoteLearnt(int station, int named, microseconds old, microseconds lateness) {
    const microseconds learnt = GuardOf(station);
    QString why = QStringLiteral("a late reply ended %1 after the time-out that began the watch")
                      .arg(Ms(lateness));
    if (named != station)
        why += QStringLiteral(" (it named st%1, which had not timed out)").arg(named);
    if (learnt == guardCap_ && lateness + lateness / 4 > guardCap_)
        why += QStringLiteral("; a guard grows to %1 reply time-outs at most")
                   .arg(kGuardCapInTimeouts);
    else if (learnt == old)
        why += QStringLiteral("; the guard covers that already");
    else
        why += QStringLiteral("; a quarter more covers the spread");
    Note(station, learnt == old
                      ? QStringLiteral("guard stays %1: %2").arg(Ms(old), why)
                      : QStringLiteral("guard %1 -> %2: %3").arg(Ms(old), Ms(learnt), why));
}

void SerialLine::AfterTimeOut(int station, Clock::time_point at) {
    if (!guards_.contains(station))
        guards_.insert(station, microseconds(0)); // none learnt yet: the first guard
    guardArmed_ = true;
    guardUntil_ = at + GuardOf(station);
    guardStation_ = station;
    if (!watching_ || watchOpenerSpent_) {
        watchOpenedAt_ = at;
        watchStation_ = station;
        watchOpenerSpent_ = false;
    }
    watching_ = true;
}

void SerialLine::NoteThrownAway(int station, const QByteArray &bytes, const QString &why) {
    Note(station, QStringLiteral("threw away %1: %2").arg(Hex(bytes), why));
}

} // namespace vantor::poll
