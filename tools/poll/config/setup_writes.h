// A device's set-up: writes that a station must get whenever it comes
// online (at the start, and when a probe finds it again), before any of its
// variables is read, because a device that was power-cycled may have lost
// settings the values depend on. A variables file gives them as its
// "setup" list: [{"holding_register": 100, "value": 3, "name": "mode"}, ...].
#ifndef VANTOR_POLL_SETUP_WRITES_H
#define VANTOR_POLL_SETUP_WRITES_H

#include "config/variables.h"

#include <QtCore/QByteArray>
#include <QtCore/QJsonValue>
#include <QtCore/QList>
#include <QtCore/QString>

namespace vantor::poll {

struct SetupWrite {
    // A holding register or a coil (writeOnly), named by the entry's "name"
    // or by its place, "holding_register 100".
    Variable target;
    QString text;   // the value as the file gives it
    QByteArray raw; // as EncodeWrite makes it
};

// The entries of one "setup" list, in order; `where` names the list in
// messages, e.g. "plant.json: setup". The list of a file and of a template
// are read alike; an entry without "station" gets one with the variables.
bool ParseSetupList(const QJsonValue &list, const QString &where, QList<SetupWrite> *out,
                    QString *error);
// The "setup" list of a variables file's JSON text (none: an empty list).
bool ParseSetupJson(const QByteArray &text, const QString &origin, QList<SetupWrite> *out,
                    QString *error);

} // namespace vantor::poll

#endif
