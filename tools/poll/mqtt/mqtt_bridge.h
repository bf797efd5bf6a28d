// Between the poll loop and the MQTT gateway: after each step of the loop it
// submits the writes that came from the broker, the way --commands does, so
// that each is followed to its outcome and answered; and after each exchange
// it hands the gateway the values and their statuses, and the stations'
// health when it is due.
#ifndef VANTOR_POLL_MQTT_BRIDGE_H
#define VANTOR_POLL_MQTT_BRIDGE_H

#include "engine/poll_session.h"
#include "mqtt/mqtt_gateway.h"

namespace vantor::poll {

class MqttBridge {
  public:
    MqttBridge(PollSession &session, MqttGateway &gateway) : session_(session), gateway_(gateway) {}

    // `exchanged`: the step had an exchange, whose reply may have changed values.
    void AfterStep(bool exchanged);

  private:
    // Between two scans of the values at least this many times the time a
    // scan takes: the gateway's share of the poll loop stays at 5 % or less.
    static constexpr int kScanSpacing = 20;

    PollSession &session_;
    MqttGateway &gateway_;
    std::chrono::steady_clock::time_point nextScan_{};
};

// The snapshot's values as the gateway takes them.
QList<GatewayValue> GatewayValues(const QList<ValueSnapshot> &snapshot,
                                  std::chrono::system_clock::time_point now);

} // namespace vantor::poll

#endif
