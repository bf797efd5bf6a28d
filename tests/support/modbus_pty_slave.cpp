#include "modbus_pty_slave.h"
#include "support/crc_oracle.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>

namespace vantor::test {
namespace {

QByteArray Bytes(const std::vector<uint8_t> &bytes) {
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), int(bytes.size()));
}

std::vector<uint8_t> Vector(const QByteArray &bytes) {
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

} // namespace

ModbusPtySlave::ModbusPtySlave(std::vector<int> stations, bool sumVariant, SlaveTables tables)
    : stations_(std::move(stations)), sumVariant_(sumVariant) {
    termios raw{};
    cfmakeraw(&raw);
    char name[128] = {};
    if (openpty(&master_, &slave_, name, &raw, nullptr) != 0 || pipe(replyPipe_) != 0)
        throw std::runtime_error("cannot make a pseudo-terminal pair");
    path_ = QString::fromLocal8Bit(name);
    fcntl(replyPipe_[0], F_SETFL, O_NONBLOCK);
    ctx_ = modbus_new_rtu("/dev/null", 115200, 'N', 8, 1);
    // libmodbus writes its replies into a pipe, so that faults can be applied
    // before they go on the line.
    modbus_set_socket(ctx_, replyPipe_[1]);
    const bool fromZero = tables == SlaveTables::FromZero;
    const int inputs = fromZero ? 0 : kInputBase;
    const int holding = fromZero ? 0 : kHoldingBase;
    const int inputRegisters = fromZero ? 0 : kInputRegisterBase;
    for (int station : stations_)
        mappings_[station] = modbus_mapping_new_start_address(
            0, 65536, unsigned(inputs), unsigned(65536 - inputs), unsigned(holding),
            unsigned(65536 - holding), unsigned(inputRegisters), unsigned(65536 - inputRegisters));
    thread_ = std::thread([this] { Serve(); });
}

ModbusPtySlave::~ModbusPtySlave() {
    stop_ = true;
    thread_.join();
    for (auto &entry : mappings_)
        modbus_mapping_free(entry.second);
    modbus_free(ctx_);
    for (int fd : {master_, slave_, replyPipe_[0], replyPipe_[1]})
        close(fd);
}

void ModbusPtySlave::SetCoil(int station, int address, bool on) {
    std::lock_guard<std::mutex> guard(lock_);
    mappings_.at(station)->tab_bits[address] = on;
}

bool ModbusPtySlave::Coil(int station, int address) {
    std::lock_guard<std::mutex> guard(lock_);
    return mappings_.at(station)->tab_bits[address] != 0;
}

void ModbusPtySlave::SetInput(int station, int address, bool on) {
    std::lock_guard<std::mutex> guard(lock_);
    modbus_mapping_t *m = mappings_.at(station);
    m->tab_input_bits[address - m->start_input_bits] = on;
}

void ModbusPtySlave::SetInputRegister(int station, int address, uint16_t value) {
    std::lock_guard<std::mutex> guard(lock_);
    modbus_mapping_t *m = mappings_.at(station);
    m->tab_input_registers[address - m->start_input_registers] = value;
}

uint16_t ModbusPtySlave::InputRegister(int station, int address) {
    std::lock_guard<std::mutex> guard(lock_);
    modbus_mapping_t *m = mappings_.at(station);
    return m->tab_input_registers[address - m->start_input_registers];
}

void ModbusPtySlave::SetHoldingRegister(int station, int address, uint16_t value) {
    std::lock_guard<std::mutex> guard(lock_);
    modbus_mapping_t *m = mappings_.at(station);
    m->tab_registers[address - m->start_registers] = value;
}

uint16_t ModbusPtySlave::HoldingRegister(int station, int address) {
    std::lock_guard<std::mutex> guard(lock_);
    modbus_mapping_t *m = mappings_.at(station);
    return m->tab_registers[address - m->start_registers];
}

void ModbusPtySlave::EndInputRegistersAt(int station, int address) {
    std::lock_guard<std::mutex> guard(lock_);
    modbus_mapping_t *m = mappings_.at(station);
    m->nb_input_registers = address - m->start_input_registers;
}

