// Table variables as tables of cases: the blocks they are read in, where the
// layout keeps them in the driver's local copy, the requests that go on the
// wire for the driver's requests, the replies the driver gets back, and what
// the output shows of every variable's reads and writes.
#include "engine/table_rewrite.h"
#include "support/crc_oracle.h"
#include "variable_specs.h"

#include <gtest/gtest.h>

namespace vantor::poll {
namespace {

QByteArray Hex(const QString &hex) { return QByteArray::fromHex(hex.toLatin1()); }

QByteArray Framed(const QByteArray &body) {
    const uint16_t crc =
        ModbusCrc(reinterpret_cast<const uint8_t *>(body.constData()), size_t(body.size()));
    return body + QByteArray(1, char(crc & 0xFF)) + QByteArray(1, char(crc >> 8));
}

QString Names(const QList<Variable> &vars, const std::vector<int> &indices) {
    QStringList names;
    for (int i : indices)
        names << vars[i].name;
    return names.join(QLatin1Char(','));
}

// ---- the blocks ----

struct BlockCase {
    const char *what;
    std::vector<const char *> vars;
    int maxUnits;
    // Each block as "table:first+units station variables".
    QStringList blocks;
};

std::ostream &operator<<(std::ostream &out, const BlockCase &c) { return out << c.what; }

class Blocks : public ::testing::TestWithParam<BlockCase> {};

TEST_P(Blocks, HoldOneTableOfOneStationWithinMaxUnits) {
    const BlockCase &c = GetParam();
    const QList<Variable> vars = Vars(c.vars);
    const TableLayout layout(vars, c.maxUnits);
    ASSERT_TRUE(layout.Error().isEmpty()) << layout.Error().toStdString();
    QStringList blocks;
    for (const TableBlock &block : layout.Blocks())
        blocks << QStringLiteral("%1:%2+%3 st%4 %5")
                      .arg(TableKey(block.table))
                      .arg(block.first)
                      .arg(block.units)
                      .arg(block.station)
                      .arg(Names(vars, block.vars));
    EXPECT_EQ(blocks, c.blocks);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Blocks,
    ::testing::Values(
        BlockCase{"the gaps between variables are read along",
                  {"name=a,holding_register=100", "name=b,holding_register=120,count=3"},
                  123,
                  {"holding_register:100+23 st1 a,b"}},
        BlockCase{"tables never mix, whatever their numbers",
                  {"name=h,holding_register=0", "name=i,input_register=0",
                   "name=h2,holding_register=1", "name=c,coil=0", "name=d,discrete_input=0"},
                  123,
                  {"holding_register:0+2 st1 h,h2", "input_register:0+1 st1 i", "coil:0+1 st1 c",
                   "discrete_input:0+1 st1 d"}},
        BlockCase{"nor do stations",
                  {"name=a,station=1,holding_register=5", "name=b,station=2,holding_register=6"},
                  123,
                  {"holding_register:5+1 st1 a", "holding_register:6+1 st2 b"}},
        BlockCase{
            "a block spans at most max-units registers",
            {"name=a,holding_register=0", "name=b,holding_register=7", "name=c,holding_register=8"},
            8,
            {"holding_register:0+8 st1 a,b", "holding_register:8+1 st1 c"}},
        BlockCase{"and at most max-units bytes of bits",
                  {"name=a,coil=0", "name=b,coil=15", "name=c,coil=16"},
                  2,
                  {"coil:0+16 st1 a,b", "coil:16+1 st1 c"}},
        BlockCase{"variables in any order, by number",
                  {"name=late,input_register=40", "name=early,input_register=2,type=float32"},
                  123,
                  {"input_register:2+39 st1 early,late"}},
        BlockCase{"a variable longer than max-units is a block of its own, cut when read",
                  {"name=long,holding_register=10,count=20", "name=next,holding_register=31"},
                  8,
                  {"holding_register:10+20 st1 long", "holding_register:31+1 st1 next"}},
        BlockCase{"a block ends at 65535",
                  {"name=top,holding_register=65534,type=uint32", "name=c,coil=65535"},
                  123,
                  {"holding_register:65534+2 st1 top", "coil:65535+1 st1 c"}}));

// ---- the places in the driver's local copy ----

struct Span {
    long long begin;
    long long end;
    bool Overlaps(const Span &o) const { return begin < o.end && o.begin < end; }
};

// Every local unit a table block holds, whole bytes for bits.
Span LocalSpan(const TableBlock &block) {
    const long long size = block.area == 3 ? block.units : (block.units + 7) / 8 * 8;
    return {block.localFirst, block.localFirst + size};
}

// Where the driver's Modbus numbers of an area wrap from 65535 to 0: the
// first unit after the wrap, of reads (and for words of writes). A request
// across one is cut or refused by the driver.
std::vector<long long> Wraps(int area) {
    switch (area) {
    case 0:
        return {65536 - 10001}; // discrete inputs 10001 + bit
    case 1:
        return {65536 - 1}; // coils 1 + bit
    default:
        return {65536 - 40017, 65536 - 30017}; // holding and input registers
    }
}

struct PlaceCase {
    const char *what;
    std::vector<const char *> vars;
    int maxUnits;
};

std::ostream &operator<<(std::ostream &out, const PlaceCase &c) { return out << c.what; }

class Places : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(Places, LieWhereNoOtherRequestReaches) {
    const PlaceCase &c = GetParam();
    const QList<Variable> vars = Vars(c.vars);
    const int m = c.maxUnits;
    const TableLayout layout(vars, m);
    ASSERT_TRUE(layout.Error().isEmpty()) << layout.Error().toStdString();
    const std::vector<TableBlock> &blocks = layout.Blocks();
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        const TableBlock &block = blocks[b];
        const Span local = LocalSpan(block);
        SCOPED_TRACE(QStringLiteral("block of %1 at %2")
                         .arg(Names(vars, block.vars))
                         .arg(block.localFirst)
                         .toStdString());
        EXPECT_GE(local.begin, 0);
        EXPECT_LE(local.end, 65536);
        if (block.area != 3) {
            EXPECT_EQ(block.localFirst % 8, 0) << "bit blocks start on a byte";
        }
        for (long long wrap : Wraps(block.area))
            EXPECT_FALSE(local.begin < wrap && local.end > wrap) << "runs across " << wrap;
        for (std::size_t other = 0; other < b; ++other)
            EXPECT_FALSE(blocks[other].area == block.area &&
                         local.Overlaps(LocalSpan(blocks[other])));
        // A block the driver compiles starts at a unit of an area/address
        // variable and spans at most max-units (bit blocks a byte more).
        for (const Variable &var : vars) {
            if (var.IsTableVariable() || var.area != block.area)
                continue;
            const long long first = var.FirstUnit();
            const long long end = first + var.Units();
            const Span reach = block.area == 3
                                   ? Span{first, end + m}
                                   : Span{first / 8 * 8, (end + 7) / 8 * 8 + 8 * (m + 1)};
            EXPECT_FALSE(local.Overlaps(reach)) << "within reach of " << var.name.toStdString();
        }
        for (int index : block.vars) {
            const LocalPlace &place = layout.PlaceOf(index);
            EXPECT_EQ(place.first, block.localFirst + vars[index].tableNumber - block.first);
            EXPECT_EQ(place.text,
                      block.area == 3
                          ? QString::number(2 * place.first)
                          : QStringLiteral("%1.%2").arg(place.first / 8).arg(place.first % 8));
        }
    }
    for (int i = 0; i < vars.size(); ++i)
        EXPECT_TRUE(vars[i].IsTableVariable() || layout.PlaceOf(i).text == vars[i].addressText)
            << vars[i].name.toStdString() << " is kept where it says";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Places,
    ::testing::Values(
        PlaceCase{"table variables alone", {"name=a,holding_register=0", "name=b,coil=3"}, 123},
        PlaceCase{"beside area/address variables of the same areas",
                  {"name=w,area=3,address=0", "name=w2,area=3,address=400",
                   "name=bit,area=1,address=0.0", "name=t,holding_register=0,count=50",
                   "name=i,input_register=7", "name=c,coil=100,count=9"},
                  123},
        PlaceCase{"the room below a wrap too small: past it",
                  {"name=low,area=3,address=0,count=25450", "name=t,holding_register=0,count=100"},
                  8},
        PlaceCase{"the room below a wrap large enough: there",
                  {"name=low,area=3,address=0,count=25450", "name=t,holding_register=0,count=50"},
                  8},
        PlaceCase{"bits below their wrap",
                  {"name=low,area=1,address=0.0,count=65300", "name=c,coil=0,count=100"},
                  4},
        PlaceCase{"discrete inputs around theirs",
                  {"name=low,area=0,address=0.0,count=55400", "name=d,discrete_input=0,count=120"},
                  4},
        PlaceCase{"many blocks of several stations",
                  {"name=a,station=1,holding_register=0", "name=b,station=1,holding_register=500",
                   "name=c,station=2,holding_register=0,count=123",
                   "name=d,station=3,input_register=9", "name=x,station=2,area=3,address=1000"},
                  123}));

TEST(Places, AnAreaFullOfAreaAddressVariablesLeavesNoRoom) {
    const QList<Variable> vars =
        Vars({"name=all,area=3,address=0,count=65536", "name=t,holding_register=0"});
    const TableLayout layout(vars, 123);
    EXPECT_TRUE(layout.Error().contains(QLatin1String("variable \"t\"")))
        << layout.Error().toStdString();
    EXPECT_TRUE(layout.Error().contains(QLatin1String("area 3"))) << layout.Error().toStdString();
}

// ---- the requests on the wire ----

// The driver's frames as it builds them for a local place: "@" stands for
// the Modbus address it sends, its offset plus the unit.
int DriverAddress(int area, bool write, int unit) {
    const int readAt[] = {10001, 1, 10065, 30017};
    const int writeAt[] = {0, 1, 65, 40017};
    return ((write ? writeAt : readAt)[area] + unit) & 0xFFFF;
}

QString WithAddress(const char *frame, int address) {
    return QString::fromLatin1(frame).replace(QLatin1Char('@'),
                                              QStringLiteral("%1 %2")
                                                  .arg(address >> 8, 2, 16, QLatin1Char('0'))
                                                  .arg(address & 0xFF, 2, 16, QLatin1Char('0')));
}

struct RewriteCase {
    const char *what;
    std::vector<const char *> vars;
    int var;    // the request's variable
    int offset; // of its first unit from the variable's local place (a split block)
    bool write;
    int count;          // as the driver's record says: words, bytes of bits, 1 for a coil written
    const char *driver; // without the CRC
    const char *wire;   // without the CRC; nullptr: the driver's frame, unchanged
};

std::ostream &operator<<(std::ostream &out, const RewriteCase &c) { return out << c.what; }

struct Rewritten {
    QByteArray driverFrame;
    WireRequest wire;
    int driverAddress;
};

Rewritten Rewrite(const RewriteCase &c) {
    const QList<Variable> vars = Vars(c.vars);
    const TableLayout layout(vars, 123);
    const Variable &var = vars[c.var];
    const int unit = layout.PlaceOf(c.var).first + c.offset;
    PlcVar sent{};
    sent.direction = c.write ? 1 : 0;
    sent.station = var.station;
    sent.area = var.area;
    sent.address = unit;
    sent.count = c.count;
    const int address = DriverAddress(var.area, c.write, unit);
    const QByteArray frame = Framed(Hex(WithAddress(c.driver, address)));
    return {frame, layout.ToWire(sent, frame), address};
}

class Requests : public ::testing::TestWithParam<RewriteCase> {};

TEST_P(Requests, GoOnTheWireToTheTablesOwnNumbers) {
    const RewriteCase &c = GetParam();
    const Rewritten r = Rewrite(c);
    const QByteArray expected = c.wire ? Framed(Hex(QString::fromLatin1(c.wire))) : r.driverFrame;
    EXPECT_EQ(r.wire.frame.toHex(' ').toStdString(), expected.toHex(' ').toStdString());
}

const RewriteCase kHoldingRead{"holding registers read with 03",
                               {"name=t,holding_register=100,count=2"},
                               0,
                               0,
                               false,
                               2,
                               "01 04 @ 00 02",
                               "01 03 00 64 00 02"};
const RewriteCase kHoldingWrite{"a holding register written with 06",
                                {"name=t,holding_register=100"},
                                0,
                                0,
                                true,
                                1,
                                "01 06 @ 12 34",
                                "01 06 00 64 12 34"};
const RewriteCase kAreaRead{"an area/address variable's request stays as it is",
                            {"name=w,area=3,address=200", "name=t,holding_register=100"},
                            0,
                            0,
                            false,
                            1,
                            "01 04 @ 00 01",
                            nullptr};

INSTANTIATE_TEST_SUITE_P(
    Cases, Requests,
    ::testing::Values(kHoldingRead, kHoldingWrite, kAreaRead,
                      RewriteCase{"input registers read with 04 at their own numbers",
                                  {"name=i,input_register=30017"},
                                  0,
                                  0,
                                  false,
                                  1,
                                  "01 04 @ 00 01",
                                  "01 04 75 41 00 01"},
                      RewriteCase{"holding registers written with 16",
                                  {"name=t,holding_register=65534,type=uint32"},
                                  0,
                                  0,
                                  true,
                                  2,
                                  "01 10 @ 00 02 04 00 01 00 02",
                                  "01 10 ff fe 00 02 04 00 01 00 02"},
                      RewriteCase{
                          "a split-out part of a block at its own register",
                          {"name=a,holding_register=10", "name=b,holding_register=17,count=3"},
                          1,
                          1,
                          false,
                          2,
                          "01 04 @ 00 02",
                          "01 03 00 12 00 02"},
                      RewriteCase{"coils read as the bits up to the block's end",
                                  {"name=c,coil=10,count=3"},
                                  0,
                                  0,
                                  false,
                                  1,
                                  "01 01 @ 00 08",
                                  "01 01 00 0a 00 03"},
                      RewriteCase{"a coil block's part from the byte below a variable",
                                  {"name=a,coil=0", "name=b,coil=9,count=2", "name=c,coil=20"},
                                  1,
                                  -1,
                                  false,
                                  1,
                                  "01 01 @ 00 08",
                                  "01 01 00 08 00 08"},
                      RewriteCase{"a coil written with 05",
                                  {"name=c,coil=65535"},
                                  0,
                                  0,
                                  true,
                                  1,
                                  "01 05 @ ff 00",
                                  "01 05 ff ff ff 00"},
                      RewriteCase{"discrete inputs read with 02",
                                  {"name=d,discrete_input=65530,count=6"},
                                  0,
                                  0,
                                  false,
                                  1,
                                  "01 02 @ 00 08",
                                  "01 02 ff fa 00 06"},
                      RewriteCase{"the station stays",
                                  {"name=t,station=7,holding_register=1"},
                                  0,
                                  0,
                                  false,
                                  1,
                                  "07 04 @ 00 01",
                                  "07 03 00 01 00 01"}));

// ---- the replies the driver gets back ----

struct ReplyCase {
    const char *what;
    RewriteCase request;
    const char *wire;   // without the CRC; "@" the driver's address
    const char *driver; // without the CRC; nullptr: the reply as it came
    bool crcHolds = true;
};

std::ostream &operator<<(std::ostream &out, const ReplyCase &c) { return out << c.what; }

class Replies : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(Replies, ReachTheDriverAsItsOwnRequestsWouldHaveThem) {
    const ReplyCase &c = GetParam();
    const Rewritten r = Rewrite(c.request);
    QByteArray wire = Framed(Hex(WithAddress(c.wire, r.driverAddress)));
    if (!c.crcHolds)
        wire[wire.size() - 1] = char(wire.at(wire.size() - 1) ^ 0x01);
    const QByteArray expected =
        c.driver ? Framed(Hex(WithAddress(c.driver, r.driverAddress))) : wire;
    EXPECT_EQ(r.wire.reply.ToDriver(wire).toHex(' ').toStdString(),
              expected.toHex(' ').toStdString());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Replies,
    ::testing::Values(
        ReplyCase{"a read reply gets the driver's function", kHoldingRead, "01 03 04 00 01 00 02",
                  "01 04 04 00 01 00 02"},
        ReplyCase{"and so does an exception", kHoldingRead, "01 83 02", "01 84 02"},
        ReplyCase{"a reply of the driver's function answers no request on the wire: it gets "
                  "the wire's, which the driver refuses",
                  kHoldingRead, "01 04 04 00 01 00 02", "01 03 04 00 01 00 02"},
        ReplyCase{"a reply of another function stays", kHoldingRead, "01 05 00 64 ff 00", nullptr},
        ReplyCase{"a damaged reply stays damaged", kHoldingRead, "01 03 04 00 01 00 02", nullptr,
                  false},
        ReplyCase{"a write's echo gets the driver's address", kHoldingWrite, "01 06 00 64 12 34",
                  "01 06 @ 12 34"},
        ReplyCase{"an echo of the driver's address gets the wire's, which the driver refuses",
                  kHoldingWrite, "01 06 @ 12 34", "01 06 00 64 12 34"},
        ReplyCase{"an echo of another address stays", kHoldingWrite, "01 06 00 65 12 34", nullptr},
        ReplyCase{"a write's exception", kHoldingWrite, "01 86 04", "01 86 04"},
        ReplyCase{"an area/address variable's reply stays", kAreaRead, "01 04 02 00 07", nullptr}));

// ---- what the output shows ----

TEST(WirePlaces, ShowTheFunctionAndTheNumbersOfEveryRequest) {
    const struct {
        const char *spec;
        int maxUnits;
        const char *read;
        const char *write;
    } cases[] = {
        {"area=3,address=200", 123, "04:30117", "06:40117"},
        {"area=3,address=200,type=float32", 123, "04:30117-30118", "16:40117-40118"},
        {"area=3,address=200,type=float32", 1, "04:30117-30118", "06:40117-40118"},
        // Word 35518 is read at 65535 and then 0; word 25518 is written at
        // 65535 alone, then at 0.
        {"area=3,address=71036,count=2", 123, "04:65535-0", "16:9999-10000"},
        {"area=3,address=51036,count=2", 123, "04:55535-55536", "06:65535-0"},
        {"area=0,address=0.0", 123, "02:10001", "-"},
        {"area=1,address=2.3,count=3", 123, "01:20-22", "05:20-22"},
        {"area=2,address=0.0", 123, "02:10065", "05:65"},
        {"holding_register=100", 123, "03:100", "06:100"},
        {"holding_register=100,type=uint32", 123, "03:100-101", "16:100-101"},
        {"holding_register=100,type=uint32", 1, "03:100-101", "06:100-101"},
        {"input_register=0,count=4", 123, "04:0-3", "-"},
        {"coil=65535", 123, "01:65535", "05:65535"},
        {"coil=0,count=16", 123, "01:0-15", "05:0-15"},
        {"discrete_input=7,count=2", 123, "02:7-8", "-"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.spec);
        const QList<Variable> vars =
            Vars({QStringLiteral("name=v,%1").arg(QLatin1String(c.spec)).toLatin1().constData()});
        EXPECT_EQ(WireReadText(vars[0]).toStdString(), c.read);
        EXPECT_EQ(WireWriteText(vars[0], c.maxUnits).toStdString(), c.write);
    }
}

} // namespace
} // namespace vantor::poll
