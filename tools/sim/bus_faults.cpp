#include "bus_faults.h"

#include "modbus_rtu.h"

#include <algorithm>

namespace sim {

const ReservedWord kReservedWords[5] = {
    {20000, Misbehaviour::WrongStation, "the reply comes from the next station"},
    {20200, Misbehaviour::WrongFunction,
     "another function code (03/04, 01/02, 05/06, 15/16 swapped)"},
    {20400, Misbehaviour::WrongByteCount, "a read reply's byte count is 2 too high"},
    {20600, Misbehaviour::WrongEcho, "a write reply echoes a value or quantity 1 too high"},
    {20800, Misbehaviour::Late, "the reply comes --delay-ms late"},
};

namespace {

constexpr size_t kCrcLength = 2;
constexpr size_t kWriteEchoLength = 8;
constexpr size_t kMinReadReplyLength = 5; // station, function, byte count, CRC

bool IsRead(uint8_t function) {
    return (function >= MODBUS_FC_READ_COILS && function <= MODBUS_FC_READ_INPUT_REGISTERS) ||
           function == MODBUS_FC_WRITE_AND_READ_REGISTERS;
}

// The function a confused station answers with: the read or write of the
// neighbouring table, which a host must not take for the one it asked.
uint8_t OtherFunction(uint8_t function) {
    const uint8_t base = function & 0x7F;
    uint8_t other = uint8_t(base + 1);
    if (base >= MODBUS_FC_READ_COILS && base <= MODBUS_FC_WRITE_SINGLE_REGISTER)
        other = base % 2 ? uint8_t(base + 1) : uint8_t(base - 1);
    else if (base == MODBUS_FC_WRITE_MULTIPLE_COILS)
        other = MODBUS_FC_WRITE_MULTIPLE_REGISTERS;
    else if (base == MODBUS_FC_WRITE_MULTIPLE_REGISTERS)
        other = MODBUS_FC_WRITE_MULTIPLE_COILS;
    return uint8_t(other | (function & 0x80));
}

void CloseWithCrc(std::vector<uint8_t> &reply) {
    reply.resize(reply.size() - kCrcLength);
    vantor::rtu::AppendCrc(reply);
}

bool Applies(Misbehaviour what, bool write) {
    if (what == Misbehaviour::WrongByteCount)
        return !write;
    if (what == Misbehaviour::WrongEcho)
        return write;
    return true;
}

} // namespace

BusFaults::BusFaults(std::vector<Hole> holes, std::vector<DownWindow> down)
    : down(std::move(down)) {
    for (const Hole &hole : holes)
        for (const Span &span : SpansOfArea(hole.area, hole.first, hole.last))
            this->holes.push_back({hole.station, span});
}

bool BusFaults::InHole(int station, const RequestSpan &request) const {
    if (request.write)
        return false;
    return std::any_of(holes.begin(), holes.end(), [&](const StationHole &hole) {
        return hole.station == station && hole.span.Touches(request.span);
    });
}

bool BusFaults::IsDown(int station, std::chrono::duration<double> sinceStart, bool switched) const {
    bool named = false;
    bool scheduled = false;
    const double seconds = sinceStart.count();
    for (const DownWindow &window : down) {
        if (window.station != station)
            continue;
        named = true;
        scheduled |=
            window.scheduled && seconds >= window.fromSeconds && seconds < window.toSeconds;
    }
    return named && scheduled != switched;
}

Misbehaviour MisbehaviourOf(const RequestSpan &request) {
    // Every request is looked up here: the tables' ranges are made once.
    static const std::vector<std::pair<Span, Misbehaviour>> reserved = [] {
        std::vector<std::pair<Span, Misbehaviour>> spans;
        for (const ReservedWord &word : kReservedWords)
            for (const Span &span : SpansOfArea(Area::Words, word.word, word.word))
                spans.emplace_back(span, word.what);
        return spans;
    }();
    for (const auto &[span, what] : reserved)
        if (span.Touches(request.span) && Applies(what, request.write))
            return what;
    return Misbehaviour::None;
}

void Spoil(std::vector<uint8_t> &reply, Misbehaviour what) {
    if (reply.size() < kMinReadReplyLength)
        return;
    switch (what) {
    case Misbehaviour::WrongStation:
        reply[0] = uint8_t(reply[0] % vantor::rtu::kMaxStation + 1);
        break;
    case Misbehaviour::WrongFunction:
        reply[1] = OtherFunction(reply[1]);
        break;
    case Misbehaviour::WrongByteCount:
        if (!IsRead(reply[1]))
            return;
        reply[2] = uint8_t(reply[2] + 2);
        break;
    case Misbehaviour::WrongEcho: {
        if (reply.size() != kWriteEchoLength || (reply[1] & 0x80))
            return;
        const uint16_t field = uint16_t((reply[4] << 8 | reply[5]) + 1);
        reply[4] = uint8_t(field >> 8);
        reply[5] = uint8_t(field & 0xFF);
        break;
    }
    case Misbehaviour::None:
    case Misbehaviour::Late:
        return;
    }
    CloseWithCrc(reply);
}

} // namespace sim
