// Compiles the host's variables into the cyclic list: few block reads, each a
// run of neighbouring units of one area and station that fits one request.
#include "vars/address_conversion.h"
#include "vars/registration_rules.h"
#include "vars/request_lists.h"

#include <vantorcore9/vantorcore9.h>

#include <QtCore/QHash>
#include <QtCore/QMutexLocker>

#include <algorithm>
#include <vector>

namespace vantor::vars {

namespace {

// A run of units waiting to be merged. Only blocks become PlcVar records, so
// sorting and merging move these small values; `source` is the variable whose
// name and address text a block takes when the run opens it.
struct Run {
    int32_t address;
    int32_t count;
    int source;
};
using Runs = std::vector<Run>;

// Equal addresses keep their order: it decides which variable heads a block.
void SortByAddress(Runs &runs) {
    std::stable_sort(runs.begin(), runs.end(),
                     [](const Run &a, const Run &b) { return a.address < b.address; });
}

// Cuts `units` from `start` into pieces of at most `perPiece` units, piece k
// starting at start + k × stride.
void CutInto(Runs &runs, int64_t start, int64_t units, int64_t perPiece, int64_t stride,
             int source) {
    for (int64_t k = 0; k * perPiece < units; ++k)
        runs.push_back({int32_t(start + k * stride),
                        int32_t(std::min(perPiece, units - k * perPiece)), source});
}

// Sorted runs of one unit each into blocks of at most `limit` units; the gaps
// between runs are read along, only the span limits a block.
Runs MergeUnits(const Runs &sorted, int64_t limit) {
    Runs blocks;
    int64_t start = 0;
    int64_t length = 0;
    for (const Run &run : sorted) {
        const int64_t end = int64_t(run.address) + run.count;
        if (!blocks.empty()) {
            if (run.address < start + length && end <= start + length)
                continue;
            const int64_t span = end - start;
            if (span <= limit) {
                length = span;
                blocks.back().count = int32_t(span);
                continue;
            }
        }
        blocks.push_back(run);
        start = run.address;
        length = run.count;
    }
    return blocks;
}

// Sorted bit runs into byte blocks that start on a byte and span at most
// `limitBits` bits. A grown or later block takes one byte more than its bits
// need, also when they end on a byte boundary, so a block may hold limit / 8 + 1
// bytes; the PLC side expects exactly these lengths.
Runs MergeBits(const Runs &sorted, int64_t limitBits) {
    Runs blocks;
    int64_t start = 0;
    int64_t bytes = 0;
    for (const Run &run : sorted) {
        const int64_t offset = run.address % 8;
        const int64_t end = int64_t(run.address) + run.count;
        if (blocks.empty()) {
            start = run.address - offset;
            bytes = (offset + run.count + 7) / 8;
        } else {
            const int64_t blockEnd = start + 8 * bytes;
            if (run.address < blockEnd && end <= blockEnd)
                continue;
            const int64_t span = end - start;
            if (span <= limitBits) {
                bytes = span / 8 + 1;
                blocks.back().count = int32_t(bytes);
                continue;
            }
            start = run.address - offset;
            bytes = (offset + run.count) / 8 + 1;
        }
        blocks.push_back({int32_t(start), int32_t(bytes), run.source});
    }
    return blocks;
}

// Merges the parts of sorted runs on either side of `pduEnd` apart, so that no
// block takes in units of both. `unitsPerCount` is what a block's count
// counts, in address units.
template <typename Merge>
Runs MergeApartAtPduEnd(const Runs &sorted, PduEnd pduEnd, int64_t unitsPerCount, Merge merge) {
    Runs below;
    Runs above;
    for (const Run &run : sorted) {
        const int64_t end = int64_t(run.address) + run.count;
        if (run.address < pduEnd.before)
            below.push_back(
                {run.address, int32_t(std::min(end, pduEnd.before) - run.address), run.source});
        if (end > pduEnd.after) {
            const int64_t start = std::max<int64_t>(run.address, pduEnd.after);
            above.push_back({int32_t(start), int32_t(end - start), run.source});
        }
    }
    Runs blocks = merge(below);
    // The byte a bit block takes beyond its bits must not reach the end.
    for (Run &block : blocks)
        block.count = int32_t(
            std::min<int64_t>(block.count, (pduEnd.before - block.address) / unitsPerCount));
    const Runs rest = merge(above);
    blocks.insert(blocks.end(), rest.begin(), rest.end());
    return blocks;
}

// Byte chunks of a bit area (address in bits, count in bytes) merged as byte
// ranges, so no block exceeds `limitBytes`.
Runs MergeByteChunks(Runs sorted, int64_t limitBytes, PduEnd pduEndBits) {
    for (Run &run : sorted)
        run.address /= 8;
    const PduEnd pduEnd{pduEndBits.before / 8, pduEndBits.after / 8};
    Runs blocks = MergeApartAtPduEnd(
        sorted, pduEnd, 1, [limitBytes](const Runs &runs) { return MergeUnits(runs, limitBytes); });
    for (Run &block : blocks)
        block.address *= 8;
    return blocks;
}

// What every compiled block shares.
PlcVar BlockTemplate(const ComInfo &info) {
    PlcVar block{};
    block.requestKind = 0;
    block.hostId = -1;
    block.direction = 0;
    block.variantFlag = info.protocolVariant;
    block.variantCode = info.variantCode;
    return block;
}

// Turns merged runs into blocks at the end of the cyclic list.
class BlockWriter {
  public:
    BlockWriter(QList<PlcVar> &target, const QList<VarDesc> &source, const ComInfo &info)
        : cyclicList(target), vars(source), block(BlockTemplate(info)) {}