void ModbusPtySlave::EndHoldingRegistersAt(int station, int address) {
    std::lock_guard<std::mutex> guard(lock_);
    modbus_mapping_t *m = mappings_.at(station);
    m->nb_registers = address - m->start_registers;
}

void ModbusPtySlave::SetSilent(int station, bool silent) {
    std::lock_guard<std::mutex> guard(lock_);
    if (silent)
        silent_.insert(station);
    else
        silent_.erase(station);
}

void ModbusPtySlave::ScriptFaults(std::initializer_list<Fault> faults) {
    std::lock_guard<std::mutex> guard(lock_);
    faults_.insert(faults_.end(), faults);
}

std::vector<QByteArray> ModbusPtySlave::Requests() {
    std::lock_guard<std::mutex> guard(lock_);
    return requests_;
}

void ModbusPtySlave::Serve() {
    std::vector<uint8_t> buffer;
    while (!stop_) {
        pollfd in{master_, POLLIN, 0};
        if (poll(&in, 1, 20) <= 0 || !(in.revents & POLLIN))
            continue;
        uint8_t chunk[512];
        const ssize_t n = read(master_, chunk, sizeof chunk);
        if (n <= 0)
            continue;
        buffer.insert(buffer.end(), chunk, chunk + n);
        std::vector<uint8_t> request;
        while (TakeFrame(buffer, &request))
            Answer(request);
    }
}

// Cuts one whole request off the front of `buffer`, if one is there; bytes
// that cannot start a valid frame are dropped, as a slave resynchronises.
bool ModbusPtySlave::TakeFrame(std::vector<uint8_t> &buffer, std::vector<uint8_t> *modbusRequest) {
    if (sumVariant_) {
        if (buffer.empty() || buffer.size() < buffer[0])
            return false;
        const QByteArray frame = Bytes({buffer.begin(), buffer.begin() + buffer[0]});
        buffer.erase(buffer.begin(), buffer.begin() + buffer[0]);
        {
            std::lock_guard<std::mutex> guard(lock_);
            requests_.push_back(frame);
        }
        if (IsIntactSumFrame(frame))
            *modbusRequest = Vector(ModbusFromSumFrame(frame));
        else
            modbusRequest->clear();
        return true;
    }
    if (buffer.size() < 8)
        return false;
    const uint8_t function = buffer[1];
    const size_t length = (function == 0x0F || function == 0x10) ? 9u + buffer[6] : 8u;
    if (buffer.size() < length)
        return false;
    modbusRequest->assign(buffer.begin(), buffer.begin() + static_cast<long>(length));
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(length));
    {
        std::lock_guard<std::mutex> guard(lock_);
        requests_.emplace_back(reinterpret_cast<const char *>(modbusRequest->data()),
                               static_cast<int>(length));
    }
    if (!CrcHolds(modbusRequest->data(), length)) {
        buffer.clear();
        modbusRequest->clear();
    }
    return true;
}

void ModbusPtySlave::Answer(const std::vector<uint8_t> &request) {
    if (request.empty() || !mappings_.count(request[0]))
        return; // a broken frame or another station's: a slave stays silent
    Fault fault = Fault::None;
    std::vector<uint8_t> reply(MODBUS_RTU_MAX_ADU_LENGTH);
    ssize_t length = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (silent_.count(request[0]))
            return;
        if (!faults_.empty()) {
            fault = faults_.front();
            faults_.pop_front();
        }
        modbus_set_slave(ctx_, request[0]);
        if (fault == Fault::Exception)
            modbus_reply_exception(ctx_, request.data(), MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
        else
            modbus_reply(ctx_, request.data(), static_cast<int>(request.size()),
                         mappings_.at(request[0]));
        length = read(replyPipe_[0], reply.data(), reply.size());
    }
    if (length <= 0)
        return;
    reply.resize(static_cast<size_t>(length));
    // libmodbus made the exception already, for the request it answered.
    const QByteArray spoiled = Spoil(Bytes(reply), fault == Fault::Exception ? Fault::None : fault);
    (void)!write(master_, spoiled.constData(), size_t(spoiled.size()));
}

} // namespace vantor::test
