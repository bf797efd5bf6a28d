// A real mosquitto broker for the tests, started on a free localhost port
// with a configuration of its own (never the system's service), and a
// subscriber that collects what arrives.
#ifndef VANTOR_TESTS_SUPPORT_MQTT_BROKER_H
#define VANTOR_TESTS_SUPPORT_MQTT_BROKER_H

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QList>
#include <QtCore/QProcess>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>
#include <mosquitto.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace vantor::test {

// Bounded waits for events; a test fails, it never hangs.
constexpr std::chrono::seconds kEventWait{15};

inline bool RunQuietly(const QString &program, const QStringList &args) {
    QProcess process;
    process.start(program, args);
    return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

inline int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

inline bool PortOpen(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool open = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    return open;
}

// A certificate authority made for one test, and what it signed: a server
// certificate for localhost and a client certificate.
class TestCa {
  public:
    TestCa() {
        const QString d = dir_.path() + QLatin1Char('/');
        // The broker reads them as user mosquitto when the tests run as root.
        QFile::setPermissions(dir_.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                               QFile::ReadOther | QFile::ExeOther);
        ok_ = RunQuietly(QStringLiteral("openssl"),
                         {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                          "/CN=vantor test CA", "-keyout", d + "ca.key", "-out", d + "ca.crt"}) &&
              RunQuietly(QStringLiteral("openssl"),
                         {"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
                          "-keyout", d + "server.key", "-out", d + "server.csr"}) &&
              WriteExt(d + "ext.cnf") &&
              RunQuietly(QStringLiteral("openssl"),
                         {"x509", "-req", "-in", d + "server.csr", "-CA", d + "ca.crt", "-CAkey",
                          d + "ca.key", "-CAcreateserial", "-days", "2", "-extfile", d + "ext.cnf",
                          "-out", d + "server.crt"}) &&
              QFile::setPermissions(d + "server.key", QFile::ReadOwner | QFile::ReadOther) &&
              RunQuietly(QStringLiteral("openssl"),
                         {"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=gateway", "-keyout",
                          d + "client.key", "-out", d + "client.csr"}) &&
              RunQuietly(QStringLiteral("openssl"),
                         {"x509", "-req", "-in", d + "client.csr", "-CA", d + "ca.crt", "-CAkey",
                          d + "ca.key", "-CAcreateserial", "-days", "2", "-out", d + "client.crt"});
    }
    bool Ok() const { return ok_; }
    QString File(const char *name) const { return dir_.filePath(QLatin1String(name)); }

  private:
    static bool WriteExt(const QString &path) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) &&
               file.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n") > 0;
    }
    QTemporaryDir dir_;
    bool ok_ = false;
};

class Broker {
  public:
    struct Setup {
        const TestCa *tls = nullptr;          // TLS listener with this CA's certificate
        QList<QPair<QString, QString>> users; // password file: anonymous refused
        bool clientCertificates = false;      // the TLS listener asks for one
    };

    Broker() : Broker(Setup{}) {}
    explicit Broker(Setup setup) : setup_(setup), port_(FreePort()) {
        // Started as root, mosquitto reads its files as user mosquitto.
        QFile::setPermissions(dir_.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                               QFile::ReadOther | QFile::ExeOther);
        WriteConfig();
        Start();
    }
    ~Broker() { Stop(); }

