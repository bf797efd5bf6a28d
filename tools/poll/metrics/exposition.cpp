#include "metrics/exposition.h"

#include <QtCore/QList>
#include <QtCore/QLocale>
#include <QtCore/QPair>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace vantor::poll {
namespace {

using Labels = QList<QPair<const char *, QString>>;

// The shortest text that gives the number back; a whole number with ".0",
// as OpenMetrics writes the bounds of a histogram.
QByteArray Number(double value) {
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value > 0 ? "+Inf" : "-Inf";
    QByteArray text = QString::number(value, 'g', QLocale::FloatingPointShortest).toLatin1();
    if (!text.contains('.') && !text.contains('e'))
        text += ".0";
    return text;
}

QByteArray Number(uint64_t value) { return QByteArray::number(qulonglong(value)); }

// A label's value with its backslashes, quotes and line ends escaped.
QByteArray Escaped(const QString &text) {
    QByteArray out;
    for (const char c : text.toUtf8()) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c == '\n' ? QByteArray("\\n") : QByteArray(1, c);
    }
    return out;
}

class Writer {
  public:
    // A metric family; one whose name ends in a unit names it.
    void Family(const char *name, const char *type, const char *help, const char *unit = nullptr) {
        name_ = name;
        out_ += QByteArray("# TYPE ") + name + ' ' + type + '\n';
        if (unit)
            out_ += QByteArray("# UNIT ") + name + ' ' + unit + '\n';
        out_ += QByteArray("# HELP ") + name + ' ' + help + '\n';
    }
    // A sample of the family, its name with `suffix` ("_total", "_bucket", ...).
    void Sample(const char *suffix, const Labels &labels, const QByteArray &value) {
        out_ += name_ + suffix;
        if (!labels.isEmpty()) {
            QByteArrayList pairs;
            for (const auto &label : labels)
                pairs << QByteArray(label.first) + "=\"" + Escaped(label.second) + '"';
            out_ += '{' + pairs.join(',') + '}';
        }
        out_ += ' ' + value + '\n';
    }
    // Counts in fixed buckets: each bound's cumulative count, all, and the sum.
    void Histogram(const Labels &labels, const DurationHistogram &h) {
        const auto cumulative = h.Cumulative();
        for (std::size_t i = 0; i < cumulative.size(); ++i)
            Sample("_bucket",
                   labels +
                       Labels{{"le", QString::fromLatin1(Number(DurationHistogram::kBounds[i]))}},
                   Number(cumulative[i]));
        Sample("_bucket", labels + Labels{{"le", QStringLiteral("+Inf")}}, Number(h.Count()));
        Sample("_count", labels, Number(h.Count()));
        Sample("_sum", labels, Number(h.SumSeconds()));
    }
    QByteArray Text() const { return out_ + "# EOF\n"; }

  private:
    QByteArray name_;
    QByteArray out_;
};

struct StationCounter {
    const char *name;
    const char *help;
    uint64_t StationHealth::*count;
};

