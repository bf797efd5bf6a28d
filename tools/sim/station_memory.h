#pragma once

#include "modbus_rtu.h"

#include <modbus.h>

#include <cstdint>
#include <memory>

namespace sim {

namespace address_map = vantor::rtu::address_map;

// The driver's area codes: three bit areas and the word area.
enum class Area { Bits0 = 0, Bits1 = 1, Bits2 = 2, Words = 3 };

// How a station's four Modbus tables relate. Combined: they show one PLC
// memory, as the driver's map lays it out (twins below). Separate: four
// tables that share nothing, as most devices keep them.
enum class Tables { Combined, Separate };

// The table address that keeps a bit: a discrete input for area 0, a coil for
// areas 1 and 2 (an area 2 coil has a discrete-input twin).
inline uint16_t BitTableAddress(Area area, uint32_t bit) {
    if (area == Area::Bits0)
        return uint16_t(address_map::kArea0Inputs + bit);
    if (area == Area::Bits1)
        return uint16_t(address_map::kArea1Coils + bit);
    return uint16_t(address_map::kArea2Coils + bit);
}

// The memory of one PLC station: full 16-bit Modbus tables for the slave
// engine. With combined tables a value written through one table reads back
// through the other where both show the same PLC memory (holding register
// 40017 + w and input register 30017 + w; coil 65 + b and discrete input
// 10065 + b); with separate tables each keeps its own.
class StationMemory {
  public:
    explicit StationMemory(Tables tables = Tables::Combined);

    modbus_mapping_t *Mapping() { return mapping.get(); }

    // Carry what the slave engine wrote into the tables that mirror it.
    void MirrorCoils(uint16_t first, unsigned count);
    void MirrorHoldingRegisters(uint16_t first, unsigned count);

    // Writes of the PLC's own memory (sum frames, live values).
    void SetBit(Area area, uint32_t bit, bool on);
    void SetWord(uint32_t word, uint16_t value);
    bool Bit(Area area, uint32_t bit) const;
    uint16_t Word(uint32_t word) const;

    // Writes of the read-only tables by their own numbers (live values).
    void SetDiscreteInput(uint16_t input, bool on);
    void SetInputRegister(uint16_t reg, uint16_t value);

  private:
    void SetCoil(uint16_t coil, bool on);
    void SetHoldingRegister(uint16_t reg, uint16_t value);

    struct MappingDeleter {
        void operator()(modbus_mapping_t *m) const { modbus_mapping_free(m); }
    };
    std::unique_ptr<modbus_mapping_t, MappingDeleter> mapping;
    bool twins; // combined tables
};

} // namespace sim
