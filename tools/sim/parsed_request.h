#pragma once

#include "request_span.h"
#include "station_memory.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace sim {

// How a station carries out a request.
enum class Action {
    RunEngine,   // the slave engine answers `modbus`, a Modbus RTU request
    WriteMemory, // `value` goes into the PLC's memory at `area`, `first`
    Refuse,      // nothing changes; the reply is exception `refusal`
};

// A request as the stations execute it, whichever frame it came in: a sum
// read is the Modbus read it is served as, so that both variants see the
// same memory through the same reply frames.
struct ParsedRequest {
    uint8_t station = 0;
    uint8_t function = 0;            // of the reply, exception replies included
    std::optional<RequestSpan> span; // none for requests that reach no table range
    Action action = Action::RunEngine;
    std::vector<uint8_t> modbus;
    Area area = Area::Words;
    uint32_t first = 0;
    // As the host keeps it: one byte per bit (only 1 sets it), two bytes per
    // word, low byte first; it fills the words it names.
    std::vector<uint8_t> value;
    uint8_t refusal = 0;
};

// The request in a Modbus request or a sum frame, whole as the frame
// splitter delimits it: of a length its header allows.
ParsedRequest ParseCrcRequest(const uint8_t *frame, size_t length);
ParsedRequest ParseSumRequest(const uint8_t *frame, size_t length);

// A Modbus RTU frame of the 8-byte kind: station, function, two 16-bit fields, CRC.
std::vector<uint8_t> ShortFrame(uint8_t station, uint8_t function, uint16_t first, uint16_t second);

} // namespace sim
