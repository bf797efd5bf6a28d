// What every part of vantor-poll that speaks to the person or script running
// it shares: the exit codes, printing that notices lost output, error
// messages, and the stop that Ctrl-C or SIGTERM asks for.
#ifndef VANTOR_POLL_OUTPUT_H
#define VANTOR_POLL_OUTPUT_H

#include <QtCore/QJsonObject>
#include <QtCore/QString>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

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
void PrintJson(const QJsonObject &object);   // one compact line on standard output
QString JsonLine(const QJsonObject &object); // what PrintJson prints
// Prints what `render` returns, in turn with Print: on the PrintThread while
// one runs, else at once. `render` must own what it reads.
void PrintLater(FILE *stream, std::function<QString()> render);
int OutputError();
// "vantor-poll: message" on standard error; returns `code`.
int Fail(int code, const QString &message);

// While one lives, Print and PrintLater hand their text to a thread of its
// own, which renders and writes it in the order given: a report of thousands
// of values then keeps the line idle only for as long as its snapshot takes.
// Its end writes everything still waiting. SIGINT and SIGTERM never go to
// that thread, so that they still cut the poll thread's waits short.
class PrintThread {
  public:
    PrintThread();
    ~PrintThread();
    PrintThread(const PrintThread &) = delete;
    PrintThread &operator=(const PrintThread &) = delete;

    void Add(FILE *stream, const QString &text);
    void Add(FILE *stream, std::function<QString()> render);

  private:
    struct Job {
        FILE *stream = nullptr;
        QString text;
        std::function<QString()> render; // or the text as it is
    };
    void Queue(Job job);
    void Serve();

    // A slow reader of the output holds the poll thread up, as a blocking
    // write would, before much piles up: a report to render holds a
    // snapshot of every value.
    static constexpr std::size_t kMostWaiting = 256;
    static constexpr int kMostRendersWaiting = 2;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job> jobs_;
    int rendersWaiting_ = 0;
    bool ending_ = false;
    std::thread thread_;
};

// A descriptor 0 to 2 that the caller closed would be taken by the device,
// which would then be sent what is printed; /dev/null keeps the place. False
// when standard output was closed: all output would be lost.
bool KeepStandardDescriptors();

} // namespace vantor::poll

#endif
