#include "mqtt/mqtt_bridge.h"

#include "engine/snapshot_json.h"

#include <algorithm>

namespace vantor::poll {

namespace {

// Each status's text made once: one made for every value of every exchange
// would be an allocation each.
const QString &StatusText(ValueStatus status) {
    static const QString good = QLatin1String(StatusName(ValueStatus::Good));
    static const QString none = QLatin1String(StatusName(ValueStatus::None));
    static const QString badAddress = QLatin1String(StatusName(ValueStatus::BadAddress));
    static const QString offline = QLatin1String(StatusName(ValueStatus::Offline));
    switch (status) {
    case ValueStatus::Good:
        return good;
    case ValueStatus::BadAddress:
        return badAddress;
    case ValueStatus::Offline:
        return offline;
    case ValueStatus::None:
        break;
    }
    return none;
}

} // namespace

GatewayValue GatewayValueOf(const ValueSnapshot &value, std::chrono::system_clock::time_point now) {
    GatewayValue out{value.var, value.raw, StatusText(value.status), std::nullopt, value.readAt};
    if (value.age)
        out.readAt =
            now - std::chrono::duration_cast<std::chrono::system_clock::duration>(*value.age);
    return out;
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
        const Snapshot snapshot = session_.TakeSnapshot(false);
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
    const auto wallNow = std::chrono::system_clock::now();
    if (!lookedAtAll_) {
        for (const ValueSnapshot &value : session_.TakeValues())
            gateway_.Update(GatewayValueOf(value, wallNow), now);
        lookedAtAll_ = true;
        return;
    }
    std::vector<int> look = touched;
    const QList<const Variable *> due = gateway_.TakeDue(now);
    if (!due.isEmpty()) {
        for (const Variable *var : due)
            look.push_back(session_.IndexOf(*var));
        std::sort(look.begin(), look.end());
        look.erase(std::unique(look.begin(), look.end()), look.end());
    }
    // One at a time: a list of them would be an allocation more for each.
    for (const int index : look)
        gateway_.Update(GatewayValueOf(session_.ValueAtIndex(index), wallNow), now);
}

} // namespace vantor::poll
