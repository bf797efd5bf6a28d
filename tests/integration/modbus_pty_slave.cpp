#include "modbus_pty_slave.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>

namespace vantor::test {
namespace {

uint16_t Crc16(const uint8_t *data, size_t length) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

void AppendCrc(std::vector<uint8_t> &frame) {
    const uint16_t crc = Crc16(frame.data(), frame.size());
    frame.push_back(crc & 0xFF);
    frame.push_back(crc >> 8);
}

void Put16(std::vector<uint8_t> &frame, unsigned value) {
    frame.push_back((value >> 8) & 0xFF);
    frame.push_back(value & 0xFF);
}

uint32_t Big(const std::vector<uint8_t> &b, size_t at, int width) {
    uint32_t value = 0;
    for (int i = 0; i < width; ++i)
        value = value << 8 | b[at + i];
    return value;
}

// The Modbus request that a sum-variant frame stands for, addressed as the
// CRC variant addresses the same area.
std::vector<uint8_t> ModbusFromSumFrame(const std::vector<uint8_t> &f) {
    const int direction = f[2];
    const int station = f[4];
    const int area = static_cast<int>(Big(f, 5, 2));
    const uint32_t address = Big(f, 7, 4);
    const uint32_t count = Big(f, 11, 2);
    std::vector<uint8_t> m{static_cast<uint8_t>(station)};
    if (direction == 0) {
        static const uint8_t functions[] = {0x02, 0x01, 0x02, 0x04};
        static const unsigned bases[] = {kInputBase, 1, kInputBase + 64, kInputRegisterBase};
        m.push_back(functions[area]);
        Put16(m, bases[area] + address);
        Put16(m, area == 3 ? count : 8 * count);
    } else if (area != 3) {
        m.push_back(0x05);
        Put16(m, (area == 1 ? 1 : 65) + address);
        Put16(m, f.size() > 22 && f[21] == 1 ? 0xFF00 : 0x0000);
    } else if (count == 1) {
        m.push_back(0x06);
        Put16(m, kHoldingBase + address);
        m.push_back(f[22]); // value bytes are low byte first
        m.push_back(f[21]);
    } else {
        m.push_back(0x10);
        Put16(m, kHoldingBase + address);
        Put16(m, count);
        m.push_back(static_cast<uint8_t>(2 * count));
        for (uint32_t i = 0; i < count; ++i) {
            m.push_back(f[21 + 2 * i + 1]);
            m.push_back(f[21 + 2 * i]);
        }
    }
    AppendCrc(m);
    return m;
}

} // namespace

ModbusPtySlave::ModbusPtySlave(std::vector<int> stations, bool sumVariant)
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
    for (int station : stations_)
        mappings_[station] = modbus_mapping_new_start_address(
            0, 65536, kInputBase, 65536 - kInputBase, kHoldingBase, 65536 - kHoldingBase,
            kInputRegisterBase, 65536 - kInputRegisterBase);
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
    mappings_.at(station)->tab_input_bits[address - kInputBase] = on;
}

void ModbusPtySlave::SetInputRegister(int station, int address, uint16_t value) {
    std::lock_guard<std::mutex> guard(lock_);
    mappings_.at(station)->tab_input_registers[address - kInputRegisterBase] = value;
}

uint16_t ModbusPtySlave::HoldingRegister(int station, int address) {
    std::lock_guard<std::mutex> guard(lock_);
    return mappings_.at(station)->tab_registers[address - kHoldingBase];
}

void ModbusPtySlave::EndInputRegistersAt(int station, int address) {
    std::lock_guard<std::mutex> guard(lock_);
    mappings_.at(station)->nb_input_registers = address - kInputRegisterBase;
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
        std::vector<uint8_t> frame(buffer.begin(), buffer.begin() + buffer[0]);
        buffer.erase(buffer.begin(), buffer.begin() + buffer[0]);
        uint8_t sum = 0;
        for (size_t i = 0; i + 1 < frame.size(); ++i)
            sum = static_cast<uint8_t>(sum + frame[i]);
        {
            std::lock_guard<std::mutex> guard(lock_);
            requests_.emplace_back(reinterpret_cast<const char *>(frame.data()),
                                   static_cast<int>(frame.size()));
        }
        if (frame.size() < 22 || sum != frame.back())
            modbusRequest->clear();
        else
            *modbusRequest = ModbusFromSumFrame(frame);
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
    const uint16_t crc = Crc16(modbusRequest->data(), length - 2);
    if ((*modbusRequest)[length - 2] != (crc & 0xFF) || (*modbusRequest)[length - 1] != crc >> 8) {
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
    if (length <= 0 || fault == Fault::Drop)
        return;
    reply.resize(static_cast<size_t>(length));
    if (fault == Fault::Corrupt)
        reply[reply.size() / 2] ^= 0x5A;
    if (fault == Fault::Truncate)
        reply.resize(reply.size() - 2);
    (void)!write(master_, reply.data(), reply.size());
}

} // namespace vantor::test
