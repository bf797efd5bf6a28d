#include "console/commands.h"

#include "config/typed_view.h"
#include "console/report.h"
#include "engine/snapshot_json.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>

namespace vantor::poll {
namespace {

const QString kUsage = QStringLiteral("use write NAME=VALUE, read NAME or status");

QString Compact(const QJsonObject &o) {
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

} // namespace

QJsonObject WriteAnswerJson(const Variable &var, const QString &text,
                            const RequestOutcome &outcome) {
    QJsonObject o{{QStringLiteral("command"), QStringLiteral("write")},
                  {QStringLiteral("name"), var.name},
                  {QStringLiteral("value"), text},
                  {QStringLiteral("ok"), outcome.ok}};
    if (!outcome.ok)
        o.insert(QStringLiteral("failure"), outcome.failure);
    return o;
}

QJsonObject ReadAnswerJson(PollSession &session, const Variable &var, const RequestOutcome &outcome,
                           ValueSnapshot *value) {
    QJsonObject o{{QStringLiteral("command"), QStringLiteral("read")},
                  {QStringLiteral("name"), var.name},
                  {QStringLiteral("ok"), outcome.ok}};
    if (!outcome.ok) {
        o.insert(QStringLiteral("failure"), outcome.failure);
        return o;
    }
    ValueSnapshot read = session.ValueOf(var);
    read.raw = outcome.raw;
    const QJsonObject fields = ValueObject(read);
    for (auto it = fields.begin(); it != fields.end(); ++it)
        o.insert(it.key(), it.value());
    if (value)
        *value = read;
    return o;
}

bool ParseCommand(const QString &line, Command *out, QString *error) {
    const QString text = line.trimmed();
    const int space = text.indexOf(QLatin1Char(' '));
    const QString verb = space < 0 ? text : text.left(space);
    const QString rest = space < 0 ? QString() : text.mid(space + 1).trimmed();
    Command command;
    if (verb == QLatin1String("status")) {
        if (!rest.isEmpty()) {
            *error = QStringLiteral("status takes nothing after it");
            return false;
        }
        command.kind = Command::Kind::Status;
    } else if (verb == QLatin1String("read")) {
        if (rest.isEmpty() || rest.contains(QLatin1Char(' '))) {
            *error = QStringLiteral("read takes one variable name");
            return false;
        }
        command.kind = Command::Kind::Read;
        command.name = rest;
    } else if (verb == QLatin1String("write")) {
        const int eq = rest.indexOf(QLatin1Char('='));
        if (eq <= 0) {
            *error = QStringLiteral("write takes NAME=VALUE");
            return false;
        }
        command.kind = Command::Kind::Write;
        command.name = rest.left(eq).trimmed();
        command.value = rest.mid(eq + 1).trimmed();
    } else {
        *error = verb.isEmpty() ? QStringLiteral("empty command (%1)").arg(kUsage)
                                : QStringLiteral("unknown command \"%1\" (%2)").arg(verb, kUsage);
        return false;
    }
    *out = command;
    return true;
}

bool CommandLineText(const QByteArray &bytes, QString *line, QString *error) {
    *line = QString::fromLocal8Bit(bytes.constData(), bytes.size());
    if (bytes.contains('\0')) {
        *error = QStringLiteral("the line holds a NUL byte");
        return false;
    }
    return true;
}

CommandRunner::CommandRunner(PollSession &session, bool json,
                             std::function<void(const QString &)> print)
    : session_(session), json_(json), print_(std::move(print)) {}

void CommandRunner::Feed(const QByteArray &bytes) {
    pending_ += bytes;
    int end;
    while ((end = pending_.indexOf('\n')) >= 0) {
        const QByteArray line = pending_.left(end);
        pending_.remove(0, end + 1);
        RunBytes(line);
    }
}

void CommandRunner::FeedEnd() {
    if (!pending_.trimmed().isEmpty())
        RunBytes(pending_);
    pending_.clear();
}

void CommandRunner::RunBytes(const QByteArray &bytes) {
    QString line;
    QString error;
    if (CommandLineText(bytes, &line, &error))
        Run(line);
    else
        Error(line, error);
}

void CommandRunner::Run(const QString &line) {
    Command command;
    QString error;
    if (line.trimmed().isEmpty())
        return; // blank lines separate commands typed by hand
    if (!ParseCommand(line, &command, &error)) {
        Error(line, error);
        return;
    }
    if (command.kind == Command::Kind::Status) {
        const Snapshot s = session_.TakeSnapshot();
        QStringList parts;
        for (auto it = s.stations.begin(); it != s.stations.end(); ++it)
            parts
                << QStringLiteral("station %1 %2").arg(it.key()).arg(StationStateText(it.value()));
        for (const ValueSnapshot &value : s.values)
            parts << ValueText(value);
        QJsonObject o = CycleJson(s);
        o.insert(QStringLiteral("command"), QStringLiteral("status"));
        o.insert(QStringLiteral("ok"), true);
        Answer(o, QStringLiteral("ok status cycle %1: %2")
                      .arg(s.stats.cycles)
                      .arg(parts.join(QStringLiteral("; "))));
        return;
    }
    const Variable *var = session_.FindVariable(command.name);
    if (var == nullptr) {
        Error(line, QStringLiteral("no variable named \"%1\"").arg(command.name));
        return;
    }
    ++*unanswered_;
    if (command.kind == Command::Kind::Read) {
        session_.SubmitRead(*var, [this, var](const RequestOutcome &outcome) {
            ValueSnapshot value;
            const QJsonObject o = ReadAnswerJson(session_, *var, outcome, &value);
            --*unanswered_;
            Answer(o, outcome.ok
                          ? QStringLiteral("ok read ") + ValueText(value)
                          : QStringLiteral("failed: read %1: %2").arg(var->name, outcome.failure));
        });
        return;
    }
    QByteArray raw;
    if (!EncodeWrite(*var, command.value, &raw, &error)) {
        --*unanswered_;
        Error(line, error);
        return;
    }
    const QString what = QStringLiteral("write %1=%2").arg(var->name, command.value);
    const QString text = command.value;
    session_.SubmitWrite(*var, raw, [this, var, text, what](const RequestOutcome &outcome) {
        const QJsonObject o = WriteAnswerJson(*var, text, outcome);
        --*unanswered_;
        Answer(o, outcome.ok ? QStringLiteral("ok ") + what
                             : QStringLiteral("failed: %1: %2").arg(what, outcome.failure));
    });
}

void CommandRunner::Answer(const QJsonObject &json, const QString &text) {
    print_(json_ ? Compact(json) : text);
}

void CommandRunner::Error(const QString &line, const QString &message) {
    Answer(
        QJsonObject{{QStringLiteral("error"), message}, {QStringLiteral("line"), line.trimmed()}},
        QStringLiteral("error: %1").arg(message));
}

QString CommandRunner::ValueText(const ValueSnapshot &value) const {
    QString text = OneShotLine(*value.var, value.raw) + QStringLiteral(" ") + StatusText(value);
    if (value.age && value.status != ValueStatus::None)
        text += QStringLiteral(", age ") + Age(value);
    return text;
}

} // namespace vantor::poll
