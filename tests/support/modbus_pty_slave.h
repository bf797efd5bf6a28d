// A PLC for the tests: libmodbus's RTU slave engine answering on the master
// side of a pseudo-terminal pair, with one mapping per station, a script of
// faults to apply to its replies, and a log of the requests it saw. In the
// sum variant it checks the frame's byte sum and hands the equivalent Modbus
// request to the same engine, as the simulated PLC does.
#ifndef VANTOR_TESTS_SUPPORT_MODBUS_PTY_SLAVE_H
#define VANTOR_TESTS_SUPPORT_MODBUS_PTY_SLAVE_H

#include "support/scripted_slave.h" // the faults and the sum-variant frames

#include <modbus.h>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace vantor::test {

// Where a station's tables begin: at the numbers the driver's map reaches
// (coils from 0, discrete inputs from 10001, input registers from 30017,
// holding registers from 40017, each up to 65535), or all four whole from 0,
// apart from each other, as most devices keep them.
enum class SlaveTables { DriverOffsets, FromZero };

class ModbusPtySlave {
  public:
    ModbusPtySlave(std::vector<int> stations, bool sumVariant,
                   SlaveTables tables = SlaveTables::DriverOffsets);
    ~ModbusPtySlave();
    ModbusPtySlave(const ModbusPtySlave &) = delete;
    ModbusPtySlave &operator=(const ModbusPtySlave &) = delete;

    QString DevicePath() const { return path_; }

    // Access to a station's tables by Modbus address, under the slave's lock.
    void SetCoil(int station, int address, bool on);
    bool Coil(int station, int address);
    void SetInput(int station, int address, bool on);
    void SetInputRegister(int station, int address, uint16_t value);
    uint16_t InputRegister(int station, int address);
    void SetHoldingRegister(int station, int address, uint16_t value);
    uint16_t HoldingRegister(int station, int address);

    // Input (holding) registers from `address` on do not exist: requests
    // that reach them get exception 02 (illegal data address).
    void EndInputRegistersAt(int station, int address);
    void EndHoldingRegistersAt(int station, int address);
    // A silent station hears its requests but never answers, as if absent.
    void SetSilent(int station, bool silent);

    // Faults for the next replies, one per request, in order.
    void ScriptFaults(std::initializer_list<Fault> faults);
    // Every request as it arrived: Modbus frames, or sum frames in the sum variant.
    std::vector<QByteArray> Requests();

  private:
    void Serve();
    bool TakeFrame(std::vector<uint8_t> &buffer, std::vector<uint8_t> *modbusRequest);
    void Answer(const std::vector<uint8_t> &request);

    std::vector<int> stations_;
    bool sumVariant_;
    int master_ = -1;
    int slave_ = -1;
    int replyPipe_[2] = {-1, -1};
    QString path_;
    modbus_t *ctx_ = nullptr;
    std::map<int, modbus_mapping_t *> mappings_;
    std::mutex lock_;
    std::deque<Fault> faults_;
    std::set<int> silent_;
    std::vector<QByteArray> requests_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace vantor::test

#endif
