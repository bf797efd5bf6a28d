// A run's metrics in the OpenMetrics text format: every station's counters,
// state, reply latency and share of the line, every variable's share, the
// cycles and their times, and the gateway's queue when there is one.
#ifndef VANTOR_POLL_EXPOSITION_H
#define VANTOR_POLL_EXPOSITION_H

#include "engine/snapshot.h"

#include <QtCore/QByteArray>

#include <cstdint>
#include <optional>

namespace vantor::poll {

// The MQTT gateway's outgoing queue.
struct GatewayQueue {
    uint64_t depth = 0;   // messages waiting for the broker
    uint64_t dropped = 0; // given up since the start
};

// What one scrape shows: a snapshot the poll thread took.
struct MetricsInput {
    Snapshot snapshot;
    std::optional<GatewayQueue> mqtt; // with --mqtt only
};

// The exposition's media type, for the answer's Content-Type.
inline constexpr char kOpenMetricsType[] =
    "application/openmetrics-text; version=1.0.0; charset=utf-8";

// The whole exposition, ending with "# EOF".
QByteArray OpenMetricsText(const MetricsInput &input);

} // namespace vantor::poll

#endif
