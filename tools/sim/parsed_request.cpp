#include "parsed_request.h"

#include "frame_splitter.h"
#include "modbus_rtu.h"

#include <modbus.h>

#include <algorithm>

namespace sim {

namespace {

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

// The tables a Modbus request reads or writes; none for functions that
// reach no table range (diagnostics, reports) or a header too short to tell.
std::optional<RequestSpan> SpanOfModbusRequest(const uint8_t *frame, size_t length) {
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

// The fields of a sum frame that the PLC acts on.
struct SumFields {
    uint8_t station = 0;
    uint8_t direction = 0;
    uint16_t area = 0;
    uint32_t address = 0;
    uint16_t count = 0;
    std::vector<uint8_t> value;

    // Only writes carry value bytes; a write of no bytes still says so by its direction.
    bool IsWrite() const { return !value.empty() || direction == 1; }
};

SumFields ReadSumFields(const uint8_t *frame, size_t length) {
    SumFields fields;
    fields.direction = frame[2];
    fields.station = frame[4];
    fields.area = Field16(frame, 5);
    fields.address = BigEndian(frame + 7, 4);
    fields.count = Field16(frame, 11);
    fields.value.assign(frame + kSumHeaderLength, frame + length - 1);
    return fields;
}

bool IsBitArea(uint16_t area) { return area <= uint16_t(Area::Bits2); }

// Replies to sum frames are Modbus replies of the function a Modbus master
// would have used for the same memory.
uint8_t ReplyFunction(const SumFields &sum) {
    if (sum.IsWrite()) {
        if (IsBitArea(sum.area))
            return MODBUS_FC_WRITE_SINGLE_COIL;
        return sum.count == 1 ? MODBUS_FC_WRITE_SINGLE_REGISTER
                              : MODBUS_FC_WRITE_MULTIPLE_REGISTERS;
    }
    if (sum.area == uint16_t(Area::Bits1))
        return MODBUS_FC_READ_COILS;
    return IsBitArea(sum.area) ? MODBUS_FC_READ_DISCRETE_INPUTS : MODBUS_FC_READ_INPUT_REGISTERS;
}

// The Modbus request a sum read is served as; empty for an area not served.
std::vector<uint8_t> SumReadFrame(const SumFields &sum, uint8_t function) {
    namespace map = address_map;
    uint16_t address = 0;
    uint32_t quantity = sum.count;
    switch (sum.area) {
    case uint16_t(Area::Bits0):
        address = uint16_t(map::kArea0Inputs + sum.address);
        quantity *= 8;
        break;
    case uint16_t(Area::Bits1):
        address = uint16_t(map::kArea1Coils + sum.address);
        quantity *= 8;
        break;
    case uint16_t(Area::Bits2):
        address = uint16_t(map::kArea2Inputs + sum.address);
        quantity *= 8;
        break;
    case uint16_t(Area::Words):
        address = uint16_t(map::kWordInputs + sum.address);
        break;
    default:
        return {};
    }
    // The engine refuses quantities above its limits; keep an oversized one oversized.
    const uint16_t field = uint16_t(std::min<uint32_t>(quantity, 0xFFFF));
    return ShortFrame(sum.station, function, address, field);
}

void Refuse(ParsedRequest &request, uint8_t code) {
    request.action = Action::Refuse;
    request.refusal = code;
}

void ParseSumRead(const SumFields &sum, ParsedRequest &request) {
    request.modbus = SumReadFrame(sum, request.function);
    if (request.modbus.empty()) {
        Refuse(request, kIllegalDataAddress);
        return;
    }
    request.span = SpanOfModbusRequest(request.modbus.data(), request.modbus.size());
}

void ParseSumWrite(const SumFields &sum, ParsedRequest &request) {
    request.action = Action::WriteMemory;
    request.first = sum.address;
    request.value = sum.value;
    if (IsBitArea(sum.area)) {
        request.area = Area(sum.area);
        const Table table = request.area == Area::Bits0 ? Table::DiscreteInputs : Table::Coils;
        request.span = RequestSpan{
            {table, BitTableAddress(request.area, sum.address), uint32_t(sum.value.size())}, true};
        return;
    }
    if (sum.area != uint16_t(Area::Words)) {
        Refuse(request, kIllegalDataAddress);
        return;
    }
    request.area = Area::Words;
    request.span = RequestSpan{
        {Table::HoldingRegisters, uint16_t(address_map::kWordHolding + sum.address), sum.count},
        true};
    // A value that does not fill the registers it names is refused whole.
    if (sum.value.size() != 2 * size_t(sum.count))
        Refuse(request, kIllegalDataValue);
}

} // namespace

ParsedRequest ParseCrcRequest(const uint8_t *frame, size_t length) {
    ParsedRequest request;
    request.station = frame[0];
    request.function = frame[1];
    request.span = SpanOfModbusRequest(frame, length);
    request.modbus.assign(frame, frame + length);
    return request;
}

ParsedRequest ParseSumRequest(const uint8_t *frame, size_t length) {
    const SumFields sum = ReadSumFields(frame, length);
    ParsedRequest request;
    request.station = sum.station;
    request.function = ReplyFunction(sum);
    if (sum.IsWrite())
        ParseSumWrite(sum, request);
    else
        ParseSumRead(sum, request);
    return request;
}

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

} // namespace sim
