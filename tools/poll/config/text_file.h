// Reading a file that the command line names, without trusting what it is:
// a FIFO without a writer would hold the start for ever, and a device or a
// huge file would fill the memory.
#ifndef VANTOR_POLL_TEXT_FILE_H
#define VANTOR_POLL_TEXT_FILE_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace vantor::poll {

// The contents of the regular file at `path`, of at most `limit` bytes; a
// FIFO without a writer is refused, not waited for. `what` names the file in
// messages ("variables file").
bool ReadRegularFile(const QString &path, const QString &what, qint64 limit, QByteArray *text,
                     QString *error);

} // namespace vantor::poll

#endif
