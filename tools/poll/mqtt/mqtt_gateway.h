// vantor-poll as an MQTT gateway: the polled values, their statuses and the
// stations' health go to topics under one prefix, writes come back on each
// variable's "set" topic, and Home Assistant can discover every variable.
// The poll loop hands in what it has and takes the write requests out; the
// broker's pace never reaches it.
#ifndef VANTOR_POLL_MQTT_GATEWAY_H
#define VANTOR_POLL_MQTT_GATEWAY_H

#include "config/mqtt_settings.h"
#include "config/variables.h"
#include "mqtt/mqtt_client.h"

#include <QtCore/QJsonObject>
#include <QtCore/QMap>

#include <map>
#include <memory>
#include <optional>

namespace vantor::poll {

struct GatewayValue {
    const Variable *var = nullptr;
    QByteArray raw; // host encoding, as the driver keeps it
    QString status; // good, none, bad-address, offline
    std::optional<std::chrono::system_clock::time_point> readAt;     // last good read
    std::optional<std::chrono::steady_clock::time_point> readSteady; // the same, steady
};

struct SetRequest {
    const Variable *var = nullptr;
    QByteArray raw; // checked and encoded, ready for the driver
};

// The discovery config of one variable, and the topic it goes to.
struct DiscoveryEntry {
    QByteArray topic;
    QJsonObject config;
};

class MqttGateway {
  public:
    using SteadyTime = std::chrono::steady_clock::time_point;

    MqttGateway(const MqttSettings &settings, const QList<Variable> &variables);
    ~MqttGateway();

    // Every topic the gateway uses must be valid and its own: false with a
    // message naming the variable whose name makes a topic clash or break.
    static bool CheckTopics(const MqttSettings &settings, const QList<Variable> &variables,
                            QString *error);
    static QList<DiscoveryEntry> Discovery(const MqttSettings &settings,
                                           const QList<Variable> &variables);

    // Starts the connection and publishes the gateway's online status and
    // the discovery configs.
    bool Start(QString *error);
    // Publishes the offline status and disconnects.
    void Stop();

    // Publishes what changed, and what is due again.
    void Update(const QList<GatewayValue> &values, SteadyTime now);
    // The variables whose value is due to go out again (--mqtt-every) at
    // `now`, each handed out once, for the next Update; one whose value
    // cannot go out then (not good, say) goes out when it is next updated.
    QList<const Variable *> TakeDue(SteadyTime now);
    bool HealthDue(SteadyTime now) const;
    bool HealthOn() const { return settings_.healthSeconds > 0; }
    void PublishHealth(const QMap<int, QJsonObject> &stations, SteadyTime now);

    // Write requests received since the last call that are fit to send. Those
    // that are not (read-only variable, bad payload) got their result already.
    QList<SetRequest> TakeSetRequests();
    // `failure` empty: the write went through.
    void PublishResult(const Variable &var, const QString &failure);
    // A write of `var` handed to the poll loop, and its end. The local copy
    // shows a write's value before the PLC took it; until the write went
    // through, or a read after its failure, the value stays as last read.
    void WriteBegun(const Variable &var);
    void WriteEnded(const Variable &var, bool ok, SteadyTime now);

    QString Refusal() const { return client_->Refusal(); }
    uint64_t Dropped() const { return client_->Dropped(); }
    std::size_t QueueDepth() const { return client_->QueueDepth(); }

  private:
    using DueOrder = std::multimap<SteadyTime, const Variable *>; // by the last publication
    struct Published {
        QByteArray payload; // as compared: JSON without its time stamp
        QString status;
        std::optional<SteadyTime> at;
        // The value and its raw number as last published from a read, for
        // while a write's value must not show.
        std::optional<QJsonObject> json;
        QByteArray text;
        QString ts;
        std::optional<DueOrder::iterator> due; // until handed out by TakeDue
    };
    struct Writes {
        int open = 0;
        std::optional<SteadyTime> failedAt; // the last failure, no read since
    };
    struct Incoming {
        const Variable *var;
        QByteArray payload;
        bool retained;
    };

    QByteArray Topic(const QString &suffix) const;
    static QList<QByteArray> NeighbourFilters(const QString &prefix);
    QString AnotherGateway(const QByteArray &topic, const QByteArray &payload) const;
    void OnMessage(const QByteArray &topic, const QByteArray &payload, bool retained);
    void PublishValue(const GatewayValue &value, Published &last, SteadyTime now);
    bool Unconfirmed(const GatewayValue &value);

    const MqttSettings settings_;
    const QList<Variable> &variables_;
    std::unique_ptr<MqttClient> client_;
    QHash<QByteArray, const Variable *> setTopics_;
    QHash<const Variable *, Published> published_;
    DueOrder dueOrder_; // with --mqtt-every only
    QHash<const Variable *, Writes> writes_;
    std::optional<SteadyTime> lastHealth_;

    std::mutex incomingMutex_;
    QList<Incoming> incoming_;
    qsizetype incomingBytes_ = 0; // of their payloads
};

} // namespace vantor::poll

#endif
