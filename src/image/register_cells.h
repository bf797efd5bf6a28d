// The local copy of PLC memory in multi-station mode: one cell per byte of bits
// or per word, keyed by station, area and address.
//
// The cells live in one flat open-addressing table, each slot holding a cell's
// key and its bytes inline, so that a lookup touches one cache line, rarely
// two, however many cells exist. Readers copy from the table without a lock
// while a writer stores (see SequenceLock): every field is an atomic, and a
// reader may probe a table that a writer has just outgrown. So an outgrown
// table is never freed before the store itself: the tables of a store that
// grew to n slots add up to less than 2n, and keeping them is what lets a
// reader run with no count of readers to keep or wait for.
#ifndef VANTOR_IMAGE_REGISTER_CELLS_H
#define VANTOR_IMAGE_REGISTER_CELLS_H

#include <QtCore/QByteArray>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace vantor::image {

// A copy of one cell, as the host's records and the tests see it.
struct RegisterDataCell {
    int32_t station;
    int32_t area;
    int32_t address; // bit areas: first bit of the cell's byte; word area: word number
    QByteArray bytes;
};

// A cell's content as a reader copies it: up to four bytes.
struct CellBytes {
    uint32_t packed; // byte i in bits 8i to 8i + 7
    int size;
    uint8_t At(int i) const { return uint8_t(packed >> (8 * i)); }
};

struct CellCopy {
    int32_t station;
    int32_t area;
    int32_t address;
    CellBytes bytes;
};

class RegisterCellStore {
  public:
    static constexpr int kMaxCellBytes = 4; // what a fresh cell holds

    RegisterCellStore() = default;
    // Copies the cells in their creation order. Not while a writer stores.
    RegisterCellStore(const RegisterCellStore &other);
    RegisterCellStore &operator=(const RegisterCellStore &) = delete;

    // --- writers: the caller holds imageLock ---

    // Index in creation order of the cell with this key (area 0 to 3),
    // created with four zero bytes if missing. Needs no write section: a
    // reader finds a new cell either whole or not at all, and a fresh cell
    // reads as zeros just as a missing one does.
    int FindOrAddCell(int32_t station, int32_t area, int32_t address);
    CellBytes BytesAt(int index) const;
    // Makes the first `size` bytes of `data` (at most four) the cell's whole
    // content. Inside a write section.
    void SetBytes(int index, const char *data, int size);

    // --- inspection, while no writer stores ---

    int size() const { return int(order_.size()); }
    RegisterDataCell at(int index) const;
    std::optional<RegisterDataCell> FindCell(int32_t station, int32_t area, int32_t address) const;

    // --- readers, on any thread, inside SequenceLock::Read ---

    // The content of the cell with this key; false when there is none.
    bool Load(int32_t station, int32_t area, int32_t address, CellBytes &bytes) const;
    // Calls visit(const CellCopy &) for every cell, in no particular order.
    template <typename Visit> void ForEachCell(Visit &&visit) const;
    // The slots a pass of ForEachCell visits.
    int64_t SlotCount() const;

  private:
    struct Slot {
        std::atomic<uint32_t> tag{0}; // 0: free; else kUsed | area << 1 | size << kSizeShift
        std::atomic<int32_t> station{0};
        std::atomic<int32_t> address{0};
        std::atomic<uint32_t> bytes{0};
    };
    static_assert(sizeof(Slot) == 16, "four slots to a cache line");
    struct alignas(64) Line {
        Slot slots[4];
    };
    struct Table {
        explicit Table(size_t slotCount) : mask(slotCount - 1), lines(new Line[slotCount / 4]) {}
        Slot &At(size_t i) const { return lines[i / 4].slots[i % 4]; }
        const size_t mask; // slot count - 1; the count is a power of two
        const std::unique_ptr<Line[]> lines;
    };

    static constexpr uint32_t kUsed = 1;
    static constexpr uint32_t kKeyBits = 7; // kUsed and the area
    static constexpr int kSizeShift = 3;

    static uint32_t KeyTag(int32_t area) { return kUsed | uint32_t(area) << 1; }
    static CellCopy CopyOf(const Slot &slot, uint32_t tag);
    static size_t PreferredSlot(int32_t station, int32_t area, int32_t address);
    static constexpr size_t kNoSlot = ~size_t(0);
    // The slot that holds the key, found within one pass over `table`, with
    // its tag in `tag`; kNoSlot when the key is missing.
    static size_t SlotOf(const Table &table, int32_t station, int32_t area, int32_t address,
                         uint32_t &tag);

    // A table twice the size, with every cell moved in, made current.
    const Table *Grow();
    // Puts `cell` into the first free slot for its key; returns the slot.
    static size_t Put(const Table &table, const CellCopy &cell);

    // The table readers probe: the last of tables_, or null while there is none.
    alignas(64) std::atomic<const Table *> current_{nullptr};
    std::vector<std::unique_ptr<Table>> tables_; // every table ever used, outgrown ones too
    std::vector<size_t> order_;                  // slot of each cell, in creation order
    std::vector<int> cellOfSlot_;                // creation index of each slot's cell, or -1
};

template <typename Visit> void RegisterCellStore::ForEachCell(Visit &&visit) const {
    const Table *table = current_.load(std::memory_order_acquire);
    if (table == nullptr)
        return;
    for (size_t i = 0; i <= table->mask; ++i) {
        const Slot &slot = table->At(i);
        const uint32_t tag = slot.tag.load(std::memory_order_acquire);
        if (tag != 0)
            visit(CopyOf(slot, tag));
    }
}

} // namespace vantor::image

#endif
