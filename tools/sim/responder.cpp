#include "responder.h"

#include "frame_splitter.h"
#include "modbus_rtu.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace sim {

namespace {

constexpr uint8_t kIllegalFunction = MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
constexpr uint8_t kIllegalDataAddress = MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
constexpr uint8_t kIllegalDataValue = MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;

uint32_t BigEndian(const uint8_t *bytes, size_t size) {
    uint32_t value = 0;
    for (size_t i = 0; i < size; ++i)
        value = (value << 8) | bytes[i];
    return value;
}

uint16_t Field16(const uint8_t *frame, size_t offset) {
    return uint16_t(BigEndian(frame + offset, 2));
}

// A Modbus request frame of the 8-byte kind: station, function, two 16-bit fields, CRC.
std::vector<uint8_t> ShortFrame(uint8_t station, uint8_t function, uint16_t first,
                                uint16_t second) {
    std::vector<uint8_t> frame{station,
                               function,
                               uint8_t(first >> 8),
                               uint8_t(first & 0xFF),
                               uint8_t(second >> 8),
                               uint8_t(second & 0xFF)};
    vantor::rtu::AppendCrc(frame);
    return frame;
}

bool IsBitArea(uint16_t area) { return area <= uint16_t(Area::Bits2); }

// What a write request changed in the coil or holding-register table, so
// that the twin table can follow.
void MirrorWrite(StationMemory &memory, const uint8_t *frame, size_t length) {
    if (length < 8)
        return;
    const uint16_t address = Field16(frame, 2);
    switch (frame[1]) {
    case MODBUS_FC_WRITE_SINGLE_COIL:
        memory.MirrorCoils(address, 1);
        break;
    case MODBUS_FC_WRITE_MULTIPLE_COILS:
        memory.MirrorCoils(address, Field16(frame, 4));
        break;
    case MODBUS_FC_WRITE_SINGLE_REGISTER:
    case MODBUS_FC_MASK_WRITE_REGISTER:
        memory.MirrorHoldingRegisters(address, 1);
        break;
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
        memory.MirrorHoldingRegisters(address, Field16(frame, 4));
        break;
    case MODBUS_FC_WRITE_AND_READ_REGISTERS:
        if (length >= 10)
            memory.MirrorHoldingRegisters(Field16(frame, 6), Field16(frame, 8));
        break;
    default:
        break;
    }
}

} // namespace

SumRequest ParseSumFrame(const uint8_t *frame, size_t length) {
    SumRequest request;
    request.direction = frame[2];
    request.station = frame[4];
    request.area = Field16(frame, 5);
    request.address = BigEndian(frame + 7, 4);
    request.count = Field16(frame, 11);
    request.value.assign(frame + kSumHeaderLength, frame + length - 1);
    return request;
}

Responder::Responder(const std::vector<int> &stations) {
    for (int station : stations)
        memories.emplace(station, std::make_unique<StationMemory>());

    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0)
        throw std::runtime_error(std::string("cannot create the reply socket pair: ") +
                                 std::strerror(errno));
    engineSide = pair[0];
    captureSide = pair[1];
    // The engine never opens this "device": it only writes replies to the socket.
    context = modbus_new_rtu("vantor-sim", 9600, 'N', 8, 1);
    if (!context)
        throw std::runtime_error("cannot create the Modbus slave engine");
    modbus_set_socket(context, engineSide);
    // The engine pauses this long before it answers a bad quantity; we delimit
    // frames ourselves and need no pause.
    modbus_set_response_timeout(context, 0, 1);
}

Responder::~Responder() {
    if (context)
        modbus_free(context);
    close(engineSide);
    close(captureSide);
}

std::vector<uint8_t> Responder::ExecuteCrc(const uint8_t *frame, size_t length) {
    const int station = frame[0];
    if (station == MODBUS_BROADCAST_ADDRESS) {
        for (auto &[number, memory] : memories)
            Engine(*memory, frame, length);
        return {};
    }
    return Engine(Memory(station), frame, length);
}

std::vector<uint8_t> Responder::ExecuteSum(const SumRequest &request) {
    if (request.station != MODBUS_BROADCAST_ADDRESS) {
        StationMemory &memory = Memory(request.station);
        return request.IsWrite() ? SumWrite(memory, request) : SumRead(memory, request);
    }
    if (request.IsWrite()) {
        for (auto &[number, memory] : memories)
            SumWrite(*memory, request);
    }
    return {};
}

