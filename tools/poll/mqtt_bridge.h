// Between the poll loop and the MQTT gateway: after each step of the loop it
// carries out the writes that came from the broker, on the poll thread where
// the link is driven, and hands the gateway the values, their statuses and
// the stations' health.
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

// The gateway's statuses of the values in the snapshot.
QList<GatewayValue> GatewayValues(const Snapshot &snapshot,
                                  std::chrono::system_clock::time_point now);

} // namespace vantor::poll

#endif
