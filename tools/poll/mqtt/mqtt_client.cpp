#include "mqtt/mqtt_client.h"

#include <QtCore/QFile>

#include <mosquitto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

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
// How long a goodbye may take when the client goes without a word.
constexpr std::chrono::milliseconds kGoodbyeWait{100};
// While stopping, how often the deadline is looked at.
constexpr int kStoppingLoopMs = 10;
// Connections that end this soon after they were made, so many times in a
// row, are another client's doing.
constexpr std::chrono::seconds kShortConnection{10};
constexpr int kShortConnectionsToTell = 3;
// The first look ends when nothing more came for so long after the broker
// granted it (the retained messages come at once), or at the latest.
constexpr std::chrono::milliseconds kLookQuiet{300};
constexpr std::chrono::seconds kLookLongest{10};

// libmosquitto takes lists of filters as C strings.
std::vector<char *> CStrings(QList<QByteArray> &texts) {
    std::vector<char *> pointers;
    for (QByteArray &text : texts)
        pointers.push_back(text.data());
    return pointers;
}

// Why a connection attempt failed, in the words of what to look at.
QString AttemptFailure(int rc, bool tls) {
    switch (rc) {
    case MOSQ_ERR_SUCCESS:
        return QStringLiteral("no answer");
    case MOSQ_ERR_CONN_LOST:
        return tls ? QStringLiteral("it closed the connection before it answered the login")
                   : QStringLiteral("it closed the connection before it answered the login; a "
                                    "TLS port needs an mqtts:// URL");
    case MOSQ_ERR_TLS:
        return QStringLiteral("the TLS handshake failed: is it a TLS port, and is its certificate "
                              "for this host and signed by --mqtt-cafile or the system's "
                              "authorities?");
    default:
        return Describe(rc);
    }
}

// Nobody is there to type a key's pass phrase: OpenSSL would ask on the
// terminal at every connection attempt.
int RefusePassPhrase(char *, int, int, void *) { return 0; }

QString OpenSslReason() {
    char text[256] = {};
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    ERR_clear_error();
    return QString::fromLocal8Bit(text);
}

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// A PEM key, as the library reads it, but never with a pass phrase.
Key ReadKey(const QByteArray &path) {
    const std::unique_ptr<BIO, decltype(&BIO_free)> file(BIO_new_file(path.constData(), "r"),
                                                         &BIO_free);
    return Key(file ? PEM_read_bio_PrivateKey(file.get(), nullptr, &RefusePassPhrase, nullptr)
                    : nullptr,
               &EVP_PKEY_free);
}

// The TLS files are loaded once at the start, so that one that cannot work
// ends the run with its reason instead of failing every attempt.
bool CheckTlsFiles(const BrokerSettings &broker, QString *error) {
    const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(
        SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    if (!context) {
        *error = QStringLiteral("mqtt: TLS: %1").arg(OpenSslReason());
        return false;
    }
    ERR_clear_error();
    QString problem;
    Key privateKey(nullptr, &EVP_PKEY_free);
    const QByteArray ca = QFile::encodeName(broker.caFile);
    const QByteArray cert = QFile::encodeName(broker.certFile);
    const QByteArray key = QFile::encodeName(broker.keyFile);
    if (!ca.isEmpty() && SSL_CTX_load_verify_locations(context.get(), ca.constData(), nullptr) != 1)
        problem = QStringLiteral("--mqtt-cafile %1: no authority's certificate can be read from "
                                 "it")
                      .arg(broker.caFile);
    else if (!cert.isEmpty() &&
             SSL_CTX_use_certificate_chain_file(context.get(), cert.constData()) != 1)
        problem = QStringLiteral("--mqtt-cert %1: no certificate can be read from it")
                      .arg(broker.certFile);
    else if (!key.isEmpty() && !(privateKey = ReadKey(key)))
        problem = QStringLiteral("--mqtt-key %1: no key can be read from it (a key protected by "
                                 "a pass phrase cannot be used: no one is there to type it)")
                      .arg(broker.keyFile);
    else if (privateKey && SSL_CTX_use_PrivateKey(context.get(), privateKey.get()) != 1)
        problem = QStringLiteral("--mqtt-key %1 is not the key of --mqtt-cert %2")
                      .arg(broker.keyFile, broker.certFile);
    if (problem.isEmpty())
        return true;
    *error = QStringLiteral("mqtt: %1 (%2)").arg(problem, OpenSslReason());
    return false;
}

} // namespace

