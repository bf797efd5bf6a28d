// The local copy of PLC memory in multi-station mode: one cell per byte of bits
// or per word, keyed by station, area and address. Cells keep their creation
// order; a hash index makes every lookup cost the same however many exist.
#ifndef VANTOR_IMAGE_REGISTER_CELLS_H
#define VANTOR_IMAGE_REGISTER_CELLS_H

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QVector>

#include <cstdint>

namespace vantor::image {

struct RegisterDataCell {
    int32_t station;
    int32_t area;
    int32_t address; // bit areas: first bit of the cell's byte; word area: word number
    QByteArray bytes;
};

struct CellKey {
    int32_t station;
    int32_t area;
    int32_t address;
    bool operator==(const CellKey &other) const {
        return station == other.station && area == other.area && address == other.address;
    }
};
uint qHash(const CellKey &key, uint seed = 0);

class RegisterCellStore {
  public:
    // Index of the cell with this key, created with four zero bytes if missing.
    int FindOrAddCell(int32_t station, int32_t area, int32_t address);
    // The cell with this key, or null; never creates one.
    const RegisterDataCell *FindCell(int32_t station, int32_t area, int32_t address) const;
    RegisterDataCell &operator[](int index) { return cells[index]; }
    const RegisterDataCell &at(int index) const { return cells.at(index); }
    int size() const { return cells.size(); }
    // In creation order, for reads that cover more keys than there are cells.
    const QVector<RegisterDataCell> &all() const { return cells; }

  private:
    QVector<RegisterDataCell> cells;
    QHash<CellKey, int> index;
};

} // namespace vantor::image

#endif
