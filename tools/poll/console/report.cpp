#include "console/report.h"

#include "config/typed_view.h"

#include <cmath>

namespace vantor::poll {
namespace {

QString Fixed(double value, int decimals) { return QString::number(value, 'f', decimals); }

QString JoinDecimal(const QList<TypedValue> &values) {
    QStringList parts;
    for (const TypedValue &v : values)
        parts << v.decimal;
    return parts.join(QStringLiteral(", "));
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

// "3x2 1x6": three exceptions 02 and one 06.
QString Exceptions(const QMap<int, uint64_t> &byCode) {
    QStringList parts;
    for (auto it = byCode.begin(); it != byCode.end(); ++it)
        parts << QStringLiteral("%1x%2").arg(it.value()).arg(it.key());
    return parts.isEmpty() ? QStringLiteral("-") : parts.join(QLatin1Char(' '));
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
    if (h.state == StationState::Offline && h.nextProbeIn)
        return QStringLiteral("offline, next probe in %1").arg(Seconds(*h.nextProbeIn));
    return QLatin1String(StateName(h.state));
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
                          "cycle %6 ms (mean %7)  %8 exchanges/s")
        .arg(s.stats.cycles)
        .arg(s.stats.requests)
        .arg(s.stats.goodReplies)
        .arg(s.stats.retries)
        .arg(s.stats.giveUps)
        .arg(Fixed(Millis(s.stats.lastCycle), 2), Fixed(meanCycle, 2),
             Fixed(ExchangesPerSecond(s), 0));
}

QString StationLines(const Snapshot &s) {
    QString out = QStringLiteral("%1 %2 %3 %4 %5 %6 %7 %8 %9 %10 %11 %12 %13 %14\n")
                      .arg(QStringLiteral("station"), -8)
                      .arg(QStringLiteral("state"), -30)
                      .arg(QStringLiteral("requests"), 9)
                      .arg(QStringLiteral("good"), 9)
                      .arg(QStringLiteral("retries"), 8)
                      .arg(QStringLiteral("give-ups"), 8)
                      .arg(QStringLiteral("timeouts"), 8)
                      .arg(QStringLiteral("crc"), 6)
                      .arg(QStringLiteral("length"), 6)
                      .arg(QStringLiteral("late"), 6)
                      .arg(QStringLiteral("median ms"), 9)
                      .arg(QStringLiteral("p99 ms"), 7)
                      .arg(QStringLiteral("writes q/ok/failed/again"), -24)
                      .arg(QStringLiteral("exceptions"));
    for (auto it = s.stations.begin(); it != s.stations.end(); ++it) {
        const StationHealth &h = it.value();
        out += QStringLiteral("%1 %2 %3 %4 %5 %6 %7 %8 %9 %10 %11 %12 %13 %14\n")
                   .arg(it.key(), -8)
                   .arg(StationStateText(h), -30)
                   .arg(h.requests, 9)
                   .arg(h.goodReplies, 9)
                   .arg(h.retries, 8)
                   .arg(h.giveUps, 8)
                   .arg(h.timeouts, 8)
                   .arg(h.crcErrors, 6)
                   .arg(h.lengthErrors, 6)
                   .arg(h.lateReplies, 6)
                   .arg(Latency(h, 0.5), 9)
                   .arg(Latency(h, 0.99), 7)
                   .arg(Writes(h), -24)
                   .arg(Exceptions(h.exceptionsByCode));
    }
    return out;
}

QString RenderTable(const Snapshot &s, const QString &title) {
    QString out = title + QLatin1Char('\n') + QLatin1Char('\n');
    out += QStringLiteral("%1 %2 %3 %4 %5 %6 %7 %8 %9 %10\n")
               .arg(QStringLiteral("name"), -16)
               .arg(QStringLiteral("station"), -7)
               .arg(QStringLiteral("area:address"), -12)
               .arg(QStringLiteral("read/write"), -17)
               .arg(QStringLiteral("type"), -7)
               .arg(QStringLiteral("value"), 16)
               .arg(QStringLiteral("hex"), -12)
               .arg(QStringLiteral("age"), 9)
               .arg(QStringLiteral("status"), -30)
               .arg(QStringLiteral("exceptions"));
    for (const ValueSnapshot &value : s.values) {
        const QList<TypedValue> typed = DecodeValues(*value.var, value.raw);
        out +=
            QStringLiteral("%1 %2 %3 %4 %5 %6 %7 %8 %9 %10\n")
                .arg(value.var->name, -16)
                .arg(value.var->station, -7)
                .arg(AreaAddress(*value.var), -12)
                .arg(ModbusReadRange(*value.var) + QLatin1Char(' ') + ModbusWriteRange(*value.var),
                     -17)
                .arg(TypeName(value.var->type), -7)
                .arg(JoinDecimal(typed), 16)
                .arg(JoinHex(typed), -12)
                .arg(Age(value), 9)
                .arg(StatusText(value), -30)
                .arg(Exceptions(value.exceptionsByCode));
    }
    out +=
        QLatin1Char('\n') + StationLines(s) + QLatin1Char('\n') + StatsLine(s) + QLatin1Char('\n');
    return out;
}

QString RenderPlainValues(const Snapshot &s) {
    QString out;
    for (const ValueSnapshot &value : s.values) {
        const QList<TypedValue> typed = DecodeValues(*value.var, value.raw);
        out += QStringLiteral("%1 station=%2 address=%3 %4=%5 hex=%6 read=%7 write=%8 age=%9 ")
                   .arg(value.var->name)
                   .arg(value.var->station)
                   .arg(AreaAddress(*value.var), TypeName(value.var->type), JoinDecimal(typed),
                        JoinHex(typed).replace(QLatin1Char(' '), QLatin1Char(',')),
                        ModbusReadRange(*value.var), ModbusWriteRange(*value.var),
                        Age(value).remove(QLatin1Char(' '))) +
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
    return QStringLiteral("%1 = %2 (%3)").arg(var.name, JoinDecimal(typed), JoinHex(typed));
}

} // namespace vantor::poll
