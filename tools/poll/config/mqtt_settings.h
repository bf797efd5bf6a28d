// How vantor-poll reaches its MQTT broker and what it publishes there, from
// the --mqtt... options or the "mqtt" object of the configuration file.
#ifndef VANTOR_POLL_MQTT_SETTINGS_H
#define VANTOR_POLL_MQTT_SETTINGS_H

#include "mqtt/broker_settings.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace vantor::poll {

struct MqttSettings {
    bool enabled = false;
    BrokerSettings broker;
    QString topicPrefix; // without a trailing slash
    int valueQos = 0;
    double everySeconds = 0; // 0: values only on change
    bool json = false;
    double healthSeconds = 10; // 0: no health messages
    QString discoveryPrefix;   // empty: no Home Assistant discovery
};

// The environment variable that may hold the broker password.
inline constexpr char kPasswordVariable[] = "VANTOR_MQTT_PASSWORD";

// "mqtt://host[:port]" or "mqtts://host[:port]" (ports 1883 and 8883 by
// default); false with a message naming what is wrong.
bool ParseMqttUrl(const QString &url, MqttSettings *settings, QString *error);

// The first line of the file, without its line end, read as the variables
// file is (a regular file, no wait for a FIFO); `warning` says so when other
// users may read it.
bool ReadPasswordFile(const QString &path, QByteArray *password, QString *warning, QString *error);

} // namespace vantor::poll

#endif
