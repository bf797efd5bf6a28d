// A connection to an MQTT broker that never makes its caller wait for the
// network: libmosquitto runs on a thread of its own, which connects, backs off
// and reconnects by itself. What cannot go out at once waits in a bounded
// queue; the latest retained message of every topic is kept and sent again
// after each reconnect, so that a broker that lost its state gets it back.
#ifndef VANTOR_POLL_MQTT_CLIENT_H
#define VANTOR_POLL_MQTT_CLIENT_H

#include "mqtt/broker_settings.h"

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

struct mosquitto;
struct mosquitto_message;

namespace vantor::poll {

// Which messages give way when the queue is full: values first, then
// periodic health; the rest (statuses, write results) are never dropped.
enum class MessageKind { Value, Health, Kept };

struct MqttMessage {
    QByteArray topic;
    QByteArray payload;
    int qos = 0;
    bool retain = false;
    MessageKind kind = MessageKind::Kept;
};

// Messages waiting for the broker, at most `limit` of them unless only kept
// messages are left to give way. A retained message replaces the queued one
// of its topic, which leaves its place for the back: the broker keeps only the
// latest anyway. Every step takes constant time, whatever the queue holds.
class OutgoingQueue {
  public:
    explicit OutgoingQueue(std::size_t limit) : limit_(limit) {}
    void Push(MqttMessage message);
    // Puts back a message just taken, before all the others.
    void PushFront(MqttMessage message);
    MqttMessage PopFront();
    // Takes out, in order, the kept messages that are not retained: a
    // write's result, which no later message stands for.
    std::vector<MqttMessage> TakeUnretainedKept();
    bool Empty() const { return Size() == 0; }
    std::size_t Size() const;
    uint64_t Dropped() const { return dropped_; }

  private:
    // The queue's order is that of `order`, over one list per kind, so that
    // the oldest message of a kind is at hand when one must give way.
    struct Entry {
        MqttMessage message;
        int64_t order;
    };
    using Entries = std::list<Entry>;
    struct Place {
        Entries *list;
        Entries::iterator entry;
    };

    Entries &ListOf(MessageKind kind);
    void Add(MqttMessage message, int64_t order, bool atFront);
    void Erase(Entries &list, Entries::iterator entry);

    std::size_t limit_;
    Entries values_;
    Entries health_;
    Entries kept_;
    QHash<QByteArray, Place> retained_; // the one queued message of each retained topic
    int64_t front_ = 0;                 // below every order given so far
    int64_t back_ = 0;                  // above it
    uint64_t dropped_ = 0;
};

struct MqttClientConfig {
    BrokerSettings broker;
    MqttMessage will;
    int keepAliveSeconds = 30;
    std::size_t queueLimit = 10000;
    std::size_t inFlightLimit = 1000; // handed to libmosquitto and not yet written
    std::chrono::milliseconds firstRetry{1000};
    std::chrono::milliseconds longestRetry{30000};
};

class MqttClient {
  public:
    explicit MqttClient(MqttClientConfig config);
    ~MqttClient();
    MqttClient(const MqttClient &) = delete;
    MqttClient &operator=(const MqttClient &) = delete;

    // Checks the settings with libmosquitto (TLS files, ...) and starts the
    // network thread; false with a message if they cannot work.
    bool Start(QString *error);
    // Sends the message, or queues it; returns at once.
    void Publish(MqttMessage message);
    // Topics subscribed at QoS 1 on every connect. Set before Start.
    void SetSubscriptions(const QList<QByteArray> &topics) { subscriptions_ = topics; }
    // Called on the network thread for every message received.
    std::function<void(const QByteArray &topic, const QByteArray &payload, bool retained)>
        onMessage;
    // A look at the broker once, at the first connection, before anything is
    // subscribed or published: the filters to listen to until they fall
    // quiet, and a verdict on each message heard there, empty when it is no
    // obstacle. A verdict ends the connection and stands as the refusal.
    struct FirstLook {
        QList<QByteArray> filters;
        std::function<QString(const QByteArray &topic, const QByteArray &payload)> verdict;
    };
    void SetFirstLook(FirstLook look) { look_ = std::move(look); } // before Start
    // Publishes `last` (e.g. an offline status) ahead of what is queued,
    // disconnects and stops the thread, within `wait` even when the broker
    // takes nothing more; what is queued is left unsent.
    void Stop(MqttMessage last, std::chrono::milliseconds wait);

    // Messages given up: dropped from the full queue or refused by libmosquitto.
    uint64_t Dropped() const;
    // Messages waiting in the queue for the broker.
    std::size_t QueueDepth() const;
    // Set when the broker refused the first login (bad user or password, not
    // authorised): retrying cannot help, the settings are wrong.
    QString Refusal() const;
    // The times the connection was lost and made again, and how long it was
    // away in all: the set messages published then were not received.
    struct TimeAway {
        uint64_t times = 0;
        std::chrono::steady_clock::duration total{};
    };
    TimeAway Away() const;

  private:
    struct Retained {
        MqttMessage message;
        uint64_t sentIn = 0; // connection number it was last sent in
    };

    static void OnConnect(mosquitto *, void *self, int rc);
    static void OnDisconnect(mosquitto *, void *self, int rc);
    static void OnPublish(mosquitto *, void *self, int mid);
    static void OnSubscribe(mosquitto *, void *self, int mid, int count, const int *granted);
    static void OnMessage(mosquitto *, void *self, const mosquitto_message *message);
    void NetworkLoop();
    void WaitBeforeRetry(std::chrono::milliseconds delay);
    void ConnectedLocked();
    void LostLocked();
    void SubscribeLocked();
    void StartLookLocked();
    void LookedAtLocked(const QByteArray &topic, const QByteArray &payload);
    void EndLookIfQuiet();
    void EndLookLocked();
    // Sends queued and retained messages while the connection takes them.
    void PumpLocked();
    bool SendLocked(const MqttMessage &message);
    void Log(const QString &text) const;

    const MqttClientConfig config_;
    mosquitto *mosq_ = nullptr;
    std::thread thread_;
    QList<QByteArray> subscriptions_;
    FirstLook look_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::chrono::steady_clock::time_point stopDeadline_{};
    bool connected_ = false;
    bool everConnected_ = false;
    uint64_t connection_ = 0;
    OutgoingQueue queue_;
    QHash<QByteArray, Retained> retained_;
    QList<QByteArray> toRepublish_;
    std::set<int> inFlight_;
    QString refusal_;
    uint64_t refusedByLibrary_ = 0;
    std::optional<std::chrono::steady_clock::time_point> connectedAt_; // while connected
    std::optional<std::chrono::steady_clock::time_point> lostAt_;      // while away after that
    int shortInARow_ = 0; // connections that ended right after they were made
    TimeAway away_;
    // The first look: under way until the broker has been quiet for a while
    // after its subscription was granted.
    bool looking_ = false;
    bool looked_ = false;
    int lookMid_ = 0;
    std::chrono::steady_clock::time_point lookStarted_{};
    std::optional<std::chrono::steady_clock::time_point> lookQuietSince_;
};

} // namespace vantor::poll

#endif
