#include "responder.h"

#include "modbus_rtu.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace sim {

namespace {

constexpr uint8_t kIllegalFunction = MODBUS_EXCEPTION_ILLEGAL_FUNCTION;

uint16_t Field16(const uint8_t *frame, size_t offset) {
    return uint16_t(frame[offset] << 8 | frame[offset + 1]);
}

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

Responder::Responder(const std::vector<int> &stations, Tables tables) {
    for (int station : stations)
        memories.emplace(station, std::make_unique<StationMemory>(tables));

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

std::vector<uint8_t> Responder::Execute(const ParsedRequest &request) {
    if (request.station != MODBUS_BROADCAST_ADDRESS)
        return ExecuteOn(Memory(request.station), request);
    for (auto &[number, memory] : memories)
        ExecuteOn(*memory, request);
    return {};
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

std::vector<uint8_t> Responder::ExecuteOn(StationMemory &memory, const ParsedRequest &request) {
    if (request.action == Action::Refuse)
        return ExceptionReply(request.station, request.function, request.refusal);
    if (request.action == Action::WriteMemory)
        return request.area == Area::Words ? WriteWords(memory, request)
                                           : WriteBits(memory, request);
    return Engine(memory, request.modbus.data(), request.modbus.size());
}

// The replies to writes of the PLC's memory echo like Modbus writes.
std::vector<uint8_t> Responder::WriteBits(StationMemory &memory, const ParsedRequest &request) {
    const std::vector<uint8_t> &value = request.value;
    for (size_t i = 0; i < value.size(); ++i)
        memory.SetBit(request.area, request.first + uint32_t(i), value[i] == 1);
    const bool firstOn = !value.empty() && value[0] == 1;
    return ShortFrame(request.station, request.function,
                      BitTableAddress(request.area, request.first), firstOn ? 0xFF00 : 0x0000);
}

std::vector<uint8_t> Responder::WriteWords(StationMemory &memory, const ParsedRequest &request) {
    const std::vector<uint8_t> &value = request.value;
    const size_t count = value.size() / 2;
    for (size_t i = 0; i < count; ++i)
        memory.SetWord(request.first + uint32_t(i), uint16_t(value[2 * i] | value[2 * i + 1] << 8));
    const uint16_t address = uint16_t(address_map::kWordHolding + request.first);
    const uint16_t echoed = count == 1 ? uint16_t(value[0] | value[1] << 8) : uint16_t(count);
    return ShortFrame(request.station, request.function, address, echoed);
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
