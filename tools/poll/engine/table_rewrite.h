// Variables given by a Modbus table and a number ("holding_register": 100)
// are read and written at that very register, although the driver's fixed
// map has no function 03 and no table numbered from 0. vantor-poll owns the
// line, so it translates on its own side of it:
//
// - TableLayout keeps every table variable at a place of the driver's local
//   copy that no read of an area/address variable can reach, in blocks of one
//   table and station; the poll plan hands those blocks to the driver as
//   ready blocks of its own.
// - ToWire gives the requests the driver builds for those places the table's
//   function code and number before they go on the line, and their replies
//   the driver's function code (and a write's echo the driver's address)
//   back, with the CRC computed again.
//
// Where each kind of variable goes on the wire is the table of places in
// table_rewrite.cpp; the display of a variable's reads and writes comes from
// the same table.
#ifndef VANTOR_POLL_TABLE_REWRITE_H
#define VANTOR_POLL_TABLE_REWRITE_H

#include "config/variables.h"

#include <vantorcore9/records.h>

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

#include <cstdint>
#include <map>
#include <tuple>
#include <vector>

namespace vantor::poll {

// Where a variable's values live in the driver's local copy: the first bit
// or word of its area, and that unit as the driver's address text. An
// area/address variable lives where it says.
struct LocalPlace {
    int first = 0;
    QString text;
};

// Table variables of one station and table, read together (or set-up
// targets, never read): numbers
// [first, first + units) of `table`, kept at the local units
// [localFirst, localFirst + units) of `area` (bit blocks start on a byte).
struct TableBlock {
    int station = 0;
    ModbusTable table = ModbusTable::None;
    int area = 0;
    int first = 0;
    int units = 0;
    int localFirst = 0;
    std::vector<int> vars; // indices into the variables, by number
};

// Turns the reply to a rewritten request back into the reply the driver
// expects. The function code is swapped between the wire's and the driver's
// (an exception's too), and so is a write echo's address: a reply that
// carries the driver's own values instead is turned into the wire's, which
// the driver refuses, so that no reply is taken that would not answer the
// request on the wire. A reply whose CRC does not hold is left as it came.
class ReplyRewrite {
  public:
    ReplyRewrite() = default;
    ReplyRewrite(uint8_t driverFunction, uint8_t wireFunction, bool echo, uint16_t driverAddress,
                 uint16_t wireAddress);
    QByteArray ToDriver(const QByteArray &reply) const;

  private:
    bool active_ = false;
    uint8_t driverFunction_ = 0;
    uint8_t wireFunction_ = 0;
    bool echo_ = false; // a write: its reply echoes the address
    uint16_t driverAddress_ = 0;
    uint16_t wireAddress_ = 0;
};

// A request as it goes on the line, and how its reply comes back.
struct WireRequest {
    QByteArray frame;
    ReplyRewrite reply;
};

class TableLayout {
  public:
    // `maxUnits` as the driver's: words, or bytes of bits.
    TableLayout(const QList<Variable> &vars, int maxUnits);

    // Empty unless a table variable found no place; then it says which.
    const QString &Error() const { return error_; }
    const LocalPlace &PlaceOf(int var) const { return places_[static_cast<std::size_t>(var)]; }
    const std::vector<TableBlock> &Blocks() const { return blocks_; }

    // The request that goes on the line for the one the driver built for
    // `sent`: rewritten when it reads or writes a table block, else as it is.
    WireRequest ToWire(const PlcVar &sent, const QByteArray &frame) const;

  private:
    void MakeBlocks(const QList<Variable> &vars, int maxUnits);
    void PlaceBlocks(const QList<Variable> &vars, int maxUnits);
    const TableBlock *BlockAt(int station, int area, int unit) const;

    std::vector<LocalPlace> places_;
    std::vector<TableBlock> blocks_;
    // (station, area, local first unit) to the block kept there.
    std::map<std::tuple<int, int, int>, int> byPlace_;
    QString error_;
};

// Where a variable's reads and writes go on the wire: the function code and
// the numbers, e.g. "03:100-101" or "04:30017"; "-" for a variable that takes
// no writes. A write of several registers goes as 16 only where one request
// carries more than one, which `maxUnits` decides.
QString WireReadText(const Variable &var);
QString WireWriteText(const Variable &var, int maxUnits);
// What a Modbus read request on the wire asks for, in the same form:
// "03:100-222" for function 03, registers 100 to 222.
QString WireRequestText(const QByteArray &frame);

} // namespace vantor::poll

#endif
