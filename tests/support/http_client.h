// Just enough of an HTTP client to scrape an endpoint and to send it what a
// scraper never would: a request as raw text over a plain socket, and the
// answer's status, headers and body once the server has closed.
#ifndef VANTOR_TESTS_SUPPORT_HTTP_CLIENT_H
#define VANTOR_TESTS_SUPPORT_HTTP_CLIENT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace vantor::test {

struct HttpAnswer {
    int status = 0; // 0: no answer (refused, closed, or no status line)
    std::string headers;
    std::string body;
};

// A connected socket to host:port (IPv4), or -1.
inline int ConnectTo(const char *host, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, host, &address.sin_addr);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

// Sends `request` as it stands and reads until the server closes, or for
// at most `patience`.
inline HttpAnswer Http(int port, const std::string &request, const char *host = "127.0.0.1",
                       std::chrono::milliseconds patience = std::chrono::milliseconds(10000)) {
    HttpAnswer answer;
    const int fd = ConnectTo(host, port);
    if (fd < 0)
        return answer;
    for (std::size_t sent = 0; sent < request.size();) {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break; // the server may answer and close before all of it is in
        sent += std::size_t(n);
    }
    std::string text;
    const auto until = std::chrono::steady_clock::now() + patience;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        pollfd in{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&in, 1, int(left.count())) <= 0)
            break;
        char buffer[65536];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        text.append(buffer, std::size_t(n));
    }
    ::close(fd);
    const std::size_t end = text.find("\r\n\r\n");
    if (text.rfind("HTTP/1.", 0) != 0 || end == std::string::npos)
        return answer;
    answer.status = std::stoi(text.substr(9, 3));
    answer.headers = text.substr(0, end);
    answer.body = text.substr(end + 4);
    return answer;
}

inline HttpAnswer Get(int port, const std::string &path = "/metrics") {
    return Http(port, "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
}

} // namespace vantor::test

#endif
