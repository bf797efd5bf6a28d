// vantor-poll against the simulator, both as processes: the simulator on a
// line at the rate the host is told, the host's options for that line, and
// the host's JSON output taken apart.
#ifndef VANTOR_TESTS_SUPPORT_POLL_ON_SIM_H
#define VANTOR_TESTS_SUPPORT_POLL_ON_SIM_H

#include "support/sim_process.h"
#include "support/tool_process.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <string>
#include <vector>

namespace vantor::test {

inline const QString kPoll = QStringLiteral(VANTOR_POLL_PATH);

// The rate both tools are given for their line.
constexpr const char *kLineBaud = "115200";

inline QStringList Split(const char *line) {
    return QString::fromLatin1(line).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

inline std::vector<std::string> Words(const char *line) {
    std::vector<std::string> words;
    for (const QString &word : Split(line))
        words.push_back(word.toStdString());
    return words;
}

// The simulator's options: the line's rate, then `options`.
inline std::vector<std::string> SimOptions(const char *options = "") {
    std::vector<std::string> args{"--baud", kLineBaud};
    const std::vector<std::string> more = Words(options);
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

inline QString LinkOf(const SimProcess &sim) { return QString::fromStdString(sim.Link()); }

// The options that put vantor-poll on the simulator's line.
inline QStringList LinkArgs(const SimProcess &sim) {
    return {QStringLiteral("--device"), LinkOf(sim),
            QStringLiteral("--baud"),   QString::fromLatin1(kLineBaud),
            QStringLiteral("--parity"), QStringLiteral("none")};
}

// vantor-poll on the simulator's line.
inline ToolRun PollOn(const SimProcess &sim, const QStringList &args, int timeoutMs = 60000) {
    return RunTool(kPoll, LinkArgs(sim) + args, timeoutMs);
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
