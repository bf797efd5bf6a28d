#include "mqtt/mqtt_bridge.h"

#include "engine/snapshot_json.h"

#include <algorithm>

namespace vantor::poll {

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

void MqttBridge::AfterStep(const StepResult &step) {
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
    // A change goes out after the exchange that made it; a link lost or back
    // changes every status, and every station's state goes out at once.
    if (step.exchanged || step.linkChanged)
        UpdateValues(step.touched, now);
    if (gateway_.HealthDue(now) || (step.linkChanged && gateway_.HealthOn())) {
        const Snapshot snapshot = session_.TakeSnapshot();
        QMap<int, QJsonObject> stations;
        for (auto it = snapshot.stations.begin(); it != snapshot.stations.end(); ++it)
            stations.insert(it.key(), StationJson(it.key(), it.value()));
        gateway_.PublishHealth(stations, now);
    }
}

// Only what the exchange touched, and what --mqtt-every wants again; the
// first look takes every variable, so that each one's status is on the
// broker from the start.
void MqttBridge::UpdateValues(const std::vector<int> &touched, MqttGateway::SteadyTime now) {
    QList<ValueSnapshot> values;
    if (!lookedAtAll_) {
        values = session_.TakeValues();
        lookedAtAll_ = true;
    } else {
        std::vector<int> look = touched;
        const QList<const Variable *> due = gateway_.TakeDue(now);
        if (!due.isEmpty()) {
            for (const Variable *var : due)
                look.push_back(session_.IndexOf(*var));
            std::sort(look.begin(), look.end());
            look.erase(std::unique(look.begin(), look.end()), look.end());
        }
        values = session_.TakeValuesOf(look);
    }
    gateway_.Update(GatewayValues(values, std::chrono::system_clock::now()), now);
}

} // namespace vantor::poll
