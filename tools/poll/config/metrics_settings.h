// Where vantor-poll serves its metrics, from --metrics [ADDR:PORT] or the
// variables file's "metrics".
#ifndef VANTOR_POLL_METRICS_SETTINGS_H
#define VANTOR_POLL_METRICS_SETTINGS_H

#include <QtCore/QString>

namespace vantor::poll {

struct MetricsSettings {
    bool enabled = false;
    // A numeric address only: a name would be looked up at every start, and
    // the endpoint stays on this host's loopback unless told otherwise.
    QString host = QStringLiteral("127.0.0.1");
    int port = 9464; // 0: any free port, which the run names at its start
};

// What --metrics takes without a value.
inline constexpr char kDefaultMetricsAddress[] = "127.0.0.1:9464";

// "ADDR:PORT" with a numeric IPv4 address, or "[ADDR]:PORT" with an IPv6
// one; false with a message naming what is wrong.
bool ParseMetricsAddress(const QString &text, MetricsSettings *settings, QString *error);

} // namespace vantor::poll

#endif