std::size_t OutgoingQueue::Size() const { return values_.size() + health_.size() + kept_.size(); }

OutgoingQueue::Entries &OutgoingQueue::ListOf(MessageKind kind) {
    switch (kind) {
    case MessageKind::Value:
        return values_;
    case MessageKind::Health:
        return health_;
    default:
        return kept_;
    }
}

void OutgoingQueue::Add(MqttMessage message, int64_t order, bool atFront) {
    Entries &list = ListOf(message.kind);
    const bool retain = message.retain;
    const auto entry =
        list.insert(atFront ? list.begin() : list.end(), Entry{std::move(message), order});
    if (retain)
        retained_.insert(entry->message.topic, Place{&list, entry});
}

void OutgoingQueue::Erase(Entries &list, Entries::iterator entry) {
    if (entry->message.retain)
        retained_.remove(entry->message.topic);
    list.erase(entry);
}

void OutgoingQueue::Push(MqttMessage message) {
    if (message.retain) {
        const auto same = retained_.constFind(message.topic);
        if (same != retained_.constEnd())
            Erase(*same->list, same->entry);
    }
    if (Size() >= limit_) {
        for (Entries *list : {&values_, &health_}) {
            if (!list->empty()) {
                Erase(*list, list->begin());
                ++dropped_;
                break;
            }
        }
    }
    if (Size() >= limit_ && message.kind != MessageKind::Kept) {
        ++dropped_;
        return;
    }
    Add(std::move(message), back_++, false);
}

void OutgoingQueue::PushFront(MqttMessage message) { Add(std::move(message), --front_, true); }

MqttMessage OutgoingQueue::PopFront() {
    Entries *first = nullptr;
    for (Entries *list : {&values_, &health_, &kept_})
        if (!list->empty() && (!first || list->front().order < first->front().order))
            first = list;
    MqttMessage message = std::move(first->front().message);
    if (message.retain)
        retained_.remove(message.topic);
    first->pop_front();
    return message;
}

std::vector<MqttMessage> OutgoingQueue::TakeUnretainedKept() {
    std::vector<MqttMessage> taken;
    for (auto entry = kept_.begin(); entry != kept_.end();) {
        if (entry->message.retain) {
            ++entry;
            continue;
        }
        taken.push_back(std::move(entry->message));
        entry = kept_.erase(entry);
    }
    return taken;
}

MqttClient::MqttClient(MqttClientConfig config)
    : config_(std::move(config)), queue_(config_.queueLimit) {
    InitLibraryOnce();
}

