#include "console/report.h"

#include "config/typed_view.h"

#include <algorithm>
#include <cmath>

namespace vantor::poll {
namespace {

QString Fixed(double value, int decimals) { return QString::number(value, 'f', decimals); }

// The values as people read them; a string in quotes, so that its spaces
// and an empty one show.
QString JoinValues(const Variable &var, const QList<TypedValue> &values) {
    QStringList parts;
    for (const TypedValue &v : values)
        parts << (var.type == ValueType::String ? QLatin1Char('"') + v.text + QLatin1Char('"')
                                                : v.text);
    return parts.join(QStringLiteral(", "));
}

// " V" after a value, or nothing.
QString UnitAfter(const Variable &var) {
    return var.unit.isEmpty() ? QString() : QLatin1Char(' ') + var.unit;
}

QString JoinHex(const QList<TypedValue> &values) {
    QStringList parts;
    for (const TypedValue &v : values)
        parts << v.hex;
    return parts.join(QLatin1Char(' '));
}

// Whole seconds, rounded up, from a second on: "next probe in 8 s".
QString Seconds(Clock::duration d) {
    const double seconds = Millis(d) / 1000;
    return (seconds < 1 ? Fixed(seconds, 1) : QString::number(std::ceil(seconds))) +
           QStringLiteral(" s");
}

QString Writes(const StationHealth &h) {
    return QStringLiteral("%1/%2/%3/%4")
        .arg(h.writesQueued)
        .arg(h.writesAcknowledged)
        .arg(h.writesFailed)
        .arg(h.writesRequeued);
}

QString Latency(const StationHealth &h, double fraction) {
    if (h.latency.Empty())
        return QStringLiteral("-");
    return Fixed(h.latency.Percentile(fraction).count() / 1000.0, 2);
}

// The share of the line over the last minute, in percent: "12.5".
QString BusPercent(const BusShare &load) { return Fixed(100 * load.shares[0], 1); }

// "3x2 1x6": three exceptions 02 and one 06.
QString Exceptions(const QMap<int, uint64_t> &byCode) {
    QStringList parts;
    for (auto it = byCode.begin(); it != byCode.end(); ++it)
        parts << QStringLiteral("%1x%2").arg(it.value()).arg(it.key());
    return parts.isEmpty() ? QStringLiteral("-") : parts.join(QLatin1Char(' '));
}

struct Column {
    QString header;
    bool left; // aligned to the left, else to the right (numbers)
};

// Every column as wide as its widest entry, the header's included, so that
// one long entry never shifts the rest of its row. The last column is not
// padded.
QString RenderColumns(const QList<Column> &columns, const QList<QStringList> &rows) {
    QList<int> widths;
    for (const Column &column : columns)
        widths << column.header.size();
    for (const QStringList &row : rows)
        for (int i = 0; i < row.size(); ++i)
            widths[i] = std::max(widths[i], int(row[i].size()));
    const auto line = [&](const QStringList &cells) {
        QStringList padded;
        for (int i = 0; i < cells.size(); ++i) {
            const bool last = i == cells.size() - 1;
            padded << (last && columns[i].left
                           ? cells[i]
                           : cells[i]
                                 .leftJustified(columns[i].left ? widths[i] : 0)
                                 .rightJustified(columns[i].left ? 0 : widths[i]));
        }
        return padded.join(QLatin1Char(' ')) + QLatin1Char('\n');
    };
    QStringList headers;
    for (const Column &column : columns)
        headers << column.header;
    QString out = line(headers);
    for (const QStringList &row : rows)
        out += line(row);
    return out;
}

} // namespace

QString Age(const ValueSnapshot &value) {
    if (!value.age)
        return QStringLiteral("never");
    const double ms = Millis(*value.age);
    return ms < 10000 ? Fixed(ms, 0) + QStringLiteral(" ms")
                      : Fixed(ms / 1000, 1) + QStringLiteral(" s");
}

QString StationStateText(const StationHealth &h) {
    if (h.state == StationState::Offline && !h.reason.isEmpty())
        return QStringLiteral("offline: %1").arg(h.reason);
    if (h.state == StationState::Offline && h.nextProbeIn)
        return QStringLiteral("offline, next probe in %1").arg(Seconds(*h.nextProbeIn));
    if (!h.reason.isEmpty() && h.nextSetupIn)
        return QStringLiteral("%1: %2, next set-up in %3")
            .arg(QLatin1String(StateName(h.state)), h.reason, Seconds(*h.nextSetupIn));
    return QLatin1String(StateName(h.state));
}

QString SetupLine(const SetupNote &note) {
    const SetupWrite &write = *note.write;
    const QString what = QStringLiteral("station %1: set-up write \"%2\" (%3 = %4)")
                             .arg(note.station)
                             .arg(write.target.name, AreaAddress(write.target), write.text);
    return note.ok ? what + QStringLiteral(" acknowledged")
                   : what + QStringLiteral(" failed: ") + note.failure;
}

QString StatusText(const ValueSnapshot &value) {
    switch (value.status) {
    case ValueStatus::Good:
        return QStringLiteral("good");
    case ValueStatus::BadAddress:
        return QStringLiteral("bad address (exception %1)")
            .arg(value.exceptionCode, 2, 10, QLatin1Char('0'));
    case ValueStatus::Offline:
        return QStringLiteral("station offline");
    case ValueStatus::None:
        break;
    }
    return QStringLiteral("no value yet");
}

QString HexBytes(const QByteArray &bytes) {
    return QString::fromLatin1(bytes.toHex(' ')).toUpper();
}

QString AreaAddress(const Variable &var) {
    if (var.IsTableVariable())
        return QStringLiteral("%1:%2").arg(TableKey(var.table)).arg(var.tableNumber);
    return QStringLiteral("%1:%2").arg(var.area).arg(var.addressText);
}

QString TraceLine(const TraceEvent &event, Clock::time_point origin) {
    const double seconds = Millis(event.at - origin) / 1000.0;
    if (event.line)
        return QStringLiteral("%1 line st%2 ").arg(Fixed(seconds, 6)).arg(event.station) +
               event.note;
    QString line =
        QStringLiteral("%1 %2 st%3 ")
            .arg(Fixed(seconds, 6), event.sent ? QStringLiteral("tx") : QStringLiteral("rx"))
            .arg(event.station);
    line += event.bytes.isEmpty() ? QStringLiteral("(nothing)") : HexBytes(event.bytes);
    if (!event.note.isEmpty())
        line += QStringLiteral("  [%1]").arg(event.note);
    return line;
}

QString StatsLine(const Snapshot &s) {
    const double meanCycle = s.stats.cycles ? Millis(s.stats.allCycles) / s.stats.cycles : 0;
    return QStringLiteral("cycles %1  requests %2  replies %3  retries %4  give-ups %5  "
                          "cycle %6 ms (mean %7)  %8 exchanges/s  bus %9 %")
        .arg(s.stats.cycles)
        .arg(s.stats.requests)
        .arg(s.stats.goodReplies)
        .arg(s.stats.retries)
        .arg(s.stats.giveUps)
        .arg(Fixed(Millis(s.stats.lastCycle), 2), Fixed(meanCycle, 2),
             Fixed(ExchangesPerSecond(s), 0), BusPercent(s.stats.busLoad));
}

QString StationLines(const Snapshot &s) {
    const QList<Column> columns{
        {QStringLiteral("station"), true},    {QStringLiteral("state"), true},
        {QStringLiteral("requests"), false},  {QStringLiteral("good"), false},
        {QStringLiteral("retries"), false},   {QStringLiteral("give-ups"), false},
        {QStringLiteral("timeouts"), false},  {QStringLiteral("crc"), false},
        {QStringLiteral("length"), false},    {QStringLiteral("late"), false},
        {QStringLiteral("median ms"), false}, {QStringLiteral("p99 ms"), false},
        {QStringLiteral("bus %"), false},     {QStringLiteral("writes q/ok/failed/again"), true},
        {QStringLiteral("exceptions"), true},
    };
    QList<QStringList> rows;
    for (auto it = s.stations.begin(); it != s.stations.end(); ++it) {
        const StationHealth &h = it.value();
        rows << QStringList{QString::number(it.key()),
                            StationStateText(h),
                            QString::number(h.requests),
                            QString::number(h.goodReplies),
                            QString::number(h.retries),
                            QString::number(h.giveUps),
                            QString::number(h.timeouts),
                            QString::number(h.crcErrors),
                            QString::number(h.lengthErrors),
                            QString::number(h.lateReplies),
                            Latency(h, 0.5),
                            Latency(h, 0.99),
                            BusPercent(h.busLoad),
                            Writes(h),
                            Exceptions(h.exceptionsByCode)};
    }
    return RenderColumns(columns, rows);
}

QString RenderTable(const Snapshot &s, const QString &title) {
    const QList<Column> columns{
        {QStringLiteral("name"), true},         {QStringLiteral("station"), true},
        {QStringLiteral("area:address"), true}, {QStringLiteral("read/write"), true},
        {QStringLiteral("type"), true},         {QStringLiteral("value"), false},
        {QStringLiteral("unit"), true},         {QStringLiteral("hex"), true},
        {QStringLiteral("age"), false},         {QStringLiteral("bus %"), false},
        {QStringLiteral("status"), true},       {QStringLiteral("exceptions"), true},
    };
    QList<QStringList> rows;
    for (const ValueSnapshot &value : s.values) {
        const QList<TypedValue> typed = DecodeValues(*value.var, value.raw);
        rows << QStringList{value.var->name,
                            QString::number(value.var->station),
                            AreaAddress(*value.var),
                            value.readPlace + QLatin1Char(' ') + value.writePlace,
                            TypeText(*value.var),
                            JoinValues(*value.var, typed),
                            value.var->unit,
                            JoinHex(typed),
                            Age(value),
                            BusPercent(value.busLoad),
                            StatusText(value),
                            Exceptions(value.exceptionsByCode)};
    }
    return title + QLatin1Char('\n') + QLatin1Char('\n') + RenderColumns(columns, rows) +
           QLatin1Char('\n') + StationLines(s) + QLatin1Char('\n') + StatsLine(s) +
           QLatin1Char('\n');
}

QString RenderPlainValues(const Snapshot &s) {
    QString out;
    for (const ValueSnapshot &value : s.values) {
        const QList<TypedValue> typed = DecodeValues(*value.var, value.raw);
        const QString unit =
            value.var->unit.isEmpty() ? QString() : QStringLiteral(" unit=") + value.var->unit;
        out +=
            QStringLiteral("%1 station=%2 address=%3 %4=%5%6 hex=%7 read=%8 write=%9 ")
                .arg(value.var->name, QString::number(value.var->station), AreaAddress(*value.var),
                     TypeText(*value.var), JoinValues(*value.var, typed), unit,
                     JoinHex(typed).replace(QLatin1Char(' '), QLatin1Char(',')), value.readPlace,
                     value.writePlace) +
            QStringLiteral("age=") + Age(value).remove(QLatin1Char(' ')) + QLatin1Char(' ') +
            StatusText(value) + QLatin1Char('\n');
    }
    return out;
}

QString RenderSummary(const Snapshot &s) {
    return QStringLiteral("summary after %1 s\n").arg(Fixed(Millis(s.elapsed) / 1000, 2)) +
           StatsLine(s) + QLatin1Char('\n') + StationLines(s);
}

QString OneShotLine(const Variable &var, const QByteArray &raw) {
    const QList<TypedValue> typed = DecodeValues(var, raw);
    return QStringLiteral("%1 = %2%3 (%4)")
        .arg(var.name, JoinValues(var, typed), UnitAfter(var), JoinHex(typed));
}

} // namespace vantor::poll
