#include "engine/table_rewrite.h"

#include "modbus_rtu.h"

#include <algorithm>

namespace vantor::poll {
namespace {

constexpr long long kModbusAddresses = 65536;
// Table blocks are kept below the end of every area's local copy.
constexpr long long kLocalUnits = 65536;
constexpr uint8_t kExceptionFlag = 0x80;

// What a place's requests are on the wire: the function code of a read, of a
// write of one unit and of several (0 where there is none), and the Modbus
// number of unit 0 of reads and of writes.
struct WirePlace {
    uint8_t read;
    uint16_t readAt;
    uint8_t writeOne;
    uint8_t writeSeveral;
    uint16_t writeAt;
};

namespace map = rtu::address_map;

// The table of places. The driver's areas 0 to 3, as its fixed map lays
// them on the Modbus tables (a number is the offset plus the unit, cut to
// 16 bits)...
const WirePlace kAreaPlaces[] = {
    {0x02, map::kArea0Inputs, 0, 0, 0},
    {0x01, map::kArea1Coils, 0x05, 0x05, map::kArea1Coils},
    {0x02, map::kArea2Inputs, 0x05, 0x05, map::kArea2Coils},
    {0x04, map::kWordInputs, 0x06, 0x10, map::kWordHolding},
};

// ...and each table by its own numbers. A table variable's request is the
// driver's request of the area that keeps it, with the function of the same
// role (read, write of one, write of several) at the table's number.
struct TablePlace {
    ModbusTable table;
    WirePlace wire;
};
const TablePlace kTablePlaces[] = {
    {ModbusTable::HoldingRegisters, {0x03, 0, 0x06, 0x10, 0}},
    {ModbusTable::InputRegisters, {0x04, 0, 0, 0, 0}},
    {ModbusTable::Coils, {0x01, 0, 0x05, 0x05, 0}},
    {ModbusTable::DiscreteInputs, {0x02, 0, 0, 0, 0}},
};

const WirePlace &PlaceOfTable(ModbusTable table) {
    const auto *place = std::find_if(std::begin(kTablePlaces), std::end(kTablePlaces),
                                     [table](const TablePlace &p) { return p.table == table; });
    return place != std::end(kTablePlaces) ? place->wire : kTablePlaces[0].wire;
}

const WirePlace &PlaceOf(const Variable &var) {
    return var.IsTableVariable() ? PlaceOfTable(var.table) : kAreaPlaces[var.area];
}

// The wire's function for the driver's `function`: the one of the same role.
uint8_t Counterpart(uint8_t function, const WirePlace &driver, const WirePlace &wire) {
    if (function == driver.read)
        return wire.read;
    if (driver.writeOne != 0 && function == driver.writeOne)
        return wire.writeOne;
    if (driver.writeSeveral != 0 && function == driver.writeSeveral)
        return wire.writeSeveral;
    return 0;
}

uint16_t Field16(const QByteArray &frame, int at) {
    return uint16_t(uint8_t(frame[at]) << 8 | uint8_t(frame[at + 1]));
}

void PutField16(QByteArray &frame, int at, long long value) {
    frame[at] = char((value >> 8) & 0xFF);
    frame[at + 1] = char(value & 0xFF);
}

template <typename T> T Swapped(T value, T one, T other) {
    return value == one ? other : value == other ? one : value;
}

QString Range(uint8_t function, long long at, int units) {
    const long long first = at % kModbusAddresses;
    const long long last = (at + units - 1) % kModbusAddresses;
    const QString code = QStringLiteral("%1").arg(function, 2, 10, QLatin1Char('0'));
    return first == last ? QStringLiteral("%1:%2").arg(code).arg(first)
                         : QStringLiteral("%1:%2-%3").arg(code).arg(first).arg(last);
}

int FirstNumber(const Variable &var) {
    return var.IsTableVariable() ? var.tableNumber : var.FirstUnit();
}

// ---- the places of table blocks in the driver's local copy ----

struct Interval {
    long long begin;
    long long end;
};

// Of units from 0 on.
long long Floor8(long long unit) { return unit / 8 * 8; }
long long Ceil8(long long unit) { return (unit + 7) / 8 * 8; }
long long LocalSize(const TableBlock &block) {
    return block.area == 3 ? block.units : Ceil8(block.units);
}

// The units of an area where a block may lie: no request of it may run
// across the place where the driver's Modbus numbers wrap from 65535 to 0,
// since the driver would cut or refuse it there; bit blocks take whole
// bytes, and writes of bits are one bit each.
std::vector<Interval> Segments(int area) {
    const WirePlace &place = kAreaPlaces[area];
    const bool bits = area != 3;
    std::vector<long long> wraps{kModbusAddresses - place.readAt};
    if (!bits)
        wraps.push_back(kModbusAddresses - place.writeAt);
    std::sort(wraps.begin(), wraps.end());
    std::vector<Interval> segments;
    long long from = 0;
    for (long long wrap : wraps) {
        segments.push_back({from, bits ? Floor8(wrap) : wrap});
        from = bits ? Ceil8(wrap) : wrap;
    }
    segments.push_back({from, kLocalUnits});
    return segments;
}

// Where reads of the area/address variables may reach. A block the driver
// compiles starts at one of their units and spans at most `maxUnits` (a bit
// block a byte more), and their one-shot reads and split-out blocks stay
// within such a span, so a table block that keeps that far from each of them
// on either side is never read, nor overwritten, by their requests.
std::vector<Interval> Reserved(const QList<Variable> &vars, int area, int maxUnits) {
    const bool bits = area != 3;
    const long long margin = bits ? 8LL * (maxUnits + 2) : maxUnits + 1LL;
    std::vector<Interval> reserved;
    for (const Variable &var : vars) {
        if (var.IsTableVariable() || var.area != area)
            continue;
        const long long first = var.FirstUnit();
        const long long end = first + var.Units();
        reserved.push_back(bits ? Interval{Floor8(first) - margin, Ceil8(end) + margin}
                                : Interval{first - margin, end + margin});
    }
    std::sort(reserved.begin(), reserved.end(),
              [](const Interval &a, const Interval &b) { return a.begin < b.begin; });
    return reserved;
}

// The segments without the reserved units; `reserved` is sorted by begin.
std::vector<Interval> FreeUnits(const std::vector<Interval> &segments,
                                const std::vector<Interval> &reserved) {
    std::vector<Interval> free;
    for (const Interval &segment : segments) {
        long long from = segment.begin;
        for (const Interval &taken : reserved) {
            if (taken.begin >= segment.end)
                break;
            if (taken.begin > from)
                free.push_back({from, taken.begin});
            from = std::max(from, taken.end);
        }
        if (from < segment.end)
            free.push_back({from, segment.end});
    }
    return free;
}

// The first free place of `size` units (on a byte for bits), taken out of
// `free`; -1 when there is none.
long long Take(std::vector<Interval> &free, long long size, bool bits) {
    for (auto it = free.begin(); it != free.end(); ++it) {
        const long long at = bits ? Ceil8(it->begin) : it->begin;
        if (at + size > it->end)
            continue;
        const Interval after{at + size, it->end};
        it->end = at;
        free.insert(std::next(it), after);
        return at;
    }
    return -1;
}

QString LocalText(int area, long long unit) {
    return area == 3 ? QString::number(2 * unit)
                     : QStringLiteral("%1.%2").arg(unit / 8).arg(unit % 8);
}

} // namespace

// ---- the layout ----

TableLayout::TableLayout(const QList<Variable> &vars, int maxUnits) {
    for (const Variable &var : vars)
        places_.push_back(var.IsTableVariable() ? LocalPlace{}
                                                : LocalPlace{var.FirstUnit(), var.addressText});
    MakeBlocks(vars, maxUnits);
    PlaceBlocks(vars, maxUnits);
}

// The variables of each station and table in order of their numbers, merged
// into blocks as the driver merges its own: the gaps between them are read
// along, only the span of `maxUnits` (words, or bytes of bits) limits a
// block, and a variable longer than that is a block of its own. Set-up
// writes' targets are never read, so they keep to blocks of their own: a
// read block stretched over one could reach a register that takes writes
// only.
void TableLayout::MakeBlocks(const QList<Variable> &vars, int maxUnits) {
    std::map<std::tuple<int, ModbusTable, bool>, std::vector<int>> byTable;
    for (int i = 0; i < vars.size(); ++i)
        if (vars[i].IsTableVariable())
            byTable[{vars[i].station, vars[i].table, vars[i].writeOnly}].push_back(i);
    for (auto &entry : byTable) {
        std::vector<int> &members = entry.second;
        std::stable_sort(members.begin(), members.end(), [&vars](int a, int b) {
            return vars[a].tableNumber < vars[b].tableNumber;
        });
        const bool bits = vars[members.front()].IsBitArea();
        const long long limit = bits ? 8LL * maxUnits : maxUnits;
        int open = -1; // the block the next variable may join
        for (int index : members) {
            const Variable &var = vars[index];
            const long long end = var.tableNumber + var.Units();
            if (open >= 0 && end - blocks_[std::size_t(open)].first <= limit) {
                TableBlock &block = blocks_[std::size_t(open)];
                block.units = int(std::max<long long>(block.units, end - block.first));
                block.vars.push_back(index);
                continue;
            }
            blocks_.push_back(
                {var.station, var.table, var.area, var.tableNumber, var.Units(), -1, {index}});
            open = int(blocks_.size()) - 1;
        }
    }
}

void TableLayout::PlaceBlocks(const QList<Variable> &vars, int maxUnits) {
    std::map<int, std::vector<Interval>> freeOf; // by area
    for (int b = 0; b < int(blocks_.size()); ++b) {
        TableBlock &block = blocks_[std::size_t(b)];
        const bool bits = block.area != 3;
        if (!freeOf.count(block.area))
            freeOf[block.area] =
                FreeUnits(Segments(block.area), Reserved(vars, block.area, maxUnits));
        const long long at = Take(freeOf[block.area], LocalSize(block), bits);
        if (at < 0) {
            const Variable &head = vars[block.vars.front()];
            const long long size = LocalSize(block);
            error_ = QStringLiteral("variable \"%1\": its table block of %2 %3 finds no room in "
                                    "the driver's local copy of area %4, between the places where "
                                    "the driver's Modbus numbers wrap and out of reach of the "
                                    "area/address variables' reads")
                         .arg(head.name)
                         .arg(size)
                         .arg(QLatin1String(bits        ? "bits"
                                            : size == 1 ? "word"
                                                        : "words"))
                         .arg(block.area);
            return;
        }
        block.localFirst = int(at);
        byPlace_[{block.station, block.area, block.localFirst}] = b;
        for (int index : block.vars) {
            const long long unit = at + (vars[index].tableNumber - block.first);
            places_[std::size_t(index)] = {int(unit), LocalText(block.area, unit)};
        }
    }
}

const TableBlock *TableLayout::BlockAt(int station, int area, int unit) const {
    auto it = byPlace_.upper_bound({station, area, unit});
    if (it == byPlace_.begin())
        return nullptr;
    --it;
    const TableBlock &block = blocks_[std::size_t(it->second)];
    const bool inside = block.station == station && block.area == area &&
                        unit < block.localFirst + LocalSize(block);
    return inside ? &block : nullptr;
}

WireRequest TableLayout::ToWire(const PlcVar &sent, const QByteArray &frame) const {
    const TableBlock *block = BlockAt(sent.station, sent.area, sent.address);
    constexpr int kShortestFrame = 8; // station, function, two fields, CRC
    if (!block || frame.size() < kShortestFrame)
        return {frame, {}};
    const WirePlace &driver = kAreaPlaces[block->area];
    const WirePlace &wire = PlaceOfTable(block->table);
    const auto function = uint8_t(frame[1]);
    const uint8_t wireFunction = Counterpart(function, driver, wire);
    if (wireFunction == 0)
        return {frame, {}};
    const long long number = block->first + (sent.address - block->localFirst);
    QByteArray out = frame.left(frame.size() - 2);
    out[1] = char(wireFunction);
    PutField16(out, 2, number);
    // A bit read asks for whole bytes of bits; on the wire it asks only for
    // the bits up to the block's end, which come in as many bytes.
    if (function == driver.read && block->area != 3)
        PutField16(out, 4,
                   std::min<long long>(8LL * sent.count, block->first + block->units - number));
    rtu::AppendCrc(out);
    const bool write = function != driver.read;
    return {out, ReplyRewrite(function, wireFunction, write, Field16(frame, 2), uint16_t(number))};
}

// ---- replies ----

ReplyRewrite::ReplyRewrite(uint8_t driverFunction, uint8_t wireFunction, bool echo,
                           uint16_t driverAddress, uint16_t wireAddress)
    : active_(true), driverFunction_(driverFunction), wireFunction_(wireFunction), echo_(echo),
      driverAddress_(driverAddress), wireAddress_(wireAddress) {}

QByteArray ReplyRewrite::ToDriver(const QByteArray &reply) const {
    constexpr int kShortestReply = 4; // station, function, a byte, half a CRC: no frame
    if (!active_ || reply.size() <= kShortestReply ||
        !rtu::CrcHolds(reply.constData(), std::size_t(reply.size())))
        return reply;
    QByteArray out = reply.left(reply.size() - 2);
    const auto function = uint8_t(out[1]);
    const auto exception = uint8_t(function & kExceptionFlag);
    out[1] = char(exception |
                  Swapped<uint8_t>(function & ~kExceptionFlag, wireFunction_, driverFunction_));
    if (echo_ && !exception && out.size() >= 4)
        PutField16(out, 2, Swapped(Field16(out, 2), wireAddress_, driverAddress_));
    rtu::AppendCrc(out);
    return out;
}

// ---- what the output shows ----

QString WireReadText(const Variable &var) {
    const WirePlace &place = PlaceOf(var);
    return Range(place.read, place.readAt + FirstNumber(var), var.Units());
}

QString WireRequestText(const QByteArray &frame) {
    constexpr int kFields = 6; // station, function, number, quantity
    if (frame.size() < kFields)
        return QString();
    return Range(uint8_t(frame[1]), Field16(frame, 2), Field16(frame, 4));
}

QString WireWriteText(const Variable &var, int maxUnits) {
    if (!var.AreaTakesWrites())
        return QStringLiteral("-");
    const WirePlace &place = PlaceOf(var);
    const long long at = place.writeAt + FirstNumber(var);
    // The driver sends bits one by one, and cuts words into requests of at
    // most maxUnits that end where the Modbus numbers wrap.
    const long long firstRequest =
        var.IsBitArea() ? 1
                        : std::min<long long>(
                              {var.Units(), maxUnits, kModbusAddresses - at % kModbusAddresses});
    return Range(firstRequest > 1 ? place.writeSeveral : place.writeOne, at, var.Units());
}

} // namespace vantor::poll
