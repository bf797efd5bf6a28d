// The command line of vantor-poll, parsed and checked before anything is
// opened or loaded.
#ifndef VANTOR_POLL_OPTIONS_H
#define VANTOR_POLL_OPTIONS_H

#include "config/metrics_settings.h"
#include "config/mqtt_settings.h"
#include "config/setup_writes.h"
#include "config/variables.h"
#include "line/link_settings.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

namespace vantor::poll {

// A --write of the command line, checked and encoded as it was parsed.
struct OneShotWrite {
    QString name;
    QString text; // as given
    QByteArray raw;
};

struct Options {
    LinkSettings link;
    int retryLimit = 2;
    bool learnTimeouts = false; // --timeout auto: each station's learnt from its replies
    int timeoutMaxMs = 1000;    // the longest a learnt time-out grows
    bool sumVariant = false;
    bool multiStation = false;
    int station = 1;
    int maxUnits = 123;
    bool split = true;       // split holes out of blocks answered with exception 02/03
    int offlineAfter = 3;    // give-ups in a row without an answer demote a station
    int probeFirstMs = 1000; // a demoted station's first probe, doubling from there
    int probeMaxMs = 60000;  // to at most this
    bool commands = false;   // command lines on stdin while polling
    QString libraryPath;
    QList<Variable> variables;
    QList<SetupWrite> setup; // written to each station, in order, when it comes online
    QStringList reads;       // variable names
    QList<OneShotWrite> writes;
    long long cycles = 0;       // 0: no bound
    double durationSeconds = 0; // 0: no bound
    int intervalMs = 0;         // least time from one cycle start to the next
    bool once = false;
    bool exitOnLinkLoss = false; // else a lost link is opened again
    bool trace = false;
    bool json = false;
    MqttSettings mqtt;
    MetricsSettings metrics;
    bool help = false;
    bool version = false;
    QStringList notes; // what was adjusted, for standard error
};

enum class ParseStatus { Ok, Error };

// `args` includes the program name first, as in argv. On error, `error`
// names the option and the problem.
ParseStatus ParseOptions(const QStringList &args, Options *options, QString *error);
QString HelpText();

} // namespace vantor::poll

#endif
