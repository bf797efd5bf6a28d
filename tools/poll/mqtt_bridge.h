// Between the poll loop and the MQTT gateway: after each step of the loop it
// submits the writes that came from the broker, the way --commands does, so
// that each is followed to its outcome and answered; and it hands the gateway
// the values, their statuses and the stations' health.
#ifndef VANTOR_POLL_MQTT_BRIDGE_H
#define VANTOR_POLL_MQTT_BRIDGE_H

#include "mqtt_gateway.h"
#include "poll_session.h"

namespace vantor::poll {

class MqttBridge {
  public:
    MqttBridge(PollSession &session, MqttGateway &gateway) : session_(session), gateway_(gateway) {}

    void AfterStep(bool cycleEnded);

  private:
    void PublishSnapshot(std::chrono::steady_clock::time_point now);

    PollSession &session_;
    MqttGateway &gateway_;
};

// The snapshot's values as the gateway takes them.
QList<GatewayValue> GatewayValues(const Snapshot &snapshot,
                                  std::chrono::system_clock::time_point now);

} // namespace vantor::poll

#endif
