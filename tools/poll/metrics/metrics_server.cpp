#include "metrics/metrics_server.h"

#include <microhttpd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vantor::poll {
namespace {

// A scrape is one short request: a few at a time are plenty, and a request
// whose headers do not fit in this much is refused by libmicrohttpd itself.
constexpr unsigned kConnections = 8;
constexpr unsigned kIdleSeconds = 10;
constexpr size_t kConnectionMemory = 16 * 1024;
constexpr int kBacklog = 16;

QString Errno() { return QString::fromLocal8Bit(std::strerror(errno)); }

// A listening socket of our own, so that a failure says why and port 0 says
// which port it got; libmicrohttpd takes it over and closes it.
int Listen(const MetricsSettings &settings, QString *address, QString *error) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    const QByteArray host = settings.host.toLatin1();
    const bool six = settings.host.contains(QLatin1Char(':'));
    if (six) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(uint16_t(settings.port));
        inet_pton(AF_INET6, host.constData(), &in6->sin6_addr);
        length = sizeof *in6;
    } else {
        auto *in4 = reinterpret_cast<sockaddr_in *>(&storage);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(uint16_t(settings.port));
        inet_pton(AF_INET, host.constData(), &in4->sin_addr);
        length = sizeof *in4;
    }
    const QString asked = six ? QStringLiteral("[%1]:%2").arg(settings.host).arg(settings.port)
                              : QStringLiteral("%1:%2").arg(settings.host).arg(settings.port);
    const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        (six && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) ||
        ::bind(fd, reinterpret_cast<sockaddr *>(&storage), length) != 0 ||
        ::listen(fd, kBacklog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&storage), &length) != 0) {
        *error = QStringLiteral("--metrics: cannot listen at %1: %2").arg(asked, Errno());
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    const int port = ntohs(six ? reinterpret_cast<sockaddr_in6 *>(&storage)->sin6_port
                               : reinterpret_cast<sockaddr_in *>(&storage)->sin_port);
    *address = six ? QStringLiteral("[%1]:%2").arg(settings.host).arg(port)
                   : QStringLiteral("%1:%2").arg(settings.host).arg(port);
    return fd;
}

MHD_Result Respond(MHD_Connection *connection, unsigned status, const QByteArray &body,
                   const char *type, bool allowGet = false) {
    MHD_Response *response = MHD_create_response_from_buffer(
        size_t(body.size()), const_cast<char *>(body.constData()), MHD_RESPMEM_MUST_COPY);
    if (!response)
        return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    if (allowGet)
        MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, MHD_HTTP_METHOD_GET);
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued;
}

constexpr char kText[] = "text/plain; charset=utf-8";

// Answered at once, on the first call for a request: a body that comes with
// it is never read.
MHD_Result Answer(void *server, MHD_Connection *connection, const char *url, const char *method,
                  const char *, const char *, size_t *, void **) {
    if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0)
        return Respond(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET\n", kText, true);
    if (std::strcmp(url, "/metrics") != 0)
        return Respond(connection, MHD_HTTP_NOT_FOUND, "only /metrics\n", kText);
    const std::shared_ptr<const MetricsInput> latest =
        static_cast<const MetricsServer *>(server)->Latest();
    return Respond(connection, MHD_HTTP_OK, OpenMetricsText(latest ? *latest : MetricsInput{}),
                   kOpenMetricsType);
}

} // namespace

bool MetricsServer::Start(const MetricsSettings &settings, QString *error) {
    const int fd = Listen(settings, &address_, error);
    if (fd < 0)
        return false;
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO;
    if (settings.host.contains(QLatin1Char(':')))
        flags |= MHD_USE_IPv6;
    daemon_ = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &Answer, this, MHD_OPTION_LISTEN_SOCKET, MHD_socket(fd),
        MHD_OPTION_CONNECTION_LIMIT, kConnections, MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_END);
    if (!daemon_) {
        ::close(fd);
        *error = QStringLiteral("--metrics: the HTTP server did not start at %1").arg(address_);
        return false;
    }
    return true;
}

void MetricsServer::Stop() {
    if (daemon_)
        MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
}

void MetricsServer::Publish(MetricsInput input) {
    auto latest = std::make_shared<const MetricsInput>(std::move(input));
    std::lock_guard<std::mutex> lock(mutex_);
    latest_.swap(latest);
}

std::shared_ptr<const MetricsInput> MetricsServer::Latest() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return latest_;
}

} // namespace vantor::poll