    void Append(const Runs &blocks, int32_t area, int32_t station) {
        block.area = area;
        block.station = station;
        for (const Run &run : blocks) {
            const VarDesc &opener = vars.at(run.source);
            block.name = opener.name;
            block.addressText = opener.addressText;
            block.address = run.address;
            block.count = run.count;
            AppendCyclicBlock(cyclicList, block);
        }
    }

  private:
    QList<PlcVar> &cyclicList;
    const QList<VarDesc> &vars;
    PlcVar block;
};

constexpr int kSingleStationAreas = 4;

// Single-station mode: areas 0 and 1 are cut at 8M bits, area 2 at M bits (the
// bit merge joins its pieces again up to 8M), area 3 at M words.
int64_t SplitLimit(int32_t area, int64_t m) { return area == 2 || area == 3 ? m : 8 * m; }

void CompileSingleStation(const QList<VarDesc> &vars, const ComInfo &info, BlockWriter &writer) {
    const int64_t m = info.maxUnitsPerRequest;
    if (!IsSendableStation(info.defaultStation))
        return;
    Runs byArea[kSingleStationAreas];
    for (int i = 0; i < vars.size(); ++i) {
        const VarDesc &var = vars.at(i);
        const int32_t address = ConvertPlcAddress(var.area, var.addressText);
        // A count below 1 would make a block of no units.
        if (var.area >= kSingleStationAreas || var.count < 1 ||
            !RangeFitsArea(var.area, address, var.count))
            continue;
        const int64_t limit = SplitLimit(var.area, m);
        CutInto(byArea[var.area], address, var.count, limit, limit, i);
    }
    for (int32_t area = 0; area < kSingleStationAreas; ++area) {
        Runs &runs = byArea[area];
        SortByAddress(runs);
        const PduEnd pduEnd = ReadPduEnd(area, info);
        writer.Append(IsBitArea(area)
                          ? MergeApartAtPduEnd(runs, pduEnd, 8,
                                               [m](const Runs &r) { return MergeBits(r, 8 * m); })
                          : MergeApartAtPduEnd(runs, pduEnd, 1,
                                               [m](const Runs &r) { return MergeUnits(r, m); }),
                      area, info.defaultStation);
    }
}

struct StationGroup {
    int32_t area;
    int32_t station;
    Runs chunks;
};

// Multi-station mode: every variable becomes chunks of at most M units (bytes
// for the bit areas), grouped by area and station in order of first appearance.
std::vector<StationGroup> GroupChunks(const QList<VarDesc> &vars, int64_t m) {
    std::vector<StationGroup> groups;
    QHash<int, int> groupIndex; // area × 256 + station -> index into groups
    for (int i = 0; i < vars.size(); ++i) {
        const VarDesc &var = vars.at(i);
        const int32_t address = ConvertPlcAddress(var.area, var.addressText);
        if (!RangeFitsArea(var.area, address, var.count))
            continue;
        const bool bits = IsBitArea(var.area);
        const int64_t start = bits ? address - address % 8 : address;
        const int64_t units = bits ? (address % 8 + int64_t(var.count)) / 8 + 1 : var.count;
        if (units == 0)
            continue;
        const int key = var.area * 256 + var.station;
        int index = groupIndex.value(key, -1);
        if (index < 0) {
            index = int(groups.size());
            groupIndex.insert(key, index);
            groups.push_back({var.area, var.station, {}});
        }
        CutInto(groups[index].chunks, start, units, m, bits ? 8 * m : m, i);
    }
    return groups;
}

void CompileMultiStation(const QList<VarDesc> &vars, const ComInfo &info, BlockWriter &writer) {
    const int64_t m = info.maxUnitsPerRequest;
    for (StationGroup &group : GroupChunks(vars, m)) {
        // Newest chunk first among equal addresses: the later variable heads
        // the block.
        std::reverse(group.chunks.begin(), group.chunks.end());
        SortByAddress(group.chunks);
        const PduEnd pduEnd = ReadPduEnd(group.area, info);
        writer.Append(IsBitArea(group.area)
                          ? MergeByteChunks(std::move(group.chunks), m, pduEnd)
                          : MergeApartAtPduEnd(group.chunks, pduEnd, 1,
                                               [m](const Runs &r) { return MergeUnits(r, m); }),
                      group.area, group.station);
    }
}

} // namespace

int RequestLists::CompileReadList(ComInfo *comInfo, const QList<VarDesc> &vars) {
    QMutexLocker lock(&queueLock);
    if (!comInfo)
        return cyclicList.size();
    cyclicList.clear();
    if (vars.isEmpty())
        return 0;
    cycleReplyCount = 0;
    comInfo->cycleFinished = 0;
    // M is a divisor and the block limit; below 1 no block can be made.
    if (comInfo->maxUnitsPerRequest < 1)
        return 0;

    BlockWriter writer(cyclicList, vars, *comInfo);
    if (comInfo->multiStation == 0) {
        CompileSingleStation(vars, *comInfo, writer);
        return 0;
    }
    CompileMultiStation(vars, *comInfo, writer);
    return cyclicList.size();
}

} // namespace vantor::vars
