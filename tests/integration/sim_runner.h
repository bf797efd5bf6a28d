// vantor-sim and vantor-poll as processes for the tests: a running
// simulator on a pseudo-terminal, the host run against it, and the host's
// JSON output taken apart.
#ifndef VANTOR_TESTS_SIM_RUNNER_H
#define VANTOR_TESTS_SIM_RUNNER_H

#include "support/tool_process.h"

#include <csignal>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

namespace vantor::test {

inline const QString kPoll = QStringLiteral(VANTOR_POLL_PATH);
inline const QString kSim = QStringLiteral(VANTOR_SIM_PATH);

// A running simulator; stopped with SIGTERM, as a person's Ctrl-C would.
class Simulator {
  public:
    explicit Simulator(const QStringList &extra) {
        link_ = dir_.filePath(QStringLiteral("plc"));
        process_.setProcessChannelMode(QProcess::SeparateChannels);
        process_.start(kSim, QStringList{QStringLiteral("--pty"), link_, QStringLiteral("--baud"),
                                         QStringLiteral("115200")} +
                                 extra);
        while (process_.waitForReadyRead(10000)) {
            ready_ += QString::fromLocal8Bit(process_.readAllStandardOutput());
            if (ready_.contains(QLatin1String("ready")))
                break;
        }
        EXPECT_TRUE(ready_.startsWith(QLatin1String("ready "))) << ready_.toStdString();
    }
    ~Simulator() {
        process_.terminate();
        if (!process_.waitForFinished(10000))
            process_.kill();
        process_.waitForFinished();
    }
    QString Link() const { return link_; }
    // The options that put vantor-poll on this simulator's line.
    QStringList LinkArgs() const {
        return {QStringLiteral("--device"), link_,
                QStringLiteral("--baud"),   QStringLiteral("115200"),
                QStringLiteral("--parity"), QStringLiteral("none")};
    }
    void Signal(int signal) const { ::kill(static_cast<pid_t>(process_.processId()), signal); }

    // vantor-poll on this simulator's line.
    ToolRun Poll(const QStringList &args, int timeoutMs = 60000) const {
        return RunTool(kPoll, LinkArgs() + args, timeoutMs);
    }

  private:
    QTemporaryDir dir_;
    QString link_;
    QProcess process_;
    QString ready_;
};

inline QStringList Split(const char *line) {
    return QString::fromLatin1(line).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

inline QList<QJsonObject> JsonLines(const QString &out) {
    QList<QJsonObject> objects;
    for (const QString &line : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(line.toUtf8(), &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError) << line.toStdString();
        objects << doc.object();
    }
    return objects;
}

inline qint64 Int(const QJsonObject &o, const char *key) {
    return static_cast<qint64>(o.value(QLatin1String(key)).toDouble());
}

// The run's counters, and every station's, add up.
inline void ExpectCountersAddUp(const QJsonObject &cycle) {
    EXPECT_EQ(Int(cycle, "requests"),
              Int(cycle, "replies") + Int(cycle, "retries") + Int(cycle, "give_ups"));
    qint64 requests = 0;
    for (const QJsonValue &value : cycle.value(QLatin1String("stations")).toArray()) {
        const QJsonObject s = value.toObject();
        requests += Int(s, "requests");
        EXPECT_EQ(Int(s, "requests"), Int(s, "good") + Int(s, "retries") + Int(s, "give_ups"));
        EXPECT_EQ(Int(s, "retries") + Int(s, "give_ups"),
                  Int(s, "timeouts") + Int(s, "crc_errors") + Int(s, "length_errors") +
                      Int(s, "exception_replies") + Int(s, "rejected") + Int(s, "unusable"));
    }
    EXPECT_EQ(requests, Int(cycle, "requests"));
}

inline QJsonObject StationOf(const QJsonObject &cycle, int station) {
    for (const QJsonValue &value : cycle.value(QLatin1String("stations")).toArray())
        if (Int(value.toObject(), "station") == station)
            return value.toObject();
    return {};
}

} // namespace vantor::test

#endif