    int Port() const { return port_; }
    QString Log() const {
        QFile file(dir_.filePath(QStringLiteral("log")));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    void Start() {
        process_.setStandardOutputFile(dir_.filePath(QStringLiteral("log")), QIODevice::Append);
        process_.setStandardErrorFile(dir_.filePath(QStringLiteral("log")), QIODevice::Append);
        // Line-buffered, so that the log shows what happened so far.
        process_.start(QStringLiteral("stdbuf"),
                       {QStringLiteral("-oL"), QStringLiteral("mosquitto"), QStringLiteral("-c"),
                        dir_.filePath(QStringLiteral("mosquitto.conf"))});
        ASSERT_TRUE(process_.waitForStarted(10000)) << "mosquitto is not installed";
        const auto until = std::chrono::steady_clock::now() + kEventWait;
        while (!PortOpen(port_) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(PortOpen(port_)) << Log().toStdString();
    }
    // A broker without persistence forgets every retained message.
    void Stop() {
        if (process_.state() == QProcess::NotRunning)
            return;
        process_.terminate();
        if (!process_.waitForFinished(10000))
            process_.kill();
        process_.waitForFinished();
    }

  private:
    void WriteConfig() {
        // No queue limit: a client slowed by a sanitizer must still get every
        // message a flood sends it, or a test of bounds would see fewer.
        QString config = QStringLiteral("listener %1 127.0.0.1\npersistence false\n"
                                        "max_queued_messages 0\n"
                                        "log_dest stdout\nlog_type all\n")
                             .arg(port_);
        if (setup_.users.isEmpty()) {
            config += QStringLiteral("allow_anonymous true\n");
        } else {
            const QString file = dir_.filePath(QStringLiteral("passwords"));
            QFile(file).open(QIODevice::WriteOnly);
            for (const auto &user : setup_.users)
                EXPECT_TRUE(RunQuietly(QStringLiteral("mosquitto_passwd"),
                                       {QStringLiteral("-b"), file, user.first, user.second}));
            QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
            config += QStringLiteral("allow_anonymous false\npassword_file %1\n").arg(file);
        }
        if (setup_.tls)
            config += QStringLiteral("cafile %1\ncertfile %2\nkeyfile %3\n")
                          .arg(setup_.tls->File("ca.crt"), setup_.tls->File("server.crt"),
                               setup_.tls->File("server.key"));
        if (setup_.clientCertificates)
            config += QStringLiteral("require_certificate true\n");
        QFile file(dir_.filePath(QStringLiteral("mosquitto.conf")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(config.toUtf8());
    }

    QTemporaryDir dir_;
    Setup setup_;
    int port_;
    QProcess process_;
};

struct Received {
    QByteArray topic;
    QByteArray payload;
    bool retained = false;
};

// A plain libmosquitto client: subscribes to `filter` and keeps every
// message, for the test to wait on.
class Subscriber {
  public:
    Subscriber(int port, const char *filter, const QString &caFile = QString()) : filter_(filter) {
        mosquitto_lib_init();
        mosq_ = mosquitto_new(nullptr, true, this);
        if (!caFile.isEmpty())
            mosquitto_tls_set(mosq_, caFile.toLocal8Bit().constData(), nullptr, nullptr, nullptr,
                              nullptr);
        mosquitto_connect_callback_set(mosq_, [](mosquitto *m, void *self, int rc) {
            if (rc == 0)
                mosquitto_subscribe(m, nullptr, static_cast<Subscriber *>(self)->filter_, 1);
        });
        mosquitto_subscribe_callback_set(mosq_, [](mosquitto *, void *self, int, int, const int *) {
            auto *s = static_cast<Subscriber *>(self);
            std::lock_guard<std::mutex> lock(s->mutex_);
            s->subscribed_ = true;
            s->changed_.notify_all();
        });
        mosquitto_message_callback_set(
            mosq_, [](mosquitto *, void *self, const mosquitto_message *m) {
                auto *s = static_cast<Subscriber *>(self);
                std::lock_guard<std::mutex> lock(s->mutex_);
                s->messages_ << Received{
                    m->topic, QByteArray(static_cast<const char *>(m->payload), m->payloadlen),
                    m->retain};
                s->changed_.notify_all();
            });
        mosquitto_connect(mosq_, caFile.isEmpty() ? "127.0.0.1" : "localhost", port, 30);
        mosquitto_loop_start(mosq_);
        std::unique_lock<std::mutex> lock(mutex_);
        EXPECT_TRUE(changed_.wait_for(lock, kEventWait, [this] { return subscribed_; }))
            << "the test's subscriber did not get its subscription";
    }
    ~Subscriber() {
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, false);
        mosquitto_destroy(mosq_);
    }

    // The first message (from the `from`th on) that matches, or nothing
    // after a bounded wait.
    std::optional<Received> WaitFor(const std::function<bool(const Received &)> &match,
                                    int from = 0, std::chrono::milliseconds wait = kEventWait) {
        std::unique_lock<std::mutex> lock(mutex_);
        std::optional<Received> found;
        changed_.wait_for(lock, wait, [&] {
            for (int i = from; i < messages_.size(); ++i)
                if (match(messages_[i])) {
                    found = messages_[i];
                    return true;
                }
            return false;
        });
        return found;
    }
    std::optional<Received> WaitFor(const QByteArray &topic, const QByteArray &payload) {
        return WaitFor([&](const Received &r) { return r.topic == topic && r.payload == payload; });
    }
    std::optional<QByteArray> WaitForTopic(const QByteArray &topic) {
        const auto found = WaitFor([&](const Received &r) { return r.topic == topic; });
        return found ? std::optional<QByteArray>(found->payload) : std::nullopt;
    }
    QList<Received> Messages() {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }
    void Publish(const QByteArray &topic, const QByteArray &payload, bool retain = false) {
        mosquitto_publish(mosq_, nullptr, topic.constData(), static_cast<int>(payload.size()),
                          payload.constData(), 1, retain);
    }

  private:
    const char *filter_;
    mosquitto *mosq_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool subscribed_ = false;
    QList<Received> messages_;
};

} // namespace vantor::test

#endif
