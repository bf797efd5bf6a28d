#include "console/output.h"

#include <QtCore/QJsonDocument>

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace vantor::poll {
namespace {

volatile std::sig_atomic_t g_stop = 0;
// errno of the first failed write to standard output: a script must not take
// a run whose output was lost (a full disk, a closed pipe) for a good one.
int g_outputError = 0;

void OnStopSignal(int) { g_stop = 1; }

} // namespace

// Without SA_RESTART, so that a sleep between cycles ends at once.
void InstallStopHandlers() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool StopRequested() { return g_stop != 0; }

void Print(FILE *stream, const QString &text) {
    const QByteArray bytes = text.toLocal8Bit();
    const bool written = std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()),
                                     stream) == static_cast<size_t>(bytes.size()) &&
                         std::fflush(stream) == 0;
    if (!written && stream == stdout && g_outputError == 0) {
        g_outputError = errno;
        g_stop = 1; // nothing more the run finds could reach anyone
    }
}

void PrintJson(const QJsonObject &object) {
    Print(stdout, QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)) +
                      QLatin1Char('\n'));
}

int OutputError() { return g_outputError; }

int Fail(int code, const QString &message) {
    Print(stderr, QStringLiteral("vantor-poll: %1\n").arg(message));
    return code;
}

bool KeepStandardDescriptors() {
    bool outputOpen = true;
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0)
            continue;
        outputOpen = outputOpen && fd != STDOUT_FILENO;
        ::open("/dev/null", O_RDWR); // the lowest free descriptor: fd
    }
    if (!outputOpen)
        g_outputError = EBADF;
    return outputOpen;
}

} // namespace vantor::poll
