#include "request_span.h"

#include <algorithm>

namespace sim {

namespace {

constexpr uint32_t kTableSize = 0x10000;

uint16_t Field16(const uint8_t *frame, size_t offset) {
    return uint16_t(frame[offset] << 8 | frame[offset + 1]);
}

struct FunctionReach {
    uint8_t function;
    Table table;
    bool write;
    bool single; // one unit, the second field is a value
};

const FunctionReach kReaches[] = {
    {MODBUS_FC_READ_COILS, Table::Coils, false, false},
    {MODBUS_FC_READ_DISCRETE_INPUTS, Table::DiscreteInputs, false, false},
    {MODBUS_FC_READ_HOLDING_REGISTERS, Table::HoldingRegisters, false, false},
    {MODBUS_FC_READ_INPUT_REGISTERS, Table::InputRegisters, false, false},
    {MODBUS_FC_WRITE_SINGLE_COIL, Table::Coils, true, true},
    {MODBUS_FC_WRITE_SINGLE_REGISTER, Table::HoldingRegisters, true, true},
    {MODBUS_FC_WRITE_MULTIPLE_COILS, Table::Coils, true, false},
    {MODBUS_FC_WRITE_MULTIPLE_REGISTERS, Table::HoldingRegisters, true, false},
    {MODBUS_FC_MASK_WRITE_REGISTER, Table::HoldingRegisters, true, true},
    // Its reply carries the registers read, so it counts as a read of them.
    {MODBUS_FC_WRITE_AND_READ_REGISTERS, Table::HoldingRegisters, false, false},
};

void AddWrapping(std::vector<Span> &spans, Table table, uint32_t first, uint32_t count) {
    first %= kTableSize;
    const uint32_t before = std::min(count, kTableSize - first);
    spans.push_back({table, first, before});
    if (count > before)
        spans.push_back({table, 0, count - before});
}

} // namespace

std::optional<RequestSpan> SpanOfCrcRequest(const uint8_t *frame, size_t length) {
    constexpr size_t kFieldsEnd = 6; // station, function, two 16-bit fields
    if (length < kFieldsEnd)
        return std::nullopt;
    for (const FunctionReach &reach : kReaches) {
        if (reach.function != frame[1])
            continue;
        const uint32_t count = reach.single ? 1 : Field16(frame, 4);
        return RequestSpan{{reach.table, Field16(frame, 2), count}, reach.write};
    }
    return std::nullopt;
}

std::optional<RequestSpan> SpanOfSumRequest(const SumRequest &request) {
    if (!request.IsWrite()) {
        const std::vector<uint8_t> frame = Responder::SumReadFrame(request);
        return SpanOfCrcRequest(frame.data(), frame.size());
    }
    if (request.area == uint16_t(Area::Words))
        return RequestSpan{{Table::HoldingRegisters,
                            uint16_t(address_map::kWordHolding + request.address), request.count},
                           true};
    if (request.area > uint16_t(Area::Bits2))
        return std::nullopt;
    const Area area = Area(request.area);
    const Table table = area == Area::Bits0 ? Table::DiscreteInputs : Table::Coils;
    return RequestSpan{
        {table, BitTableAddress(area, request.address), uint32_t(request.value.size())}, true};
}

std::vector<Span> SpansOfArea(Area area, uint32_t first, uint32_t last) {
    namespace map = address_map;
    const uint32_t count = last - first + 1;
    std::vector<Span> spans;
    switch (area) {
    case Area::Bits0:
        AddWrapping(spans, Table::DiscreteInputs, map::kArea0Inputs + first, count);
        break;
    case Area::Bits1:
        AddWrapping(spans, Table::Coils, map::kArea1Coils + first, count);
        break;
    case Area::Bits2:
        AddWrapping(spans, Table::DiscreteInputs, map::kArea2Inputs + first, count);
        AddWrapping(spans, Table::Coils, map::kArea2Coils + first, count);
        break;
    case Area::Words:
        AddWrapping(spans, Table::InputRegisters, map::kWordInputs + first, count);
        AddWrapping(spans, Table::HoldingRegisters, map::kWordHolding + first, count);
        break;
    }
    return spans;
}

} // namespace sim