const StationCounter kStationCounters[] = {
    {"vantor_poll_requests", "Exchanges with the station, every try of a request counted.",
     &StationHealth::requests},
    {"vantor_poll_good_replies", "Replies the driver took.", &StationHealth::goodReplies},
    {"vantor_poll_retries", "Tries that failed and were sent again.", &StationHealth::retries},
    {"vantor_poll_give_ups", "Requests given up after their last try.", &StationHealth::giveUps},
    {"vantor_poll_timeouts", "Tries that got no reply within the time-out.",
     &StationHealth::timeouts},
    {"vantor_poll_crc_errors", "Replies of the expected length whose CRC was wrong.",
     &StationHealth::crcErrors},
    {"vantor_poll_length_errors", "Replies too short or too long.", &StationHealth::lengthErrors},
    {"vantor_poll_rejected_replies", "Replies right on the wire that the driver refused.",
     &StationHealth::rejected},
    {"vantor_poll_unusable_replies", "Exchanges spoilt by a late reply running into the answer.",
     &StationHealth::unusable},
    {"vantor_poll_late_replies", "Replies that came after their request's time-out.",
     &StationHealth::lateReplies},
    {"vantor_poll_syncs", "Syncs sent before a request, as the station still owed replies.",
     &StationHealth::syncs},
    {"vantor_poll_writes_queued", "Writes asked of the station.", &StationHealth::writesQueued},
    {"vantor_poll_writes_acknowledged", "Writes the station acknowledged.",
     &StationHealth::writesAcknowledged},
    {"vantor_poll_writes_failed", "Writes that failed, each with its reason.",
     &StationHealth::writesFailed},
    {"vantor_poll_writes_requeued",
     "Writes queued again after another request's give-up purged them.",
     &StationHealth::writesRequeued},
    {"vantor_poll_setups", "Set-ups written whole to the station as it came online.",
     &StationHealth::setups},
    {"vantor_poll_setup_failures", "Set-ups that failed, each tried again after a back-off.",
     &StationHealth::setupFailures},
};

const StationState kStates[] = {StationState::Unknown, StationState::Online, StationState::Retrying,
                                StationState::Offline};

Labels StationLabel(int station) { return {{"station", QString::number(station)}}; }

QString Window(std::size_t w) { return QStringLiteral("%1m").arg(kBusLoadMinutes[w]); }

void Stations(Writer &w, const QMap<int, StationHealth> &stations) {
    for (const StationCounter &counter : kStationCounters) {
        w.Family(counter.name, "counter", counter.help);
        for (auto it = stations.begin(); it != stations.end(); ++it)
            w.Sample("_total", StationLabel(it.key()), Number(it.value().*counter.count));
    }
    w.Family("vantor_poll_exception_replies", "counter",
             "Modbus exception replies, by exception code.");
    for (auto it = stations.begin(); it != stations.end(); ++it)
        for (auto code = it.value().exceptionsByCode.begin();
             code != it.value().exceptionsByCode.end(); ++code)
            w.Sample("_total",
                     StationLabel(it.key()) + Labels{{"code", QString::number(code.key())}},
                     Number(code.value()));
    w.Family("vantor_poll_station_state", "gauge",
             "1 for the station's state (unknown, online, retrying, offline), 0 for the others.");
    for (auto it = stations.begin(); it != stations.end(); ++it)
        for (const StationState state : kStates)
            w.Sample("",
                     StationLabel(it.key()) + Labels{{"state", QLatin1String(StateName(state))}},
                     state == it.value().state ? "1" : "0");
    w.Family("vantor_poll_reply_latency_seconds", "histogram",
             "From a request's end on the wire to its reply's last byte, of the replies taken.",
             "seconds");
    for (auto it = stations.begin(); it != stations.end(); ++it)
        w.Histogram(StationLabel(it.key()), it.value().latencyHistogram);
}

// With --timeout auto only: each station's time-out, whether it is learnt,
// and how long ago it last changed.
void Timeouts(Writer &w, const QMap<int, StationHealth> &stations) {
    if (std::none_of(stations.begin(), stations.end(),
                     [](const StationHealth &h) { return h.timeout.has_value(); }))
        return;
    w.Family("vantor_poll_reply_timeout_seconds", "gauge",
             "The station's reply time-out, for a reply of no wire time: learnt from its "
             "latency once it has answered 20 times.",
             "seconds");
    for (auto it = stations.begin(); it != stations.end(); ++it)
        if (it.value().timeout)
            w.Sample("", StationLabel(it.key()),
                     Number(std::chrono::duration<double>(it.value().timeout->value).count()));
    w.Family("vantor_poll_reply_timeout_learnt", "gauge",
             "1 once the station's reply time-out is learnt, 0 while it is the first one.");
    for (auto it = stations.begin(); it != stations.end(); ++it)
        if (it.value().timeout)
            w.Sample("", StationLabel(it.key()), it.value().timeout->learnt ? "1" : "0");
    w.Family("vantor_poll_reply_timeout_age_seconds", "gauge",
             "Since the station's learnt reply time-out last changed.", "seconds");
    for (auto it = stations.begin(); it != stations.end(); ++it)
        if (it.value().timeout && it.value().timeout->changedAgo)
            w.Sample(
                "", StationLabel(it.key()),
                Number(std::chrono::duration<double>(*it.value().timeout->changedAgo).count()));
}

