#include "line/tcp_connect.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vantor::poll {
namespace {

constexpr int kConnectTimeoutMs = 3000;
// Keepalive: a connection quiet for 10 s is probed every 5 s, and given up
// after 3 probes unanswered.
constexpr int kKeepIdleS = 10;
constexpr int kKeepIntervalS = 5;
constexpr int kKeepProbes = 3;
constexpr int kSliceMs = 50;

void SetUp(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleS, sizeof kKeepIdleS);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalS, sizeof kKeepIntervalS);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepProbes, sizeof kKeepProbes);
}

// Connects a non-blocking socket within the time limit; 0 or an errno.
int ConnectOne(int fd, const addrinfo *ai) {
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0)
        return 0;
    if (errno != EINPROGRESS)
        return errno;
    pollfd out{fd, POLLOUT, 0};
    int ready = 0;
    while ((ready = ::poll(&out, 1, kConnectTimeoutMs)) < 0 && errno == EINTR) {
    }
    if (ready == 0)
        return ETIMEDOUT;
    int failure = 0;
    socklen_t length = sizeof failure;
    if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length) != 0)
        return errno;
    return failure;
}

} // namespace

int ConnectTcp(const DeviceAddress &address, QString *error) {
    const QString where = address.host.contains(QLatin1Char(':'))
                              ? QStringLiteral("[%1]:%2").arg(address.host).arg(address.port)
                              : QStringLiteral("%1:%2").arg(address.host).arg(address.port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const QByteArray host = address.host.toUtf8();
    const QByteArray port = QByteArray::number(address.port);
    const int resolved = ::getaddrinfo(host.constData(), port.constData(), &hints, &found);
    if (resolved != 0) {
        *error = QStringLiteral("cannot find %1: %2")
                     .arg(address.host, QString::fromLocal8Bit(::gai_strerror(resolved)));
        return -1;
    }
    int failure = 0;
    for (const addrinfo *ai = found; ai != nullptr; ai = ai->ai_next) {
        const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                                ai->ai_protocol);
        if (fd < 0) {
            failure = errno;
            continue;
        }
        failure = ConnectOne(fd, ai);
        if (failure == 0) {
            ::freeaddrinfo(found);
            SetUp(fd);
            return fd;
        }
        ::close(fd);
    }
    ::freeaddrinfo(found);
    *error = QStringLiteral("cannot connect to %1: %2")
                 .arg(where, QString::fromLocal8Bit(std::strerror(failure)));
    return -1;
}

Sent SendAll(int fd, const QByteArray &bytes, const std::function<bool()> &stop) {
    const char *data = bytes.constData();
    auto size = static_cast<size_t>(bytes.size());
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            pollfd out{fd, POLLOUT, 0};
            ::poll(&out, 1, kSliceMs);
            if (stop())
                return Sent::Stopped;
        } else if (!(n < 0 && errno == EINTR)) {
            return Sent::Failed;
        }
    }
    return Sent::All;
}

int DiscardWaiting(int fd) {
    int discarded = 0;
    char chunk[512];
    ssize_t n = 0;
    while ((n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0)
        discarded += static_cast<int>(n);
    return discarded;
}

} // namespace vantor::poll
