#include "mqtt/mqtt_client.h"

#include <mosquitto.h>

#include <algorithm>
#include <cstdio>

namespace vantor::poll {
namespace {

// libmosquitto wants one initialisation per process before any client.
void InitLibraryOnce() {
    static const int initialised = mosquitto_lib_init();
    (void)initialised;
}

QString Describe(int rc) { return QString::fromUtf8(mosquitto_strerror(rc)); }

// A connection attempt that has not been answered by then (a broker host
// that drops our packets) counts as failed.
constexpr std::chrono::seconds kConnectTimeout{10};
// How long the disconnect may take at the end.
constexpr std::chrono::seconds kGoodbyeWait{2};

} // namespace

void OutgoingQueue::Push(MqttMessage message) {
    if (message.retain && message.kind == MessageKind::Kept) {
        const auto same =
            std::find_if(messages_.begin(), messages_.end(), [&](const MqttMessage &m) {
                return m.retain && m.topic == message.topic;
            });
        if (same != messages_.end())
            messages_.erase(same);
    }
    if (messages_.size() >= limit_) {
        for (MessageKind kind : {MessageKind::Value, MessageKind::Health}) {
            const auto oldest =
                std::find_if(messages_.begin(), messages_.end(),
                             [kind](const MqttMessage &m) { return m.kind == kind; });
            if (oldest != messages_.end()) {
                messages_.erase(oldest);
                ++dropped_;
                break;
            }
        }
    }
    if (messages_.size() >= limit_ && message.kind != MessageKind::Kept) {
        ++dropped_;
        return;
    }
    messages_.push_back(std::move(message));
}

MqttMessage OutgoingQueue::PopFront() {
    MqttMessage message = std::move(messages_.front());
    messages_.pop_front();
    return message;
}

MqttClient::MqttClient(MqttClientConfig config)
    : config_(std::move(config)), queue_(config_.queueLimit) {
    InitLibraryOnce();
}

MqttClient::~MqttClient() {
    if (thread_.joinable())
        Stop(MqttMessage{}, std::chrono::milliseconds(0));
    if (mosq_)
        mosquitto_destroy(mosq_);
}

bool MqttClient::Start(QString *error) {
    const BrokerSettings &broker = config_.broker;
    const QByteArray id = broker.clientId.toUtf8();
    mosq_ = mosquitto_new(id.constData(), true, this);
    if (!mosq_) {
        *error = QStringLiteral("mqtt: cannot create a client");
        return false;
    }
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // A change goes out at once, not when the broker's last ack comes back.
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    // Our own thread runs the loop; libmosquitto must still lock, as the
    // poll loop publishes from another thread.
    mosquitto_threaded_set(mosq_, true);
    mosquitto_connect_callback_set(mosq_, &MqttClient::OnConnect);
    mosquitto_disconnect_callback_set(mosq_, &MqttClient::OnDisconnect);
    mosquitto_publish_callback_set(mosq_, &MqttClient::OnPublish);
    mosquitto_message_callback_set(mosq_, &MqttClient::OnMessage);
    int rc = MOSQ_ERR_SUCCESS;
    if (broker.passwordGiven || !broker.user.isEmpty()) {
        rc =
            mosquitto_username_pw_set(mosq_, broker.user.toUtf8().constData(),
                                      broker.passwordGiven ? broker.password.constData() : nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            *error = QStringLiteral("mqtt: user name not accepted: %1").arg(Describe(rc));
            return false;
        }
    }
    if (!config_.will.topic.isEmpty()) {
        rc = mosquitto_will_set(
            mosq_, config_.will.topic.constData(), static_cast<int>(config_.will.payload.size()),
            config_.will.payload.constData(), config_.will.qos, config_.will.retain);
        if (rc != MOSQ_ERR_SUCCESS) {
            *error = QStringLiteral("mqtt: last will not accepted: %1").arg(Describe(rc));
            return false;
        }
    }
    if (broker.tls) {
        const QByteArray ca = broker.caFile.toLocal8Bit();
        const QByteArray cert = broker.certFile.toLocal8Bit();
        const QByteArray key = broker.keyFile.toLocal8Bit();
        if (ca.isEmpty())
            mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        rc = mosquitto_tls_set(mosq_, ca.isEmpty() ? nullptr : ca.constData(), nullptr,
                               cert.isEmpty() ? nullptr : cert.constData(),
                               key.isEmpty() ? nullptr : key.constData(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            *error = QStringLiteral("mqtt: TLS files not usable (--mqtt-cafile, --mqtt-cert, "
                                    "--mqtt-key): %1")
                         .arg(Describe(rc));
            return false;
        }
    }
    thread_ = std::thread(&MqttClient::NetworkLoop, this);
    return true;
}

void MqttClient::NetworkLoop() {
    const QByteArray host = config_.broker.host.toUtf8();
    std::chrono::milliseconds delay = config_.firstRetry;
    int rc = mosquitto_connect_async(mosq_, host.constData(), config_.broker.port,
                                     config_.keepAliveSeconds);
    auto attemptStarted = std::chrono::steady_clock::now();
    bool failureLogged = false;
    for (;;) {
        bool connected = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // A broker that reads nothing more never takes the goodbye.
            if (stopping_ && (!connected_ || rc != MOSQ_ERR_SUCCESS ||
                              std::chrono::steady_clock::now() > stopDeadline_))
                break;
            connected = connected_;
        }
        if (rc == MOSQ_ERR_SUCCESS) {
            rc = mosquitto_loop(mosq_, 250, 1);
            if (rc == MOSQ_ERR_SUCCESS &&
                (connected || std::chrono::steady_clock::now() - attemptStarted < kConnectTimeout))
                continue;
        }
        if (connected) {
            delay = config_.firstRetry;
            failureLogged = false;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_)
                break;
        }
        if (!failureLogged) {
            Log(QStringLiteral("cannot reach the broker at %1:%2 (%3); retrying, first in %4 s")
                    .arg(config_.broker.host)
                    .arg(config_.broker.port)
                    .arg(rc == MOSQ_ERR_SUCCESS ? QStringLiteral("no answer") : Describe(rc))
                    .arg(delay.count() / 1000.0));
            failureLogged = true;
        }
        WaitBeforeRetry(delay);
        delay = std::min(delay * 2, config_.longestRetry);
        rc = mosquitto_reconnect_async(mosq_);
        attemptStarted = std::chrono::steady_clock::now();
    }
}

