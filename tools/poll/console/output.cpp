#include "console/output.h"

#include <QtCore/QJsonDocument>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <optional>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace vantor::poll {
namespace {

// Set by a signal handler and by the print thread, read by the poll thread.
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler stores the stop");
std::atomic<int> g_stop{0};
// errno of the first failed write to standard output: a script must not take
// a run whose output was lost (a full disk, a closed pipe) for a good one.
std::atomic<int> g_outputError{0};
std::atomic<PrintThread *> g_printThread{nullptr};

void OnStopSignal(int) { g_stop = 1; }

// Once a stop is asked, output that takes nothing for this long is given up:
// a reader that stopped reading must not keep the run from ending.
constexpr std::chrono::seconds kStalledOutput{2};
constexpr int kSliceMs = 50;

// Writes all of it, each piece only when the descriptor can take it (at
// most PIPE_BUF, which a pipe that polls writable takes without waiting), so
// that a stalled reader is noticed; false, with errno, when it fails or
// is given up.
bool WriteAll(int fd, const QByteArray &bytes) {
    const char *data = bytes.constData();
    size_t left = static_cast<size_t>(bytes.size());
    std::optional<std::chrono::steady_clock::time_point> stalledSince;
    while (left > 0) {
        pollfd writable{fd, POLLOUT, 0};
        const int ready = ::poll(&writable, 1, kSliceMs);
        if (ready > 0) {
            const ssize_t wrote = ::write(fd, data, std::min(left, size_t(PIPE_BUF)));
            if (wrote < 0 && errno != EINTR && errno != EAGAIN)
                return false;
            if (wrote > 0) {
                data += wrote;
                left -= static_cast<size_t>(wrote);
                stalledSince.reset();
            }
            continue;
        }
        if (ready < 0 && errno != EINTR)
            return false;
        if (g_stop == 0)
            continue;
        const auto now = std::chrono::steady_clock::now();
        if (!stalledSince)
            stalledSince = now;
        else if (now - *stalledSince >= kStalledOutput) {
            errno = ETIMEDOUT;
            return false;
        }
    }
    return true;
}

void Write(FILE *stream, const QString &text) {
    if (stream == stdout && g_outputError != 0)
        return; // lost already: what waits behind it would wait in vain
    const QByteArray bytes = text.toLocal8Bit();
    const bool written = std::fflush(stream) == 0 && WriteAll(fileno(stream), bytes);
    if (written || stream != stdout)
        return;
    int none = 0;
    if (g_outputError.compare_exchange_strong(none, errno))
        g_stop = 1; // nothing more the run finds could reach anyone
}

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
    if (PrintThread *thread = g_printThread)
        thread->Add(stream, text);
    else
        Write(stream, text);
}

QString JsonLine(const QJsonObject &object) {
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)) +
           QLatin1Char('\n');
}

void PrintJson(const QJsonObject &object) { Print(stdout, JsonLine(object)); }

void PrintLater(FILE *stream, std::function<QString()> render) {
    if (PrintThread *thread = g_printThread)
        thread->Add(stream, std::move(render));
    else
        Write(stream, render());
}

PrintThread::PrintThread() {
    // The thread starts with the signal mask of the one that starts it.
    sigset_t stops;
    sigset_t before;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, &before);
    thread_ = std::thread([this] { Serve(); });
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    g_printThread = this;
}

PrintThread::~PrintThread() {
    g_printThread = nullptr;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        ending_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void PrintThread::Add(FILE *stream, const QString &text) { Queue({stream, text, {}}); }

void PrintThread::Add(FILE *stream, std::function<QString()> render) {
    Queue({stream, QString(), std::move(render)});
}

void PrintThread::Queue(Job job) {
    const bool render = static_cast<bool>(job.render);
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] {
        return jobs_.size() < kMostWaiting && (!render || rendersWaiting_ < kMostRendersWaiting);
    });
    rendersWaiting_ += render ? 1 : 0;
    jobs_.push_back(std::move(job));
    lock.unlock();
    changed_.notify_all();
}

void PrintThread::Serve() {
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return !jobs_.empty() || ending_; });
            if (jobs_.empty())
                return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
            rendersWaiting_ -= job.render ? 1 : 0;
        }
        changed_.notify_all();
        Write(job.stream, job.render ? job.render() : job.text);
    }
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
