#include "mqtt/mqtt_bridge.h"

#include "engine/snapshot_json.h"

#include <ctime>

namespace vantor::poll {
namespace {

std::chrono::nanoseconds ThreadCpuTime() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

} // namespace

QList<GatewayValue> GatewayValues(const QList<ValueSnapshot> &snapshot,
                                  std::chrono::system_clock::time_point now) {
    QList<GatewayValue> values;
    for (const ValueSnapshot &value : snapshot) {
        GatewayValue out{value.var, value.raw, QLatin1String(StatusName(value.status)),
                         std::nullopt, value.readAt};
        if (value.age)
            out.readAt =
                now - std::chrono::duration_cast<std::chrono::system_clock::duration>(*value.age);
        values << out;
    }
    return values;
}

void MqttBridge::AfterStep(bool exchanged) {
    for (const SetRequest &request : gateway_.TakeSetRequests()) {
        MqttGateway &gateway = gateway_;
        const Variable &var = *request.var;
        gateway.WriteBegun(var);
        session_.SubmitWrite(var, request.raw, [&gateway, &var](const RequestOutcome &outcome) {
            gateway.WriteEnded(var, outcome.ok, std::chrono::steady_clock::now());
            gateway.PublishResult(var, outcome.ok ? QString() : outcome.failure);
        });
    }
    const auto now = std::chrono::steady_clock::now();
    if (exchanged && now >= nextScan_) {
        const std::chrono::nanoseconds before = ThreadCpuTime();
        gateway_.Update(GatewayValues(session_.TakeValues(), std::chrono::system_clock::now()),
                        now);
        // A change goes out after the exchange that read it; with very many
        // variables the scan itself would slow the loop, so it waits its turn.
        // Its cost in CPU time: a scan the scheduler interrupted costs no more.
        nextScan_ = now + (ThreadCpuTime() - before) * kScanSpacing;
    }
    if (gateway_.HealthDue(now)) {
        const Snapshot snapshot = session_.TakeSnapshot();
        QMap<int, QJsonObject> stations;
        for (auto it = snapshot.stations.begin(); it != snapshot.stations.end(); ++it)
            stations.insert(it.key(), StationJson(it.key(), it.value()));
        gateway_.PublishHealth(stations, now);
    }
}

} // namespace vantor::poll