void MqttClient::WaitBeforeRetry(std::chrono::milliseconds delay) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, delay, [this] { return stopping_; });
}

void MqttClient::OnConnect(mosquitto *, void *self, int rc) {
    auto *client = static_cast<MqttClient *>(self);
    std::lock_guard<std::mutex> lock(client->mutex_);
    if (rc != 0) {
        const QString reason = QString::fromUtf8(mosquitto_connack_string(rc));
        if (!client->everConnected_ && client->refusal_.isEmpty())
            client->refusal_ = QStringLiteral("the broker at %1:%2 refused the login: %3")
                                   .arg(client->config_.broker.host)
                                   .arg(client->config_.broker.port)
                                   .arg(reason);
        client->Log(QStringLiteral("the broker refused the login: %1").arg(reason));
        client->changed_.notify_all();
        return;
    }
    client->Log(QStringLiteral("connected to %1:%2")
                    .arg(client->config_.broker.host)
                    .arg(client->config_.broker.port));
    client->connected_ = true;
    client->everConnected_ = true;
    ++client->connection_;
    for (const QByteArray &topic : client->subscriptions_)
        mosquitto_subscribe(client->mosq_, nullptr, topic.constData(), 1);
    client->toRepublish_ = client->retained_.keys();
    client->PumpLocked();
}

void MqttClient::OnDisconnect(mosquitto *, void *self, int rc) {
    auto *client = static_cast<MqttClient *>(self);
    std::lock_guard<std::mutex> lock(client->mutex_);
    if (client->connected_ && !client->stopping_)
        client->Log(
            QStringLiteral("lost the broker (%1); queueing until it is back").arg(Describe(rc)));
    client->connected_ = false;
    client->inFlight_.clear();
    client->toRepublish_.clear();
    client->changed_.notify_all();
}

void MqttClient::OnPublish(mosquitto *, void *self, int mid) {
    auto *client = static_cast<MqttClient *>(self);
    std::lock_guard<std::mutex> lock(client->mutex_);
    client->inFlight_.erase(mid);
    client->PumpLocked();
    client->changed_.notify_all();
}

void MqttClient::OnMessage(mosquitto *, void *self, const mosquitto_message *message) {
    auto *client = static_cast<MqttClient *>(self);
    if (!client->onMessage)
        return;
    client->onMessage(QByteArray(message->topic),
                      QByteArray(static_cast<const char *>(message->payload), message->payloadlen),
                      message->retain);
}

void MqttClient::Publish(MqttMessage message) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (message.retain)
        retained_[message.topic] = Retained{message, 0};
    queue_.Push(std::move(message));
    PumpLocked();
}

void MqttClient::PumpLocked() {
    while (connected_ && inFlight_.size() < config_.inFlightLimit) {
        if (!queue_.Empty()) {
            MqttMessage message = queue_.PopFront();
            if (!SendLocked(message)) {
                queue_.PushFront(std::move(message));
                return;
            }
        } else if (!toRepublish_.isEmpty()) {
            const QByteArray topic = toRepublish_.takeLast();
            const auto it = retained_.constFind(topic);
            if (it != retained_.constEnd() && it->sentIn != connection_ &&
                !SendLocked(it->message)) {
                toRepublish_ << topic;
                return;
            }
        } else {
            return;
        }
    }
}

bool MqttClient::SendLocked(const MqttMessage &message) {
    int mid = 0;
    const int rc = mosquitto_publish(mosq_, &mid, message.topic.constData(),
                                     static_cast<int>(message.payload.size()),
                                     message.payload.constData(), message.qos, message.retain);
    if (rc == MOSQ_ERR_NO_CONN) {
        connected_ = false;
        return false;
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        Log(QStringLiteral("cannot publish to %1: %2")
                .arg(QString::fromUtf8(message.topic), Describe(rc)));
        ++refusedByLibrary_;
        return true;
    }
    inFlight_.insert(mid);
    if (message.retain) {
        auto it = retained_.find(message.topic);
        if (it != retained_.end() && it->message.payload == message.payload)
            it->sentIn = connection_;
    }
    return true;
}

void MqttClient::Stop(MqttMessage last, std::chrono::milliseconds wait) {
    if (!thread_.joinable())
        return;
    if (!last.topic.isEmpty())
        Publish(std::move(last));
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, wait, [this] {
            return !connected_ || (queue_.Empty() && toRepublish_.isEmpty() && inFlight_.empty());
        });
        stopping_ = true;
        stopDeadline_ = std::chrono::steady_clock::now() + kGoodbyeWait;
        changed_.notify_all();
    }
    mosquitto_disconnect(mosq_);
    thread_.join();
}

uint64_t MqttClient::Dropped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.Dropped() + refusedByLibrary_;
}

std::size_t MqttClient::QueueDepth() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.Size();
}

QString MqttClient::Refusal() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return refusal_;
}

void MqttClient::Log(const QString &text) const {
    std::fprintf(stderr, "vantor-poll: mqtt: %s\n", text.toLocal8Bit().constData());
}

} // namespace vantor::poll
