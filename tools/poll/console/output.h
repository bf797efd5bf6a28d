// What every part of vantor-poll that speaks to the person or script running
// it shares: the exit codes, printing that notices lost output, error
// messages, and the stop that Ctrl-C or SIGTERM asks for.
#ifndef VANTOR_POLL_OUTPUT_H
#define VANTOR_POLL_OUTPUT_H

#include <QtCore/QJsonObject>
#include <QtCore/QString>

#include <cstdio>

namespace vantor::poll {

enum ExitCode {
    kDone = 0,
    kNoAnswer = 1,
    kBadInput = 2,
    kDeviceError = 3,
    kLibraryError = 4,
    kOneShotFailed = 5,
    kOutputError = 6,
    kMqttError = 7,
    kMetricsError = 8,
};

// SIGINT and SIGTERM ask for a stop, and cut a sleep short.
void InstallStopHandlers();
bool StopRequested();

// A failed write to standard output stops the run: nothing more it finds
// could reach anyone. OutputError() is its errno, or 0.
void Print(FILE *stream, const QString &text);
void PrintJson(const QJsonObject &object); // one compact line on standard output
int OutputError();
// "vantor-poll: message" on standard error; returns `code`.
int Fail(int code, const QString &message);

// A descriptor 0 to 2 that the caller closed would be taken by the device,
// which would then be sent what is printed; /dev/null keeps the place. False
// when standard output was closed: all output would be lost.
bool KeepStandardDescriptors();

} // namespace vantor::poll

#endif