void BusLoad(Writer &w, const Snapshot &s) {
    w.Family("vantor_poll_bus_wire_seconds", "counter",
             "Time the station's exchanges took on the wire: their characters and silences.",
             "seconds");
    for (auto it = s.stations.begin(); it != s.stations.end(); ++it)
        w.Sample("_total", StationLabel(it.key()), Number(it.value().busLoad.wireSeconds));
    w.Family("vantor_poll_bus_load_ratio", "gauge",
             "The station's share of the line over the window, a decayed average.", "ratio");
    for (auto it = s.stations.begin(); it != s.stations.end(); ++it)
        for (std::size_t win = 0; win < kBusLoadMinutes.size(); ++win)
            w.Sample("", StationLabel(it.key()) + Labels{{"window", Window(win)}},
                     Number(it.value().busLoad.shares[win]));
    const auto variable = [](const ValueSnapshot &v) {
        return StationLabel(v.var->station) + Labels{{"variable", v.var->name}};
    };
    w.Family("vantor_poll_variable_bus_wire_seconds", "counter",
             "The variable's part of the wire time of the reads that cover it, and its writes'.",
             "seconds");
    for (const ValueSnapshot &value : s.values)
        w.Sample("_total", variable(value), Number(value.busLoad.wireSeconds));
    w.Family("vantor_poll_variable_bus_load_ratio", "gauge",
             "The variable's share of the line over the window, a decayed average.", "ratio");
    for (const ValueSnapshot &value : s.values)
        for (std::size_t win = 0; win < kBusLoadMinutes.size(); ++win)
            w.Sample("", variable(value) + Labels{{"window", Window(win)}},
                     Number(value.busLoad.shares[win]));
}

void Run(Writer &w, const MetricsInput &input) {
    const RunStats &stats = input.snapshot.stats;
    w.Family("vantor_poll_cycles", "counter", "Poll cycles ended.");
    w.Sample("_total", {}, Number(stats.cycles));
    w.Family("vantor_poll_cycle_duration_seconds", "histogram",
             "From a cycle's first request to the next cycle's.", "seconds");
    w.Histogram({}, stats.cycleTimes);
    w.Family("vantor_poll_link_losses", "counter",
             "Times the link was lost: the device hung up or failed, the connection closed.");
    w.Sample("_total", {}, Number(stats.linkLosses));
    w.Family("vantor_poll_link_up", "gauge", "1 while the link is open, 0 while it is lost.");
    w.Sample("", {}, Number(uint64_t(input.snapshot.linkDown ? 0 : 1)));
    if (!input.mqtt)
        return;
    w.Family("vantor_poll_mqtt_queue_depth", "gauge", "Messages waiting for the MQTT broker.");
    w.Sample("", {}, Number(input.mqtt->depth));
    w.Family("vantor_poll_mqtt_dropped_messages", "counter",
             "Messages given up: dropped from the full queue or refused by the MQTT library.");
    w.Sample("_total", {}, Number(input.mqtt->dropped));
}

} // namespace

QByteArray OpenMetricsText(const MetricsInput &input) {
    Writer w;
    Stations(w, input.snapshot.stations);
    Timeouts(w, input.snapshot.stations);
    BusLoad(w, input.snapshot);
    Run(w, input);
    return w.Text();
}

} // namespace vantor::poll