MqttClient::~MqttClient() {
    if (thread_.joinable())
        Stop(MqttMessage{}, kGoodbyeWait);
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
    mosquitto_subscribe_callback_set(mosq_, &MqttClient::OnSubscribe);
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
        if (!CheckTlsFiles(broker, error))
            return false;
        const QByteArray ca = broker.caFile.toLocal8Bit();
        const QByteArray cert = broker.certFile.toLocal8Bit();
        const QByteArray key = broker.keyFile.toLocal8Bit();
        // Without a file of our own, the system's authorities: OpenSSL's
        // default places (SSL_CERT_DIR and SSL_CERT_FILE where set). The
        // library wants a file or a folder all the same.
        if (ca.isEmpty())
            mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        rc = mosquitto_tls_set(mosq_, ca.isEmpty() ? nullptr : ca.constData(),
                               ca.isEmpty() ? X509_get_default_cert_dir() : nullptr,
                               cert.isEmpty() ? nullptr : cert.constData(),
                               key.isEmpty() ? nullptr : key.constData(), &RefusePassPhrase);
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
    uint64_t attemptAfter = 0; // connections made before the attempt
    bool failureLogged = false;
    for (;;) {
        bool connected = false;
        bool stopping = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // A broker that reads nothing more never takes the goodbye.
            if (stopping_ && (!connected_ || rc != MOSQ_ERR_SUCCESS ||
                              std::chrono::steady_clock::now() > stopDeadline_))
                break;
            connected = connected_;
            stopping = stopping_;
        }
        if (rc == MOSQ_ERR_SUCCESS) {
            rc = mosquitto_loop(mosq_, stopping ? kStoppingLoopMs : 250, 1);
            EndLookIfQuiet();
            if (rc == MOSQ_ERR_SUCCESS &&
                (connected || std::chrono::steady_clock::now() - attemptStarted < kConnectTimeout))
                continue;
        }
        bool madeConnection = false;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (stopping_)
                break;
            // Retrying a refused first login cannot help: the run ends.
            if (!refusal_.isEmpty()) {
                changed_.wait(lock, [this] { return stopping_; });
                break;
            }
            madeConnection = connection_ != attemptAfter;
            attemptAfter = connection_;
        }
        // A connection that worked and ended has been reported as lost.
        if (madeConnection) {
            delay = config_.firstRetry;
            failureLogged = false;
        } else if (!failureLogged) {
            Log(QStringLiteral("cannot reach the broker at %1:%2 (%3); retrying, first in %4 s")
                    .arg(config_.broker.host)
                    .arg(config_.broker.port)
                    .arg(AttemptFailure(rc, config_.broker.tls))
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
    client->ConnectedLocked();
    client->connected_ = true;
    client->everConnected_ = true;
    ++client->connection_;
    client->toRepublish_ = client->retained_.keys();
    if (!client->looked_ && !client->look_.filters.isEmpty()) {
        client->StartLookLocked();
        return;
    }
    client->SubscribeLocked();
    client->PumpLocked();
}

void MqttClient::SubscribeLocked() {
    for (const QByteArray &topic : subscriptions_)
        mosquitto_subscribe(mosq_, nullptr, topic.constData(), 1);
}

// Nothing is subscribed or sent while the look is under way: what it hears
// is judged, not taken as a write.
void MqttClient::StartLookLocked() {
    QList<QByteArray> filters = look_.filters;
    const std::vector<char *> pointers = CStrings(filters);
    const int rc = mosquitto_subscribe_multiple(mosq_, &lookMid_, static_cast<int>(pointers.size()),
                                                pointers.data(), 0, 0, nullptr);
    looking_ = rc == MOSQ_ERR_SUCCESS;
    lookStarted_ = std::chrono::steady_clock::now();
    lookQuietSince_.reset();
    if (!looking_) {
        Log(QStringLiteral("cannot look at the broker's topics before the start (%1)")
                .arg(Describe(rc)));
        EndLookLocked();
    }
}

void MqttClient::OnSubscribe(mosquitto *, void *self, int mid, int count, const int *granted) {
    auto *client = static_cast<MqttClient *>(self);
    std::lock_guard<std::mutex> lock(client->mutex_);
    if (!client->looking_ || mid != client->lookMid_)
        return;
    client->lookQuietSince_ = std::chrono::steady_clock::now();
    for (int i = 0; i < count && i < client->look_.filters.size(); ++i)
        if (granted[i] > 2) // 0x80: refused
            client->Log(QStringLiteral("the broker does not let us look at %1 before the start; "
                                       "what is there is not checked")
                            .arg(QString::fromUtf8(client->look_.filters[i])));
}

void MqttClient::LookedAtLocked(const QByteArray &topic, const QByteArray &payload) {
    if (lookQuietSince_)
        lookQuietSince_ = std::chrono::steady_clock::now();
    const QString verdict = look_.verdict(topic, payload);
    if (verdict.isEmpty() || !refusal_.isEmpty())
        return;
    refusal_ = verdict;
    Log(verdict);
    EndLookLocked();
    changed_.notify_all();
}

void MqttClient::EndLookIfQuiet() {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (looking_ && ((lookQuietSince_ && now - *lookQuietSince_ >= kLookQuiet) ||
                     now - lookStarted_ >= kLookLongest))
        EndLookLocked();
}

void MqttClient::EndLookLocked() {
    looking_ = false;
    looked_ = true;
    QList<QByteArray> filters = look_.filters;
    const std::vector<char *> pointers = CStrings(filters);
    mosquitto_unsubscribe_multiple(mosq_, nullptr, static_cast<int>(pointers.size()),
                                   pointers.data(), nullptr);
    if (!refusal_.isEmpty()) {
        mosquitto_disconnect(mosq_);
        return;
    }
    SubscribeLocked();
    PumpLocked();
}

void MqttClient::OnDisconnect(mosquitto *, void *self, int rc) {
    auto *client = static_cast<MqttClient *>(self);
    std::lock_guard<std::mutex> lock(client->mutex_);
    if (client->connectedAt_ && !client->stopping_ && client->refusal_.isEmpty()) {
        client->Log(
            QStringLiteral("lost the broker (%1); queueing until it is back").arg(Describe(rc)));
        client->LostLocked();
    }
    client->connectedAt_.reset();
    client->connected_ = false;
    client->looking_ = false; // a look cut short starts again at the next connection
    client->inFlight_.clear();
    client->toRepublish_.clear();
    client->changed_.notify_all();
}

// A clean session: what was published to the set topics while we were away
// is gone, and a write carried out late could do harm. The time away is told
// and counted instead.
void MqttClient::ConnectedLocked() {
    const auto now = std::chrono::steady_clock::now();
    const QString where = QStringLiteral("%1:%2").arg(config_.broker.host).arg(config_.broker.port);
    if (lostAt_) {
        const auto away = now - *lostAt_;
        ++away_.times;
        away_.total += away;
        Log(QStringLiteral("connected to %1 again after %2 s away; the writes published to the "
                           "set topics meanwhile were not received, and are not carried out")
                .arg(where)
                .arg(std::chrono::duration<double>(away).count(), 0, 'f', 1));
    } else {
        Log(QStringLiteral("connected to %1").arg(where));
    }
    connectedAt_ = now;
    lostAt_.reset();
}

// A broker that drops a connection right after it was made, again and again,
// most likely took it over for another client that logged in with our id.
void MqttClient::LostLocked() {
    const auto now = std::chrono::steady_clock::now();
    lostAt_ = now;
    shortInARow_ = now - *connectedAt_ < kShortConnection ? shortInARow_ + 1 : 0;
    if (shortInARow_ == kShortConnectionsToTell)
        Log(QStringLiteral("the broker dropped the connection right after it was made, %1 times "
                           "in a row: another client probably logs in with the same client id "
                           "\"%2\" (--mqtt-client-id)")
                .arg(kShortConnectionsToTell)
                .arg(config_.broker.clientId));
}

MqttClient::TimeAway MqttClient::Away() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return away_;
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
    const QByteArray topic(message->topic);
    const QByteArray payload(static_cast<const char *>(message->payload), message->payloadlen);
    {
        std::lock_guard<std::mutex> lock(client->mutex_);
        if (client->looking_) {
            client->LookedAtLocked(topic, payload);
            return;
        }
    }
    if (client->onMessage)
        client->onMessage(topic, payload, message->retain);
}

void MqttClient::Publish(MqttMessage message) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (message.retain)
        retained_[message.topic] = Retained{message, 0};
    queue_.Push(std::move(message));
    PumpLocked();
}

void MqttClient::PumpLocked() {
    while (connected_ && !looking_ && !stopping_ && inFlight_.size() < config_.inFlightLimit) {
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

// What still waits in the queue stays there: waiting for it could take
// seconds with a large state or a broker that reads slowly. The last message
// goes right behind what libmosquitto holds already, and the goodbye behind
// it; a broker that does not take them in time sees the connection end and
// publishes the will instead.
void MqttClient::Stop(MqttMessage last, std::chrono::milliseconds wait) {
    if (!thread_.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (connected_) {
            // A write's result still waiting goes ahead of the offline
            // status; the retained state waiting, which that status marks
            // as stale, does not.
            for (const MqttMessage &result : queue_.TakeUnretainedKept())
                SendLocked(result);
            if (!last.topic.isEmpty())
                SendLocked(last);
        }
        stopping_ = true;
        stopDeadline_ = std::chrono::steady_clock::now() + wait;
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
