#include "request_span.h"

#include <algorithm>

namespace sim {

namespace {

constexpr uint32_t kTableSize = 0x10000;

void AddWrapping(std::vector<Span> &spans, Table table, uint32_t first, uint32_t count) {
    first %= kTableSize;
    const uint32_t before = std::min(count, kTableSize - first);
    spans.push_back({table, first, before});
    if (count > before)
        spans.push_back({table, 0, count - before});
}

} // namespace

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
