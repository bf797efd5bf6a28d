// Between the poll loop and the MQTT gateway: after each step of the loop it
// submits the writes that came from the broker, the way --commands does, so
// that each is followed to its outcome and answered; and after each exchange
// it hands the gateway the values and statuses of the variables that the
// exchange touched, and the stations' health when it is due.
#ifndef VANTOR_POLL_MQTT_BRIDGE_H
#define VANTOR_POLL_MQTT_BRIDGE_H

#include "engine/poll_session.h"
#include "mqtt/mqtt_gateway.h"

#include <vector>

namespace vantor::poll {

class MqttBridge {
  public:
    MqttBridge(PollSession &session, MqttGateway &gateway) : session_(session), gateway_(gateway) {}

    // After each step of the poll loop; an empty `step` (nothing exchanged)
    // between steps, so that the broker's writes are taken all the same.
    void AfterStep(const StepResult &step);

  private:
    void UpdateValues(const std::vector<int> &touched, MqttGateway::SteadyTime now);

    PollSession &session_;
    MqttGateway &gateway_;
    bool lookedAtAll_ = false;
};

// A snapshot's value as the gateway takes it.
GatewayValue GatewayValueOf(const ValueSnapshot &value, std::chrono::system_clock::time_point now);

} // namespace vantor::poll

#endif
