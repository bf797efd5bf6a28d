#include "tcp_server.h"

#include "modbus_rtu.h"
#include "parsed_request.h"
#include "serial_link.h"

#include <modbus.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace sim {
namespace {

constexpr int kSliceMs = 100; // longest wait before looking at the stop flag

std::string SystemError(const std::string &what) { return what + ": " + std::strerror(errno); }

int PortOf(int listener) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        throw LinkError(SystemError("getsockname"));
    return ntohs(address.sin_port);
}

int ListenOnLoopback(int port) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(port));
    if (listener < 0 ||
        bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0)
        throw LinkError(SystemError("cannot listen on 127.0.0.1:" + std::to_string(port)));
    return listener;
}

// Waits until `fd` is readable; false when a stop was asked for first.
bool AwaitReadable(int fd, const SignalFlags &signals) {
    while (!signals.stop) {
        pollfd in{fd, POLLIN, 0};
        if (poll(&in, 1, kSliceMs) > 0)
            return true;
    }
    return false;
}

// The next connection, non-blocking with TCP_NODELAY; -1 when stopped.
int AcceptNext(int listener, const SignalFlags &signals) {
    while (AwaitReadable(listener, signals)) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return fd;
    }
    return -1;
}

void Ready(const char *scheme, int port) {
    std::printf("ready %s://127.0.0.1:%d\n", scheme, port);
    std::fflush(stdout);
}

bool SendAll(int fd, const std::vector<uint8_t> &bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t put = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (put < 0 && errno == EAGAIN) {
            pollfd out{fd, POLLOUT, 0};
            poll(&out, 1, kSliceMs);
        } else if (put < 0 && errno != EINTR) {
            return false;
        } else if (put > 0) {
            sent += size_t(put);
        }
    }
    return true;
}

constexpr int kMbapHeader = 7; // transaction, protocol, length, unit

// A request for a unit this PLC has, which it answers; any other is not
// answered, as on the serial line.
bool ForUs(const Responder &responder, const uint8_t *request, int length) {
    return length > kMbapHeader && responder.Serves(request[kMbapHeader - 1]);
}

// The stations answer a Modbus TCP request as they answer its RTU frame,
// on the same tables (a combined layout keeps one set of words for
// functions 03, 04, 06 and 16); the reply goes back under the request's
// header. An exception fault answers with the exception and leaves the
// request undone, as on the serial line.
std::vector<uint8_t> Answer(Responder &responder, const uint8_t *request, int length,
                            std::optional<uint8_t> exception) {
    std::vector<uint8_t> frame(request + kMbapHeader - 1, request + length);
    const uint16_t crc = vantor::rtu::Crc16(frame.data(), frame.size());
    frame.push_back(uint8_t(crc & 0xFF));
    frame.push_back(uint8_t(crc >> 8));
    std::vector<uint8_t> rtuReply =
        exception ? responder.ExceptionReply(frame[0], frame.size() > 1 ? frame[1] : 0, *exception)
                  : responder.Execute(ParseCrcRequest(frame.data(), frame.size()));
    if (rtuReply.size() < 3)
        return {};
    rtuReply.resize(rtuReply.size() - 2); // the CRC
    std::vector<uint8_t> reply(request, request + 4);
    reply.push_back(uint8_t(rtuReply.size() >> 8));
    reply.push_back(uint8_t(rtuReply.size() & 0xFF));
    reply.insert(reply.end(), rtuReply.begin(), rtuReply.end());
    return reply;
}

// Holds a delayed reply back: the requests that come meanwhile wait in the
// socket and are answered in turn afterwards, or with --busy drop are read
// and never answered. False when a stop was asked for first.
bool HoldBack(int fd, int delayMs, const SimOptions &options, const SignalFlags &signals) {
    if (options.verbosity == Verbosity::Verbose)
        std::fprintf(stderr, "delay %d ms\n", delayMs);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs);
    while (!signals.stop) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        poll(nullptr, 0, int(std::min<long long>(left.count(), kSliceMs)));
    }
    if (signals.stop)
        return false;
    if (options.busy == Busy::Drop) {
        uint8_t chunk[512];
        while (recv(fd, chunk, sizeof chunk, MSG_DONTWAIT) > 0) {
        }
    }
    return true;
}

} // namespace

void ServeRtuOverTcp(const SimOptions &options, const SignalFlags &signals) {
    const int listener = ListenOnLoopback(options.tcpPort);
    Ready("tcp", PortOf(listener));
    Simulator simulator(options, -1, signals);
    for (int fd; (fd = AcceptNext(listener, signals)) >= 0;) {
        simulator.Attach(fd);
        try {
            simulator.Run();
        } catch (const std::runtime_error &error) {
            // The connection is over, closed or broken; the next one is served.
            if (options.verbosity == Verbosity::Verbose)
                std::fprintf(stderr, "connection ended: %s\n", error.what());
        }
        close(fd);
    }
    close(listener);
    if (options.verbosity != Verbosity::Quiet)
        std::fprintf(stderr, "%s\n", simulator.Summary().c_str());
}

void ServeModbusTcp(const SimOptions &options, const SignalFlags &signals) {
    const int listener = ListenOnLoopback(options.modbusTcpPort);
    Ready("modbus-tcp", PortOf(listener));
    Responder responder(options.stations, options.tables);
    FaultInjector faults(options.faults, options.seed);
    modbus_t *context = modbus_new_tcp("127.0.0.1", 0);
    uint8_t request[MODBUS_TCP_MAX_ADU_LENGTH];
    long served = 0;
    for (int fd; (fd = AcceptNext(listener, signals)) >= 0;) {
        modbus_set_socket(context, fd);
        while (AwaitReadable(fd, signals)) {
            const int length = modbus_receive(context, request);
            if (length < 0)
                break; // closed by the host, or broken
            if (!ForUs(responder, request, length))
                continue;
            const Fault fault = faults.Draw();
            const std::vector<uint8_t> reply = Answer(
                responder, request, length,
                fault == Fault::Exception ? std::optional<uint8_t>(uint8_t(options.exceptionCode))
                                          : std::nullopt);
            if (fault == Fault::Drop || reply.empty())
                continue;
            if (fault == Fault::Delay &&
                !HoldBack(fd, faults.DelayMs(options.delayMs, options.delayMaxMs), options,
                          signals))
                break;
            if (!SendAll(fd, reply))
                break;
            ++served;
        }
        close(fd);
    }
    modbus_free(context);
    close(listener);
    if (options.verbosity != Verbosity::Quiet)
        std::fprintf(stderr, "served %ld Modbus TCP requests\n", served);
}

} // namespace sim
