#include "engine/snapshot_json.h"

#include "config/typed_view.h"

#include <QtCore/QJsonArray>

namespace vantor::poll {
namespace {

QJsonObject ExceptionsJson(const QMap<int, uint64_t> &byCode) {
    QJsonObject exceptions;
    for (auto it = byCode.begin(); it != byCode.end(); ++it)
        exceptions.insert(QString::number(it.key()), static_cast<double>(it.value()));
    return exceptions;
}

} // namespace

QJsonObject BusLoadJson(const BusShare &load) {
    QJsonObject o;
    for (std::size_t w = 0; w < kBusLoadMinutes.size(); ++w)
        o.insert(QStringLiteral("%1m").arg(kBusLoadMinutes[w]), load.shares[w]);
    return o;
}

QJsonObject StationJson(int station, const StationHealth &h) {
    QJsonObject o{
        {QStringLiteral("station"), station},
        {QStringLiteral("state"), QLatin1String(StateName(h.state))},
        {QStringLiteral("requests"), static_cast<double>(h.requests)},
        {QStringLiteral("good"), static_cast<double>(h.goodReplies)},
        {QStringLiteral("retries"), static_cast<double>(h.retries)},
        {QStringLiteral("give_ups"), static_cast<double>(h.giveUps)},
        {QStringLiteral("timeouts"), static_cast<double>(h.timeouts)},
        {QStringLiteral("crc_errors"), static_cast<double>(h.crcErrors)},
        {QStringLiteral("length_errors"), static_cast<double>(h.lengthErrors)},
        {QStringLiteral("exception_replies"), static_cast<double>(h.exceptionReplies)},
        {QStringLiteral("rejected"), static_cast<double>(h.rejected)},
        {QStringLiteral("unusable"), static_cast<double>(h.unusable)},
        {QStringLiteral("late_replies"), static_cast<double>(h.lateReplies)},
        {QStringLiteral("syncs"), static_cast<double>(h.syncs)},
        {QStringLiteral("exceptions"), ExceptionsJson(h.exceptionsByCode)},
        {QStringLiteral("writes_queued"), static_cast<double>(h.writesQueued)},
        {QStringLiteral("writes_acknowledged"), static_cast<double>(h.writesAcknowledged)},
        {QStringLiteral("writes_failed"), static_cast<double>(h.writesFailed)},
        {QStringLiteral("writes_requeued"), static_cast<double>(h.writesRequeued)},
        {QStringLiteral("setups"), static_cast<double>(h.setups)},
        {QStringLiteral("setup_failures"), static_cast<double>(h.setupFailures)},
        {QStringLiteral("bus_load"), BusLoadJson(h.busLoad)},
    };
    if (!h.reason.isEmpty())
        o.insert(QStringLiteral("reason"), h.reason);
    if (!h.setupFailure.isEmpty())
        o.insert(QStringLiteral("setup_failure"), h.setupFailure);
    if (h.nextSetupIn)
        o.insert(QStringLiteral("next_setup_ms"), Millis(*h.nextSetupIn));
    if (h.offlineFor)
        o.insert(QStringLiteral("since_ms"), Millis(*h.offlineFor));
    if (h.nextProbeIn)
        o.insert(QStringLiteral("next_probe_ms"), Millis(*h.nextProbeIn));
    if (h.timeout) {
        o.insert(QStringLiteral("timeout_ms"), h.timeout->value.count() / 1000.0);
        o.insert(QStringLiteral("timeout_learnt"), h.timeout->learnt);
        if (h.timeout->changedAgo)
            o.insert(QStringLiteral("timeout_changed_ms_ago"), Millis(*h.timeout->changedAgo));
    }
    if (!h.latency.Empty()) {
        o.insert(QStringLiteral("latency_median_ms"), h.latency.Percentile(0.5).count() / 1000.0);
        o.insert(QStringLiteral("latency_p99_ms"), h.latency.Percentile(0.99).count() / 1000.0);
    }
    return o;
}

const char *StatusName(ValueStatus status) {
    switch (status) {
    case ValueStatus::Good:
        return "good";
    case ValueStatus::BadAddress:
        return "bad-address";
    case ValueStatus::Offline:
        return "offline";
    case ValueStatus::None:
        break;
    }
    return "none";
}

QJsonObject ValueObject(const ValueSnapshot &value) {
    const QList<TypedValue> typed = DecodeValues(*value.var, value.raw);
    QJsonArray values;
    QJsonArray raw;
    QJsonArray hex;
    for (const TypedValue &v : typed) {
        values.append(v.json);
        raw.append(v.raw);
        hex.append(v.hex);
    }
    const Variable &var = *value.var;
    QJsonObject o{
        {QStringLiteral("name"), var.name},
        {QStringLiteral("station"), var.station},
        {QStringLiteral("type"), TypeName(var.type)},
        {QStringLiteral("values"), values},
        {QStringLiteral("hex"), hex},
    };
    // Where it is, with the keys of the variables file.
    if (var.IsTableVariable()) {
        o.insert(TableKey(var.table), var.tableNumber);
    } else {
        o.insert(QStringLiteral("area"), var.area);
        o.insert(QStringLiteral("address"), var.addressText);
    }
    // A string's bytes are its hex; there is no number before a scale.
    if (var.type != ValueType::String)
        o.insert(QStringLiteral("raw"), raw);
    if (var.field && var.field->single)
        o.insert(QStringLiteral("bit"), var.field->shift);
    else if (var.field)
        o.insert(QStringLiteral("bits"),
                 QStringLiteral("%1:%2").arg(var.field->shift).arg(var.field->width));
    if (!var.unit.isEmpty())
        o.insert(QStringLiteral("unit"), var.unit);
    o.insert(QStringLiteral("age_ms"), value.age ? QJsonValue(Millis(*value.age)) : QJsonValue());
    o.insert(QStringLiteral("status"), QLatin1String(StatusName(value.status)));
    if (value.status == ValueStatus::BadAddress)
        o.insert(QStringLiteral("exception"), value.exceptionCode);
    o.insert(QStringLiteral("exceptions"), ExceptionsJson(value.exceptionsByCode));
    return o;
}

QJsonObject CycleJson(const Snapshot &s) {
    QJsonArray stations;
    for (auto it = s.stations.begin(); it != s.stations.end(); ++it)
        stations.append(StationJson(it.key(), it.value()));
    QJsonArray values;
    for (const ValueSnapshot &value : s.values) {
        QJsonObject o = ValueObject(value);
        o.insert(QStringLiteral("bus_load"), BusLoadJson(value.busLoad));
        values.append(o);
    }
    return QJsonObject{
        {QStringLiteral("cycle"), static_cast<double>(s.stats.cycles)},
        {QStringLiteral("elapsed_ms"), Millis(s.elapsed)},
        {QStringLiteral("link"), s.linkDown ? QStringLiteral("lost") : QStringLiteral("up")},
        {QStringLiteral("link_losses"), static_cast<double>(s.stats.linkLosses)},
        {QStringLiteral("requests"), static_cast<double>(s.stats.requests)},
        {QStringLiteral("replies"), static_cast<double>(s.stats.goodReplies)},
        {QStringLiteral("retries"), static_cast<double>(s.stats.retries)},
        {QStringLiteral("give_ups"), static_cast<double>(s.stats.giveUps)},
        {QStringLiteral("cycle_ms"), Millis(s.stats.lastCycle)},
        {QStringLiteral("exchanges_per_s"), ExchangesPerSecond(s)},
        {QStringLiteral("bus_load"), BusLoadJson(s.stats.busLoad)},
        {QStringLiteral("stations"), stations},
        {QStringLiteral("values"), values},
    };
}

QJsonObject PlanJson(const Snapshot &s) {
    std::chrono::nanoseconds cycle{};
    for (const CycleBlock &block : s.cycleBlocks)
        cycle += block.wire;
    QJsonArray blocks;
    for (const CycleBlock &block : s.cycleBlocks)
        blocks.append(QJsonObject{
            {QStringLiteral("station"), block.station},
            {QStringLiteral("read"), block.read},
            {QStringLiteral("request_bytes"), block.requestBytes},
            {QStringLiteral("reply_bytes"), block.replyBytes},
            {QStringLiteral("min_ms"), Millis(block.wire)},
            {QStringLiteral("share"),
             cycle.count() > 0 ? double(block.wire.count()) / cycle.count() : 0.0},
            {QStringLiteral("variables"), QJsonArray::fromStringList(block.variables)},
        });
    return QJsonObject{{QStringLiteral("cycle_min_ms"), Millis(cycle)},
                       {QStringLiteral("blocks"), blocks}};
}

} // namespace vantor::poll
