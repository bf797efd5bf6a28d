// The register image room: the local copy of PLC memory in both stores and
// the lock that guards them. Which store an access uses is the host's
// multiStation setting at that moment, handed in with every call.
#ifndef VANTOR_IMAGE_REGISTER_STORE_H
#define VANTOR_IMAGE_REGISTER_STORE_H

#include "image/read_block.h"
#include "image/register_cells.h"
#include "image/register_image.h"
#include "image/sequence_lock.h"

#include <vantorcore9/records.h>

#include <QtCore/QByteArray>
#include <QtCore/QMutex>
#include <QtCore/QString>

#include <optional>

namespace vantor::image {

class RegisterStore {
  public:
    RegisterStore() = default;
    RegisterStore(const RegisterStore &) = delete;
    RegisterStore &operator=(const RegisterStore &) = delete;

    // The host's read of `count` units from `addressText`: 1 when done, 0 for
    // an invalid address text or an `out` too large to hold them.
    int GetRegisterData(bool multiStation, int area, const QString &addressText, int station,
                        QByteArray &out, int count);
    // Stores a write record's value.
    void ApplyWrite(bool multiStation, const PlcVar &var);
    // Stores the data of an accepted read reply.
    void DecodeReply(bool multiStation, const ReadBlock &block);

    // What the multi-station store holds: its number of cells, and the
    // content of the cell with this key, or nothing when there is none.
    int CellCount() const;
    std::optional<QByteArray> CellContent(int32_t station, int32_t area, int32_t address) const;

  private:
    // The store of multi-station mode.
    RegisterCellStore registerDataList;
    mutable QMutex imageLock; // both stores, for writers
    // Odd while a writer stores into either store; readers copy without a
    // lock and copy again when it moved.
    SequenceLock imageSequence;
    // The store of single-station mode.
    RegisterImage image{};
};

} // namespace vantor::image

#endif
