#include "config/text_file.h"

#include <QtCore/QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantor::poll {
namespace {

QString SizeText(qint64 bytes) {
    constexpr qint64 kKiB = 1024;
    if (bytes % (kKiB * kKiB) == 0)
        return QStringLiteral("%1 MiB").arg(bytes / (kKiB * kKiB));
    if (bytes % kKiB == 0)
        return QStringLiteral("%1 KiB").arg(bytes / kKiB);
    return QStringLiteral("%1 bytes").arg(bytes);
}

constexpr qint64 kPiece = 64 * 1024;

} // namespace

bool ReadRegularFile(const QString &path, const QString &what, qint64 limit, QByteArray *text,
                     QString *error) {
    // Without O_NONBLOCK, opening a FIFO that has no writer would wait for
    // one; a regular file is read the same either way.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = QStringLiteral("cannot read %1 %2: %3")
                     .arg(what, path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    QFile file;
    file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle);
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        *error = QStringLiteral("%1 %2 is not a regular file").arg(what, path);
        return false;
    }
    // Read up to one byte past the limit, so that a file that grows meanwhile
    // is caught as well; in pieces, since QIODevice::read(n) makes room for
    // all n bytes first, 64 MiB for a file of a few lines.
    text->clear();
    if (status.st_size <= limit) {
        while (text->size() <= limit) {
            const QByteArray piece = file.read(std::min<qint64>(kPiece, limit + 1 - text->size()));
            if (piece.isEmpty())
                break;
            *text += piece;
        }
    }
    if (status.st_size > limit || text->size() > limit) {
        *error = QStringLiteral("%1 %2 is larger than %3").arg(what, path, SizeText(limit));
        return false;
    }
    return true;
}

} // namespace vantor::poll
