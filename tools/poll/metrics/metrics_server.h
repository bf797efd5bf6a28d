// The metrics endpoint: GET /metrics and nothing else, served by libmicrohttpd
// on a thread of its own from the latest metrics the poll thread published.
// A scrape never reaches the poll loop: it renders a snapshot the loop handed
// over, under a lock held only to take or swap it.
#ifndef VANTOR_POLL_METRICS_SERVER_H
#define VANTOR_POLL_METRICS_SERVER_H

#include "config/metrics_settings.h"
#include "metrics/exposition.h"

#include <QtCore/QString>

#include <memory>
#include <mutex>

struct MHD_Daemon;

namespace vantor::poll {

class MetricsServer {
  public:
    MetricsServer() = default;
    ~MetricsServer() { Stop(); }
    MetricsServer(const MetricsServer &) = delete;
    MetricsServer &operator=(const MetricsServer &) = delete;

    // Listens at the settings' address; false with a message naming the
    // address and the problem (taken, not this host's, ...).
    bool Start(const MetricsSettings &settings, QString *error);
    void Stop();
    // Where it listens, with the port it got: "127.0.0.1:9464", "[::1]:9464".
    const QString &Address() const { return address_; }

    // What the scrapes show from now on.
    void Publish(MetricsInput input);
    // What was published last; empty before the first.
    std::shared_ptr<const MetricsInput> Latest() const;

  private:
    MHD_Daemon *daemon_ = nullptr;
    QString address_;
    mutable std::mutex mutex_;
    std::shared_ptr<const MetricsInput> latest_;
};

} // namespace vantor::poll

#endif
