#include "image/register_cells.h"

#include <algorithm>
#include <cstring>

namespace vantor::image {

namespace {

constexpr size_t kFirstSlotCount = 16;
constexpr int32_t kWordArea = 3;

// A finaliser that spreads neighbouring keys over the whole table.
uint64_t Mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    return x ^ (x >> 33);
}

uint32_t Pack(const char *data, int size) {
    uint32_t packed = 0;
    for (int i = 0; i < size; ++i)
        packed |= uint32_t(uint8_t(data[i])) << (8 * i);
    return packed;
}

QByteArray Unpack(CellBytes bytes) {
    QByteArray out(bytes.size, '\0');
    for (int i = 0; i < bytes.size; ++i)
        out[i] = char(bytes.At(i));
    return out;
}

RegisterDataCell ToRecord(const CellCopy &cell) {
    return {cell.station, cell.area, cell.address, Unpack(cell.bytes)};
}

} // namespace

RegisterCellStore::RegisterCellStore(const RegisterCellStore &other) {
    for (int i = 0; i < other.size(); ++i) {
        const RegisterDataCell cell = other.at(i);
        SetBytes(FindOrAddCell(cell.station, cell.area, cell.address), cell.bytes.constData(),
                 cell.bytes.size());
    }
}

// Four cells of neighbouring keys (four words, or four bytes of bits) share
// a cache line, so that a read of a block touches a quarter of the lines.
size_t RegisterCellStore::PreferredSlot(int32_t station, int32_t area, int32_t address) {
    const int32_t unit = area == kWordArea ? address : address >> 3;
    const uint64_t group = uint64_t(uint32_t(station)) << 32 | uint32_t(unit >> 2);
    return size_t(Mix(group + uint64_t(area) * 0x9e3779b97f4a7c15ULL) << 2) | size_t(unit & 3);
}

CellCopy RegisterCellStore::CopyOf(const Slot &slot, uint32_t tag) {
    return {slot.station.load(std::memory_order_relaxed),
            int32_t(tag >> 1 & 3),
            slot.address.load(std::memory_order_relaxed),
            {slot.bytes.load(std::memory_order_relaxed), int(tag >> kSizeShift)}};
}

size_t RegisterCellStore::SlotOf(const Table &table, int32_t station, int32_t area, int32_t address,
                                 uint32_t &tag) {
    // At most one pass, even over a table that a writer fills meanwhile.
    size_t i = PreferredSlot(station, area, address) & table.mask;
    for (size_t probes = 0; probes <= table.mask; ++probes, i = (i + 1) & table.mask) {
        const Slot &slot = table.At(i);
        tag = slot.tag.load(std::memory_order_acquire);
        if (tag == 0)
            return kNoSlot;
        if ((tag & kKeyBits) == KeyTag(area) &&
            slot.address.load(std::memory_order_relaxed) == address &&
            slot.station.load(std::memory_order_relaxed) == station)
            return i;
    }
    return kNoSlot;
}

bool RegisterCellStore::Load(int32_t station, int32_t area, int32_t address,
                             CellBytes &bytes) const {
    const Table *table = current_.load(std::memory_order_acquire);
    if (table == nullptr || area < 0 || area > kWordArea)
        return false;
    uint32_t tag = 0;
    const size_t i = SlotOf(*table, station, area, address, tag);
    if (i == kNoSlot)
        return false;
    bytes = CopyOf(table->At(i), tag).bytes;
    return true;
}

int64_t RegisterCellStore::SlotCount() const {
    const Table *table = current_.load(std::memory_order_acquire);
    return table == nullptr ? 0 : int64_t(table->mask) + 1;
}

int RegisterCellStore::FindOrAddCell(int32_t station, int32_t area, int32_t address) {
    const Table *table = current_.load(std::memory_order_relaxed);
    uint32_t tag = 0;
    if (table != nullptr) {
        const size_t i = SlotOf(*table, station, area, address, tag);
        if (i != kNoSlot)
            return cellOfSlot_[i];
    }
    // At most half of the slots are taken, so that a missing key ends its
    // probe within a line or two.
    if (table == nullptr || 2 * (order_.size() + 1) > table->mask + 1)
        table = Grow();
    order_.push_back(0); // the last step that may throw: nothing has changed yet
    const size_t at = Put(*table, {station, area, address, {0, kMaxCellBytes}});
    order_.back() = at;
    cellOfSlot_[at] = int(order_.size() - 1);
    return cellOfSlot_[at];
}

size_t RegisterCellStore::Put(const Table &table, const CellCopy &cell) {
    size_t i = PreferredSlot(cell.station, cell.area, cell.address) & table.mask;
    while (table.At(i).tag.load(std::memory_order_relaxed) != 0)
        i = (i + 1) & table.mask;
    Slot &slot = table.At(i);
    slot.station.store(cell.station, std::memory_order_relaxed);
    slot.address.store(cell.address, std::memory_order_relaxed);
    slot.bytes.store(cell.bytes.packed, std::memory_order_relaxed);
    // Last, and released: a reader that sees the slot taken sees its key and
    // bytes too.
    slot.tag.store(KeyTag(cell.area) | uint32_t(cell.bytes.size) << kSizeShift,
                   std::memory_order_release);
    return i;
}

const RegisterCellStore::Table *RegisterCellStore::Grow() {
    const Table *old = current_.load(std::memory_order_relaxed);
    const size_t slotCount = old == nullptr ? kFirstSlotCount : 2 * (old->mask + 1);
    auto table = std::make_unique<Table>(slotCount);
    std::vector<size_t> order(order_.size());
    std::vector<int> cellOfSlot(slotCount, -1);
    for (size_t cell = 0; cell < order_.size(); ++cell) {
        const Slot &slot = old->At(order_[cell]);
        order[cell] = Put(*table, CopyOf(slot, slot.tag.load(std::memory_order_relaxed)));
        cellOfSlot[order[cell]] = int(cell);
    }
    tables_.push_back(std::move(table)); // the last step that may throw
    order_.swap(order);
    cellOfSlot_.swap(cellOfSlot);
    // Readers that took the old table finish in it with the same contents;
    // a later store into the new one moves the count and so discards their copy.
    current_.store(tables_.back().get(), std::memory_order_release);
    return tables_.back().get();
}

CellBytes RegisterCellStore::BytesAt(int index) const {
    const Slot &slot = current_.load(std::memory_order_relaxed)->At(order_[size_t(index)]);
    return CopyOf(slot, slot.tag.load(std::memory_order_relaxed)).bytes;
}

void RegisterCellStore::SetBytes(int index, const char *data, int size) {
    size = std::clamp(size, 0, kMaxCellBytes);
    Slot &slot = current_.load(std::memory_order_relaxed)->At(order_[size_t(index)]);
    const uint32_t key = slot.tag.load(std::memory_order_relaxed) & kKeyBits;
    slot.bytes.store(Pack(data, size), std::memory_order_relaxed);
    slot.tag.store(key | uint32_t(size) << kSizeShift, std::memory_order_relaxed);
}

RegisterDataCell RegisterCellStore::at(int index) const {
    const Slot &slot = current_.load(std::memory_order_relaxed)->At(order_[size_t(index)]);
    return ToRecord(CopyOf(slot, slot.tag.load(std::memory_order_relaxed)));
}

std::optional<RegisterDataCell> RegisterCellStore::FindCell(int32_t station, int32_t area,
                                                            int32_t address) const {
    CellBytes bytes{};
    if (!Load(station, area, address, bytes))
        return std::nullopt;
    return ToRecord({station, area, address, bytes});
}

} // namespace vantor::image
