// The host's reads and writes of the local PLC memory copy, in both stores.
#include "image/image_ranges.h"
#include "image/register_store.h"
#include "vars/address_conversion.h"

#include <QtCore/QMutexLocker>

#include <cstring>
#include <new>

namespace vantor::image {

using vars::ConvertPlcAddress;
using vars::IsBitArea;

namespace {

bool IsServedArea(int32_t area) { return area >= 0 && area <= kWordAreaCode; }

// Host encoding of a bit: only the byte value 1 sets it; 0, 2, 0xFF... clear it.
bool IsSetBitValue(char byte) { return uint8_t(byte) == 1; }

uint8_t WithBit(uint8_t byte, int64_t position, bool set) {
    const auto mask = uint8_t(1u << (position & 7));
    return set ? uint8_t(byte | mask) : uint8_t(byte & ~mask);
}

char ReadBit(uint8_t byte, int64_t position) { return char((byte >> (position & 7)) & 1); }

uint8_t ByteAt(const QByteArray &bytes, int64_t index) { return uint8_t(bytes.at(int(index))); }

// --- single-station store: positions outside the arrays are skipped ---

// Only the writer, under imageLock, stores into the arrays, so a bit is set
// by a load and a store rather than an atomic read-modify-write.
void StoreBits(AtomicByte *bits, int64_t first, int64_t count, const QByteArray &values) {
    const int64_t valued = std::min<int64_t>(count, values.size());
    const OffsetRange inArea = Clip(first, valued, 0, kBitPositions);
    for (int64_t i = inArea.begin; i < inArea.end; ++i) {
        const int64_t n = first + i;
        AtomicByte &byte = bits[n / 8];
        byte.store(
            WithBit(byte.load(std::memory_order_relaxed), n, IsSetBitValue(values.at(int(i)))),
            std::memory_order_relaxed);
    }
}

void LoadBits(const AtomicByte *bits, int64_t first, int64_t count, char *out) {
    const OffsetRange inArea = Clip(first, count, 0, kBitPositions);
    for (int64_t i = inArea.begin; i < inArea.end; ++i) {
        const int64_t n = first + i;
        out[i] = ReadBit(bits[n / 8].load(std::memory_order_relaxed), n);
    }
}

void StoreWords(AtomicWord *words, int64_t first, int64_t count, const QByteArray &values) {
    const int64_t valued = std::min<int64_t>(count, values.size() / 2); // odd last byte ignored
    const OffsetRange inArea = Clip(first, valued, 0, kWordPositions);
    for (int64_t k = inArea.begin; k < inArea.end; ++k)
        words[first + k].store(uint16_t(ByteAt(values, 2 * k) | ByteAt(values, 2 * k + 1) << 8),
                               std::memory_order_relaxed);
}

void LoadWords(const AtomicWord *words, int64_t first, int64_t count, char *out) {
    const OffsetRange inArea = Clip(first, count, 0, kWordPositions);
    for (int64_t k = inArea.begin; k < inArea.end; ++k) {
        const uint16_t word = words[first + k].load(std::memory_order_relaxed);
        out[2 * k] = char(word & 0xFF);
        out[2 * k + 1] = char(word >> 8);
    }
}

// --- multi-station store: one cell per byte of bits or per word ---

int32_t CellKeyOfBit(int64_t n) { return int32_t(n & ~int64_t(7)); }

// Bits without a value byte get no cell: a missing cell reads as 0 just as a
// fresh one does, and a long count with a short value would otherwise fill the
// store with cells while the lock is held.
void StoreCellBits(RegisterCellStore &cells, const PlcVar &var) {
    const int64_t valued = std::min<int64_t>(var.count, var.value.size());
    const OffsetRange keyed = Clip(var.address, valued, kFirstCellKey, kCellKeyEnd);
    for (int64_t i = keyed.begin; i < keyed.end; ++i) {
        const int64_t n = int64_t(var.address) + i;
        // The cell exists afterwards even when this bit is not stored.
        const int index = cells.FindOrAddCell(var.station, var.area, CellKeyOfBit(n));
        const CellBytes bytes = cells.BytesAt(index);
        if (bytes.size == 0)
            continue;
        const auto byte = char(WithBit(bytes.At(0), n, IsSetBitValue(var.value.at(int(i)))));
        cells.SetBytes(index, &byte, 1);
    }
}

void StoreCellWords(RegisterCellStore &cells, const PlcVar &var) {
    const int64_t valued = std::min<int64_t>(var.count, var.value.size() / 2);
    const OffsetRange keyed = Clip(var.address, valued, kFirstCellKey, kCellKeyEnd);
    for (int64_t k = keyed.begin; k < keyed.end; ++k) {
        const int index = cells.FindOrAddCell(var.station, kWordAreaCode, int32_t(var.address + k));
        cells.SetBytes(index, var.value.constData() + 2 * k, 2);
    }
}

// Writes the bits that the byte cell at `address` holds into `out`, within `keyed`.
void SpreadCellBits(CellBytes bytes, int64_t address, int64_t first, OffsetRange keyed, char *out) {
    if (bytes.size == 0)
        return; // an emptied cell reads as 0
    const OffsetRange inCell = Intersect(keyed, Clip(first, keyed.end, address, address + 8));
    for (int64_t i = inCell.begin; i < inCell.end; ++i)
        out[i] = ReadBit(bytes.At(0), first + i);
}

void SpreadCellWord(CellBytes bytes, int64_t address, int64_t first, char *out) {
    if (bytes.size < 2)
        return; // reads as 0
    const int64_t k = address - first;
    out[2 * k] = char(bytes.At(0));
    out[2 * k + 1] = char(bytes.At(1));
}

bool IsInRange(int64_t position, int64_t first, OffsetRange range) {
    return position >= first + range.begin && position < first + range.end;
}

// Missing cells read as 0 and are not created, so a read never grows the
// store. When the read spans more keys than the index has slots, one pass
// over the slots is cheaper than a lookup per key. Both ways read only the
// cells of the wanted key range, whatever a store in progress left torn.
void LoadCellBits(const RegisterCellStore &cells, int32_t station, int32_t area, int64_t first,
                  int64_t count, char *out) {
    const OffsetRange keyed = Clip(first, count, kFirstCellKey, kCellKeyEnd);
    if (keyed.begin >= keyed.end)
        return;
    const int64_t firstKey = CellKeyOfBit(first + keyed.begin);
    const int64_t keys = (CellKeyOfBit(first + keyed.end - 1) - firstKey) / 8 + 1;
    if (keys > cells.SlotCount()) {
        cells.ForEachCell([&](const CellCopy &cell) {
            const bool isByteCell = cell.address % 8 == 0;
            if (cell.station == station && cell.area == area && isByteCell)
                SpreadCellBits(cell.bytes, cell.address, first, keyed, out);
        });
        return;
    }
    for (int64_t key = firstKey; key < first + keyed.end; key += 8) {
        CellBytes bytes{};
        if (cells.Load(station, area, int32_t(key), bytes))
            SpreadCellBits(bytes, key, first, keyed, out);
    }
}

void LoadCellWords(const RegisterCellStore &cells, int32_t station, int64_t first, int64_t count,
                   char *out) {
    const OffsetRange keyed = Clip(first, count, kFirstCellKey, kCellKeyEnd);
    if (keyed.end - keyed.begin > cells.SlotCount()) {
        cells.ForEachCell([&](const CellCopy &cell) {
            if (cell.station == station && cell.area == kWordAreaCode &&
                IsInRange(cell.address, first, keyed))
                SpreadCellWord(cell.bytes, cell.address, first, out);
        });
        return;
    }
    for (int64_t k = keyed.begin; k < keyed.end; ++k) {
        CellBytes bytes{};
        if (cells.Load(station, kWordAreaCode, int32_t(first + k), bytes))
            SpreadCellWord(bytes, first + k, first, out);
    }
}

// Grows the host's array to `size` bytes at least. Allocates before any lock
// is taken. False when the array cannot be that large.
bool PrepareOutput(QByteArray &out, int64_t size) {
    // The largest array Qt can hold: its header and terminating zero share the
    // int-sized allocation limit.
    constexpr int64_t kLargestArray =
        int64_t(std::numeric_limits<int>::max()) - int64_t(sizeof(QArrayData)) - 1;
    if (size > kLargestArray)
        return false;
    try {
        if (out.size() < size)
            out.resize(int(size));
        out.detach();
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

} // namespace

int RegisterStore::GetRegisterData(bool multiStation, int area, const QString &addressText,
                                   int station, QByteArray &out, int count) {
    const int32_t address = ConvertPlcAddress(area, addressText);
    if (address < 0)
        return 0;
    if (count < 1 || !IsServedArea(area))
        return 1; // nothing to read; `out` stays as it is
    const int64_t outBytes = area == kWordAreaCode ? 2 * int64_t(count) : count;
    if (!PrepareOutput(out, outBytes))
        return 0;
    char *target = out.data();

    // Every position the store cannot serve reads as 0. Every run of the copy
    // writes the whole output: the arrays' loaders write every position inside
    // the areas, and a run over the cells starts from zeros, so that nothing of
    // a discarded run stays behind.
    if (!multiStation) {
        std::memset(target, 0, size_t(outBytes));
        imageSequence.Read(imageLock, [&] {
            if (area == kWordAreaCode)
                LoadWords(image.wordArea, address, count, target);
            else
                LoadBits(image.BitArea(area), address, count, target);
        });
    } else {
        imageSequence.Read(imageLock, [&] {
            std::memset(target, 0, size_t(outBytes));
            if (area == kWordAreaCode)
                LoadCellWords(registerDataList, station, address, count, target);
            else
                LoadCellBits(registerDataList, station, area, address, count, target);
        });
    }
    return 1;
}

void RegisterStore::ApplyWrite(bool multiStation, const PlcVar &var) {
    const QMutexLocker lock(&imageLock);
    const SequenceLock::WriteSection section(imageSequence);
    if (!multiStation) {
        if (var.area == kWordAreaCode)
            StoreWords(image.wordArea, var.address, var.count, var.value);
        else if (AtomicByte *bits = image.BitArea(var.area))
            StoreBits(bits, var.address, var.count, var.value);
    } else if (var.area == kWordAreaCode) {
        StoreCellWords(registerDataList, var);
    } else if (IsBitArea(var.area)) {
        StoreCellBits(registerDataList, var);
    }
}

int RegisterStore::CellCount() const {
    const QMutexLocker lock(&imageLock);
    return registerDataList.size();
}

std::optional<QByteArray> RegisterStore::CellContent(int32_t station, int32_t area,
                                                     int32_t address) const {
    const QMutexLocker lock(&imageLock);
    const std::optional<RegisterDataCell> cell = registerDataList.FindCell(station, area, address);
    return cell ? std::optional<QByteArray>(cell->bytes) : std::nullopt;
}

} // namespace vantor::image
