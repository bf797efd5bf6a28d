// A Modbus TCP device for the tests: libmodbus's TCP server engine on a
// loopback port, with tables of its own from 0 for each unit, as a device
// keeps them. It can send a copy of its next reply under an earlier
// transaction number first, as a reply that came late would arrive.
#ifndef VANTOR_TESTS_SUPPORT_MODBUS_TCP_SLAVE_H
#define VANTOR_TESTS_SUPPORT_MODBUS_TCP_SLAVE_H

#include <modbus.h>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace vantor::test {

class ModbusTcpSlave {
  public:
    explicit ModbusTcpSlave(std::vector<int> units);
    ~ModbusTcpSlave();
    ModbusTcpSlave(const ModbusTcpSlave &) = delete;
    ModbusTcpSlave &operator=(const ModbusTcpSlave &) = delete;

    int Port() const { return port_; }
    // modbus-tcp://127.0.0.1:PORT
    QString Url() const;

    void SetHoldingRegister(int unit, int address, uint16_t value);
    uint16_t HoldingRegister(int unit, int address);
    void SetInputRegister(int unit, int address, uint16_t value);
    // The next `count` replies are each preceded by a copy under another
    // transaction number.
    void SendStaleCopies(int count);
    // The next `count` requests get a reply under another transaction
    // number only.
    void AnswerWithWrongTransaction(int count);
    // Every request as it arrived, with its MBAP header.
    std::vector<QByteArray> Requests();

  private:
    void Serve();
    void ServeClient(int client);
    void Answer(int client, const QByteArray &request);

    std::map<int, modbus_mapping_t *> mappings_;
    modbus_t *ctx_ = nullptr;
    int listener_ = -1;
    int port_ = 0;
    int replyPair_[2] = {-1, -1};
    std::mutex lock_;
    int staleCopies_ = 0;
    int wrongOnly_ = 0;
    std::vector<QByteArray> requests_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace vantor::test

#endif