uint8_t Responder::ReplyFunction(const SumRequest &request) {
    if (request.IsWrite()) {
        if (IsBitArea(request.area))
            return MODBUS_FC_WRITE_SINGLE_COIL;
        return request.count == 1 ? MODBUS_FC_WRITE_SINGLE_REGISTER
                                  : MODBUS_FC_WRITE_MULTIPLE_REGISTERS;
    }
    if (request.area == uint16_t(Area::Bits1))
        return MODBUS_FC_READ_COILS;
    return IsBitArea(request.area) ? MODBUS_FC_READ_DISCRETE_INPUTS
                                   : MODBUS_FC_READ_INPUT_REGISTERS;
}

// Built here rather than by the slave engine, which sends nothing for codes it
// does not know (12 and up), while --exception-code offers every code.
std::vector<uint8_t> Responder::ExceptionReply(uint8_t station, uint8_t function, uint8_t code) {
    std::vector<uint8_t> frame{station, uint8_t(function | 0x80), code};
    vantor::rtu::AppendCrc(frame);
    return frame;
}

std::vector<uint8_t> Responder::Engine(StationMemory &memory, const uint8_t *frame, size_t length) {
    modbus_set_slave(context, frame[0]);
    modbus_reply(context, frame, int(length), memory.Mapping());
    MirrorWrite(memory, frame, length);
    std::vector<uint8_t> reply = TakeCaptured();
    // The engine sends nothing for a function it does not implement (07); a
    // device that does not implement one says so.
    if (reply.empty() && frame[0] != MODBUS_BROADCAST_ADDRESS)
        return ExceptionReply(frame[0], frame[1], kIllegalFunction);
    return reply;
}

std::vector<uint8_t> Responder::SumReadFrame(const SumRequest &request) {
    namespace map = address_map;
    uint16_t address = 0;
    uint32_t quantity = request.count;
    switch (request.area) {
    case uint16_t(Area::Bits0):
        address = uint16_t(map::kArea0Inputs + request.address);
        quantity *= 8;
        break;
    case uint16_t(Area::Bits1):
        address = uint16_t(map::kArea1Coils + request.address);
        quantity *= 8;
        break;
    case uint16_t(Area::Bits2):
        address = uint16_t(map::kArea2Inputs + request.address);
        quantity *= 8;
        break;
    case uint16_t(Area::Words):
        address = uint16_t(map::kWordInputs + request.address);
        break;
    default:
        return {};
    }
    // The engine refuses quantities above its limits; keep an oversized one oversized.
    const uint16_t field = uint16_t(std::min<uint32_t>(quantity, 0xFFFF));
    return ShortFrame(request.station, ReplyFunction(request), address, field);
}

// A read is answered by the engine as the equivalent Modbus read, so both
// variants see the same memory through the same reply frames.
std::vector<uint8_t> Responder::SumRead(StationMemory &memory, const SumRequest &request) {
    const std::vector<uint8_t> frame = SumReadFrame(request);
    if (frame.empty())
        return ExceptionReply(request.station, ReplyFunction(request), kIllegalDataAddress);
    return Engine(memory, frame.data(), frame.size());
}

// Value bytes as the host keeps them: one byte per bit (only 1 sets it), two
// bytes per word, low byte first. The reply echoes like a Modbus write.
std::vector<uint8_t> Responder::SumWrite(StationMemory &memory, const SumRequest &request) {
    const uint8_t function = ReplyFunction(request);
    const std::vector<uint8_t> &value = request.value;
    if (IsBitArea(request.area)) {
        const Area area = Area(request.area);
        for (size_t i = 0; i < value.size(); ++i)
            memory.SetBit(area, request.address + uint32_t(i), value[i] == 1);
        const bool firstOn = !value.empty() && value[0] == 1;
        return ShortFrame(request.station, function, BitTableAddress(area, request.address),
                          firstOn ? 0xFF00 : 0x0000);
    }
    if (request.area != uint16_t(Area::Words))
        return ExceptionReply(request.station, function, kIllegalDataAddress);
    // A value that does not fill the registers it names is refused whole.
    if (value.size() != 2 * size_t(request.count))
        return ExceptionReply(request.station, function, kIllegalDataValue);

    for (size_t i = 0; i < request.count; ++i)
        memory.SetWord(request.address + uint32_t(i),
                       uint16_t(value[2 * i] | value[2 * i + 1] << 8));
    const uint16_t address = uint16_t(address_map::kWordHolding + request.address);
    const uint16_t echoed = request.count == 1 ? uint16_t(value[0] | value[1] << 8) : request.count;
    return ShortFrame(request.station, function, address, echoed);
}

std::vector<uint8_t> Responder::TakeCaptured() {
    std::vector<uint8_t> reply;
    uint8_t chunk[MODBUS_RTU_MAX_ADU_LENGTH];
    ssize_t got;
    while ((got = read(captureSide, chunk, sizeof chunk)) > 0)
        reply.insert(reply.end(), chunk, chunk + got);
    return reply;
}

} // namespace sim
