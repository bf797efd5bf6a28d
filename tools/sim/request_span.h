#pragma once

#include "station_memory.h"

#include <cstdint>
#include <vector>

namespace sim {

// The four Modbus tables of a station.
enum class Table { Coils, DiscreteInputs, HoldingRegisters, InputRegisters };

// Consecutive addresses of one table. `first + count` may pass 65535 for a
// request (the engine refuses such a one); ranges made here never wrap.
struct Span {
    Table table = Table::Coils;
    uint32_t first = 0;
    uint32_t count = 0;

    bool Touches(const Span &other) const {
        return table == other.table && first < other.first + other.count &&
               other.first < first + count;
    }
};

// What a request reaches in the tables, and whether it changes them.
struct RequestSpan {
    Span span;
    bool write = false;
};

// Where units FIRST to LAST of a driver area sit in the tables, as the
// ranges a read of them can touch (two tables for the areas that have
// twins), split where the 16-bit table address wraps.
std::vector<Span> SpansOfArea(Area area, uint32_t first, uint32_t last);

} // namespace sim
