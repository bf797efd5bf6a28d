#include "support/modbus_tcp_slave.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace vantor::test {
namespace {

constexpr int kHeader = 7;

bool Readable(int fd) {
    pollfd in{fd, POLLIN, 0};
    return poll(&in, 1, 20) > 0;
}

QByteArray WithTransaction(QByteArray adu, int transaction) {
    adu[0] = char((transaction >> 8) & 0xFF);
    adu[1] = char(transaction & 0xFF);
    return adu;
}

} // namespace

ModbusTcpSlave::ModbusTcpSlave(std::vector<int> units) {
    // libmodbus's TCP engine sends, so its replies go into a socket pair.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, replyPair_) != 0)
        throw std::runtime_error("cannot make a socket pair");
    fcntl(replyPair_[0], F_SETFL, O_NONBLOCK);
    for (int unit : units)
        mappings_[unit] = modbus_mapping_new(1000, 1000, 1000, 1000);
    ctx_ = modbus_new_tcp("127.0.0.1", 0);
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        throw std::runtime_error("cannot listen on the loopback");
    port_ = ntohs(address.sin_port);
    // Its replies are taken from the pair, so that they can be sent under
    // another transaction number first.
    modbus_set_socket(ctx_, replyPair_[1]);
    thread_ = std::thread([this] { Serve(); });
}

ModbusTcpSlave::~ModbusTcpSlave() {
    stop_ = true;
    thread_.join();
    for (auto &entry : mappings_)
        modbus_mapping_free(entry.second);
    modbus_free(ctx_);
    for (int fd : {listener_, replyPair_[0], replyPair_[1]})
        close(fd);
}

QString ModbusTcpSlave::Url() const {
    return QStringLiteral("modbus-tcp://127.0.0.1:%1").arg(port_);
}

void ModbusTcpSlave::SetHoldingRegister(int unit, int address, uint16_t value) {
    std::lock_guard<std::mutex> guard(lock_);
    mappings_.at(unit)->tab_registers[address] = value;
}

uint16_t ModbusTcpSlave::HoldingRegister(int unit, int address) {
    std::lock_guard<std::mutex> guard(lock_);
    return mappings_.at(unit)->tab_registers[address];
}

void ModbusTcpSlave::SetInputRegister(int unit, int address, uint16_t value) {
    std::lock_guard<std::mutex> guard(lock_);
    mappings_.at(unit)->tab_input_registers[address] = value;
}

void ModbusTcpSlave::SendStaleCopies(int count) {
    std::lock_guard<std::mutex> guard(lock_);
    staleCopies_ += count;
}

void ModbusTcpSlave::AnswerWithWrongTransaction(int count) {
    std::lock_guard<std::mutex> guard(lock_);
    wrongOnly_ += count;
}

std::vector<QByteArray> ModbusTcpSlave::Requests() {
    std::lock_guard<std::mutex> guard(lock_);
    return requests_;
}

void ModbusTcpSlave::Serve() {
    while (!stop_) {
        if (!Readable(listener_))
            continue;
        const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        ServeClient(client);
        close(client);
    }
}

// One connection at a time, until the host closes it.
void ModbusTcpSlave::ServeClient(int client) {
    QByteArray buffer;
    while (!stop_) {
        if (!Readable(client))
            continue;
        char chunk[512];
        const ssize_t n = read(client, chunk, sizeof chunk);
        if (n <= 0)
            return;
        buffer.append(chunk, int(n));
        while (buffer.size() >= kHeader) {
            const int length = 6 + (uint8_t(buffer[4]) << 8 | uint8_t(buffer[5]));
            if (buffer.size() < length)
                break;
            Answer(client, buffer.left(length));
            buffer.remove(0, length);
        }
    }
}

void ModbusTcpSlave::Answer(int client, const QByteArray &request) {
    std::vector<uint8_t> reply(MODBUS_TCP_MAX_ADU_LENGTH);
    ssize_t length = 0;
    bool stale = false;
    bool wrongOnly = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        requests_.push_back(request);
        const int unit = uint8_t(request[6]);
        if (!mappings_.count(unit))
            return;
        stale = staleCopies_ > 0;
        staleCopies_ -= stale ? 1 : 0;
        wrongOnly = !stale && wrongOnly_ > 0;
        wrongOnly_ -= wrongOnly ? 1 : 0;
        modbus_set_slave(ctx_, unit);
        modbus_reply(ctx_, reinterpret_cast<const uint8_t *>(request.constData()), request.size(),
                     mappings_.at(unit));
        length = read(replyPair_[0], reply.data(), reply.size());
    }
    if (length <= 0)
        return;
    const QByteArray answer(reinterpret_cast<const char *>(reply.data()), int(length));
    const int transaction = uint8_t(answer[0]) << 8 | uint8_t(answer[1]);
    QByteArray sent = wrongOnly ? WithTransaction(answer, transaction + 1000) : answer;
    if (stale)
        sent.prepend(WithTransaction(answer, transaction - 1));
    (void)!write(client, sent.constData(), size_t(sent.size()));
}

} // namespace vantor::test
