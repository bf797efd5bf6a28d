#include "station_memory.h"

#include <new>

namespace sim {

namespace {

constexpr int kTableSize = 65536;
// Discrete input d and coil d - 10000 are the same bit for the coils from
// 65 on (area 2); the coils below are area 1 and the inputs below 10065 are
// area 0, which have no twin.
constexpr uint16_t kCoilToInput = 10000;
constexpr uint16_t kFirstTwinCoil = address_map::kArea2Coils;
constexpr uint16_t kHoldingToInput = address_map::kWordHolding - address_map::kWordInputs;

uint16_t Wrap(uint32_t address) { return uint16_t(address & 0xFFFF); }

} // namespace

StationMemory::StationMemory(Tables tables)
    : mapping(modbus_mapping_new(kTableSize, kTableSize, kTableSize, kTableSize)),
      twins(tables == Tables::Combined) {
    if (!mapping)
        throw std::bad_alloc();
}

void StationMemory::MirrorCoils(uint16_t first, unsigned count) {
    if (!twins)
        return;
    for (unsigned i = 0; i < count; ++i) {
        const uint16_t coil = Wrap(first + i);
        SetCoil(coil, mapping->tab_bits[coil] != 0);
    }
}

void StationMemory::MirrorHoldingRegisters(uint16_t first, unsigned count) {
    if (!twins)
        return;
    for (unsigned i = 0; i < count; ++i) {
        const uint16_t reg = Wrap(first + i);
        SetHoldingRegister(reg, mapping->tab_registers[reg]);
    }
}

void StationMemory::SetBit(Area area, uint32_t bit, bool on) {
    if (area == Area::Bits0)
        SetDiscreteInput(BitTableAddress(area, bit), on);
    else
        SetCoil(BitTableAddress(area, bit), on);
}

void StationMemory::SetWord(uint32_t word, uint16_t value) {
    SetHoldingRegister(Wrap(address_map::kWordHolding + word), value);
}

bool StationMemory::Bit(Area area, uint32_t bit) const {
    const uint16_t address = BitTableAddress(area, bit);
    return (area == Area::Bits0 ? mapping->tab_input_bits : mapping->tab_bits)[address] != 0;
}

uint16_t StationMemory::Word(uint32_t word) const {
    return mapping->tab_input_registers[Wrap(address_map::kWordInputs + word)];
}

void StationMemory::SetCoil(uint16_t coil, bool on) {
    mapping->tab_bits[coil] = on;
    if (twins && coil >= kFirstTwinCoil)
        mapping->tab_input_bits[Wrap(coil + kCoilToInput)] = on;
}

void StationMemory::SetDiscreteInput(uint16_t input, bool on) {
    mapping->tab_input_bits[input] = on;
    const uint16_t coil = Wrap(input - kCoilToInput);
    if (twins && coil >= kFirstTwinCoil)
        mapping->tab_bits[coil] = on;
}

void StationMemory::SetHoldingRegister(uint16_t reg, uint16_t value) {
    mapping->tab_registers[reg] = value;
    if (twins)
        mapping->tab_input_registers[Wrap(reg - kHoldingToInput)] = value;
}

void StationMemory::SetInputRegister(uint16_t reg, uint16_t value) {
    mapping->tab_input_registers[reg] = value;
}

} // namespace sim
