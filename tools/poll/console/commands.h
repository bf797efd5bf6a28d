// Commands on standard input while polling: "write NAME=VALUE", "read NAME"
// and "status", each answered with one line once its outcome is known.
#ifndef VANTOR_POLL_COMMANDS_H
#define VANTOR_POLL_COMMANDS_H

#include "engine/poll_session.h"

#include <QtCore/QJsonObject>
#include <QtCore/QString>

#include <functional>
#include <memory>

namespace vantor::poll {

struct Command {
    enum class Kind { Write, Read, Status };
    Kind kind = Kind::Status;
    QString name;
    QString value; // of a write, as --write takes it
};

// One command line, without its line end; false with a message naming what
// is wrong with it.
bool ParseCommand(const QString &line, Command *out, QString *error);

// A line of standard input, without its line end, as a command's text. A NUL
// byte would end the text early and leave the rest unread (a write's value
// with it), so a line that holds one is refused; `line` gets the text either
// way, for the answer.
bool CommandLineText(const QByteArray &bytes, QString *line, QString *error);

// The JSON answers to a write and a read, for --commands and for the
// one-shot requests of a --json run. A good read's answer carries the value
// with the status and age the session keeps for it; `value` gets that value.
QJsonObject WriteAnswerJson(const Variable &var, const QString &text,
                            const RequestOutcome &outcome);
QJsonObject ReadAnswerJson(PollSession &session, const Variable &var, const RequestOutcome &outcome,
                           ValueSnapshot *value = nullptr);

class CommandRunner {
  public:
    // `print` gets each answer line, without its line end.
    CommandRunner(PollSession &session, bool json, std::function<void(const QString &)> print);

    // Bytes as they come from the input; complete lines are run at once.
    void Feed(const QByteArray &bytes);
    // The input has ended; a last line without a line end still counts.
    void FeedEnd();
    void Run(const QString &line);
    // One line of the input's bytes.
    void RunBytes(const QByteArray &bytes);
    int Unanswered() const { return *unanswered_; }

  private:
    void Answer(const QJsonObject &json, const QString &text);
    void Error(const QString &line, const QString &message);
    QString ValueText(const ValueSnapshot &value) const;

    PollSession &session_;
    bool json_;
    std::function<void(const QString &)> print_;
    QByteArray pending_;
    // Shared with the outcome handlers, which may outlive a runner's copy.
    std::shared_ptr<int> unanswered_ = std::make_shared<int>(0);
};

} // namespace vantor::poll

#endif
