// Spreads the data of an accepted read reply over the local PLC memory copy.
// Only data bytes that the reply really holds are read, and only positions
// inside the store are written.
#include "image/reply_decoding.h"
#include "image/image_ranges.h"
#include "image/register_store.h"
#include "vars/address_conversion.h"

#include <QtCore/QMutexLocker>

#include <vector>

namespace vantor::image {

namespace {

// The data bytes of a block, of which the reply may hold fewer than were
// asked for.
struct ReplyData {
    const char *bytes;
    int64_t held;   // data bytes the reply holds
    int64_t length; // data bytes the request asked for

    bool Holds(int64_t dataIndex) const { return dataIndex >= 0 && dataIndex < held; }
    uint8_t At(int64_t dataIndex) const { return uint8_t(bytes[dataIndex]); }
    // Data words arrive high byte first.
    uint16_t WordAt(int64_t k) const { return uint16_t(At(2 * k) << 8 | At(2 * k + 1)); }
};

// Whole bytes land at byte address / 8 (rounded toward zero, unaligned
// addresses included); bytes the reply lacks keep their old value.
void DecodeBitBlock(const ReplyData &data, int64_t address, AtomicByte *bits) {
    const int64_t firstByte = address / 8;
    const OffsetRange inArea = Clip(firstByte, data.length, 0, RegisterImage::kBitAreaBytes);
    for (int64_t j = inArea.begin; j < inArea.end; ++j) {
        if (data.Holds(j))
            bits[firstByte + j].store(data.At(j), std::memory_order_relaxed);
    }
}

void DecodeWordBlock(const ReplyData &data, int64_t address, AtomicWord *words) {
    const OffsetRange inArea = Clip(address, data.length / 2, 0, kWordPositions);
    for (int64_t k = inArea.begin; k < inArea.end; ++k) {
        if (data.Holds(2 * k) && data.Holds(2 * k + 1))
            words[address + k].store(data.WordAt(k), std::memory_order_relaxed);
    }
}

// The cells of a block, found or made before anything is stored: a fresh cell
// reads as zeros just as a missing one does, so making cells needs no write
// section, and readers wait only while the block's bytes are stored.
std::vector<int> BlockCells(RegisterCellStore &cells, int32_t station, int32_t area,
                            int64_t firstAddress, int64_t step, int64_t count) {
    std::vector<int> block(size_t(std::max<int64_t>(count, 0)));
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = cells.FindOrAddCell(station, area, int32_t(firstAddress + step * int64_t(i)));
    return block;
}

// Cells of the block are created when missing and emptied where the reply
// falls short, so that those positions read as 0.
void DecodeCellBits(const ReplyData &data, int32_t station, int32_t area, int64_t address,
                    RegisterCellStore &cells, SequenceLock &sequence) {
    const int64_t keyedBytes = std::min(data.length, (kCellKeyEnd - 1 - address) / 8 + 1);
    const std::vector<int> block = BlockCells(cells, station, area, address, 8, keyedBytes);
    const SequenceLock::WriteSection section(sequence);
    for (int64_t j = 0; j < keyedBytes; ++j) {
        if (!data.Holds(j)) {
            cells.SetBytes(block[size_t(j)], nullptr, 0);
            continue;
        }
        const char byte = char(data.At(j));
        cells.SetBytes(block[size_t(j)], &byte, 1);
    }
}

void DecodeCellWords(const ReplyData &data, int32_t station, int64_t address,
                     RegisterCellStore &cells, SequenceLock &sequence) {
    const OffsetRange keyed = Clip(address, data.length / 2, kFirstCellKey, kCellKeyEnd);
    const std::vector<int> block = BlockCells(cells, station, kWordAreaCode, address + keyed.begin,
                                              1, keyed.end - keyed.begin);
    const SequenceLock::WriteSection section(sequence);
    for (int64_t k = keyed.begin; k < keyed.end; ++k) {
        const int index = block[size_t(k - keyed.begin)];
        if (!data.Holds(2 * k) || !data.Holds(2 * k + 1)) {
            cells.SetBytes(index, nullptr, 0);
            continue;
        }
        const char lowFirst[2] = {char(data.At(2 * k + 1)), char(data.At(2 * k))};
        cells.SetBytes(index, lowFirst, 2);
    }
}

} // namespace

void DecodeInto(const ReadBlock &block, RegisterImage &image) {
    const ReplyData data{block.data, block.held, block.length};
    if (block.area == kWordAreaCode)
        DecodeWordBlock(data, block.address, image.wordArea);
    else if (AtomicByte *bits = image.BitArea(block.area))
        DecodeBitBlock(data, block.address, bits);
}

void DecodeInto(const ReadBlock &block, RegisterCellStore &cells, SequenceLock &sequence) {
    const ReplyData data{block.data, block.held, block.length};
    if (block.area == kWordAreaCode)
        DecodeCellWords(data, block.station, block.address, cells, sequence);
    else if (vars::IsBitArea(block.area))
        DecodeCellBits(data, block.station, block.area, block.address, cells, sequence);
}

void RegisterStore::DecodeReply(bool multiStation, const ReadBlock &block) {
    const QMutexLocker lock(&imageLock);
    // Readers see the whole block stored or none of it.
    if (multiStation) {
        DecodeInto(block, registerDataList, imageSequence);
        return;
    }
    const SequenceLock::WriteSection section(imageSequence);
    DecodeInto(block, image);
}

} // namespace vantor::image
