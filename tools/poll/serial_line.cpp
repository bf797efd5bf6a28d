#include "serial_line.h"

#include <QtCore/QStringList>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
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

timespec ToTimespec(Clock::time_point at) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch());
    return timespec{static_cast<time_t>(ns.count() / 1000000000),
                    static_cast<long>(ns.count() % 1000000000)};
}

// steady_clock is CLOCK_MONOTONIC on Linux, so its time points can be slept to.
void SleepUntil(Clock::time_point at) {
    const timespec until = ToTimespec(at);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

int PollTimeoutMs(Clock::duration remaining) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(remaining).count();
    return ms < 0 ? 0 : static_cast<int>(ms) + 1; // round up: never return before the deadline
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
    const long long bits = BitsPerCharacter(settings);
    return microseconds((bits * 1000000 + settings.baud - 1) / settings.baud);
}

microseconds DefaultSilence(const LinkSettings &settings) {
    if (settings.baud > 19200)
        return microseconds(1750);
    return microseconds((CharacterTime(settings).count() * 7 + 1) / 2);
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

bool SerialLine::Open(const LinkSettings &settings, QString *error) {
    Close();
    speed_t speed = 0;
    if (!BaudCode(settings.baud, &speed)) {
        *error = QStringLiteral("baud rate %1 is not supported (supported: %2)")
                     .arg(settings.baud)
                     .arg(SupportedBaudRates());
        return false;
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
        return false;
    }
    termios tio{};
    if (!::isatty(fd) || ::tcgetattr(fd, &tio) != 0) {
        ::close(fd);
        *error = QStringLiteral("%1 is not a serial port").arg(settings.device);
        return false;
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
        return false;
    }
    fd_ = fd;
    settings_ = settings;
    charTime_ = CharacterTime(settings);
    silence_ = settings.silence.count() < 0 ? DefaultSilence(settings) : settings.silence;
    lateGuard_ = settings.lateGuard.count() < 0 ? settings.replyTimeout : settings.lateGuard;
    lastActivity_ = Clock::now();
    return true;
}

void SerialLine::KeepSilence() {
    if (silence_.count() <= 0)
        return;
    const Clock::time_point quietUntil = lastActivity_ + silence_;
    if (Clock::now() < quietUntil)
        SleepUntil(quietUntil);
}

// Modbus RTU replies carry no transaction number: a late reply to the last
// request looks just like the answer to the next one. So after a time-out the
// line is watched a while longer and whatever arrives is thrown away.
void SerialLine::DiscardLateReply() {
    char sink[256];
    while (Clock::now() < lateUntil_) {
        pollfd in{fd_, POLLIN, 0};
        const int ready = ::poll(&in, 1, PollTimeoutMs(lateUntil_ - Clock::now()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0 || !(in.revents & POLLIN) || ::read(fd_, sink, sizeof sink) < 0)
            break;
        lastActivity_ = Clock::now();
    }
}

Exchange SerialLine::Transact(const QByteArray &frame, int expected) {
    Exchange exchange;
    DiscardLateReply();
    KeepSilence();
    // Anything waiting now is stale, e.g. a reply that came after its time-out.
    ::tcflush(fd_, TCIFLUSH);
    const char *data = frame.constData();
    qsizetype left = frame.size();
    while (left > 0) {
        const ssize_t n = ::write(fd_, data, static_cast<size_t>(left));
        if (n > 0) {
            data += n;
            left -= n;
        } else if (n < 0 && errno == EAGAIN) {
            pollfd out{fd_, POLLOUT, 0};
            ::poll(&out, 1, PollTimeoutMs(settings_.replyTimeout));
        } else if (!(n < 0 && errno == EINTR)) {
            exchange.lineLost = true;
            return exchange;
        }
    }
    // The silence and the reply time-out count from when the last byte has
    // left the port, not from the write call.
    while (::tcdrain(fd_) != 0 && errno == EINTR) {
    }
    exchange.sentAt = Clock::now();
    lastActivity_ = exchange.sentAt;
    exchange.finishedAt = exchange.sentAt;
    if (expected > 0)
        ReadReply(exchange, expected);
    return exchange;
}

void SerialLine::ReadReply(Exchange &exchange, int expected) {
    // Room for more than expected, so that an over-long reply is seen as such.
    const int capacity = expected + 256;
    exchange.reply.resize(capacity);
    char *buffer = exchange.reply.data();
    int got = 0;
    const Clock::time_point deadline = exchange.sentAt + settings_.replyTimeout;
    bool readFirst = false;
    while (got < expected) {
        if (!readFirst) {
            const Clock::time_point now = Clock::now();
            if (now >= deadline)
                break;
            pollfd in{fd_, POLLIN, 0};
            const int ready = ::poll(&in, 1, PollTimeoutMs(deadline - now));
            if (ready < 0 && errno == EINTR)
                continue; // a stop request waits for the exchange in flight to end
            if (ready <= 0)
                break;
            if (!(in.revents & POLLIN)) {
                exchange.lineLost = true; // hang-up or error without data
                break;
            }
        }
        readFirst = false;
        const ssize_t n = ::read(fd_, buffer + got, static_cast<size_t>(capacity - got));
        if (n > 0) {
            got += static_cast<int>(n);
            if (got < expected) {
                // The rest is still on the wire: sleep for its transfer time
                // and then read it in one call instead of byte by byte.
                const Clock::time_point restArrives =
                    std::min(deadline, Clock::now() + charTime_ * (expected - got));
                SleepUntil(restArrives);
                readFirst = true;
            }
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            exchange.lineLost = true;
            break;
        }
    }
    exchange.finishedAt = Clock::now();
    exchange.timedOut = got < expected;
    if (got > 0)
        lastActivity_ = exchange.finishedAt;
    if (exchange.timedOut)
        lateUntil_ = exchange.finishedAt + lateGuard_;
    if (!exchange.timedOut && !exchange.lineLost)
        got += AwaitEndOfFrame(buffer + got, capacity - got, deadline);
    exchange.reply.resize(got);
}

// A frame ends with the inter-frame silence. Bytes that follow the expected
// reply without one belong to the same burst, e.g. a late reply to an earlier
// request right before this one's answer; handing them over with the reply
// makes it fail its length check instead of passing off the wrong answer.
// The wait is the silence that the next request must keep anyway.
int SerialLine::AwaitEndOfFrame(char *buffer, int room, Clock::time_point deadline) {
    int extra = 0;
    while (silence_.count() > 0 && Clock::now() < deadline) {
        const timespec quiet = ToTimespec(Clock::time_point(silence_));
        pollfd in{fd_, POLLIN, 0};
        const int ready = ::ppoll(&in, 1, &quiet, nullptr);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0 || !(in.revents & POLLIN))
            break;
        const ssize_t n = ::read(fd_, buffer + extra, static_cast<size_t>(room - extra));
        if (n <= 0)
            break;
        extra += static_cast<int>(n);
        lastActivity_ = Clock::now();
        if (extra >= room)
            break;
    }
    return extra;
}

} // namespace vantor::poll
