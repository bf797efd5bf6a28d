#include "image/register_cells.h"

namespace vantor::image {

uint qHash(const CellKey &key, uint seed) {
    const quint64 high = (quint64(uint32_t(key.station)) << 32) | uint32_t(key.area);
    return ::qHash(high, seed) ^ ::qHash(key.address, seed * 31 + 7);
}

int RegisterCellStore::FindOrAddCell(int32_t station, int32_t area, int32_t address) {
    const CellKey key{station, area, address};
    const auto found = index.constFind(key);
    if (found != index.constEnd())
        return found.value();
    cells.append(RegisterDataCell{station, area, address, QByteArray(4, '\0')});
    index.insert(key, cells.size() - 1);
    return cells.size() - 1;
}

const RegisterDataCell *RegisterCellStore::FindCell(int32_t station, int32_t area,
                                                    int32_t address) const {
    const auto found = index.constFind(CellKey{station, area, address});
    return found == index.constEnd() ? nullptr : &cells.at(found.value());
}

} // namespace vantor::image
