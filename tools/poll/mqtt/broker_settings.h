// Where the MQTT broker is and how to log in to it: all the client needs to
// connect. The command line and the configuration file fill it in; the client
// takes it as it is.
#ifndef VANTOR_POLL_BROKER_SETTINGS_H
#define VANTOR_POLL_BROKER_SETTINGS_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace vantor::poll {

struct BrokerSettings {
    QString host;
    int port = 1883;
    bool tls = false;
    QString caFile; // empty with tls: the system's trusted authorities
    QString certFile;
    QString keyFile;
    QString user;
    QByteArray password; // from a file or the environment, never an argument
    bool passwordGiven = false;
    QString clientId;
};

} // namespace vantor::poll

#endif
