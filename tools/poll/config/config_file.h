// One file per gateway: besides its "variables", the file may hold the
// line's settings ("line"), the broker's ("mqtt") and the metrics' address
// ("metrics"). They stand for the command-line options of the same names,
// which, given too, override them.
#ifndef VANTOR_POLL_CONFIG_FILE_H
#define VANTOR_POLL_CONFIG_FILE_H

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>

namespace vantor::poll {

// The options that the "line", "mqtt" and "metrics" keys of the JSON text stand for,
// e.g. {"line": {"baud": 9600}} gives "--baud 9600"; false with a message
// naming the key at fault.
bool ConfigArguments(const QByteArray &text, const QString &origin, QStringList *arguments,
                     QString *error);

} // namespace vantor::poll

#endif
