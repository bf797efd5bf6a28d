// The print thread: what the run prints comes out whole and in the order it
// was given, texts and rendered reports alike, however slowly the reports
// render; nothing waiting is lost at the end; the rendering and a write that
// waits for its reader are off the caller's thread, and the stop signals stay
// with the caller.
#include "console/output.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace vantor::poll {
namespace {

// A stream to print to, and what it holds.
class Capture {
  public:
    Capture() : file_(std::tmpfile()) {}
    ~Capture() { std::fclose(file_); }
    Capture(const Capture &) = delete;
    Capture &operator=(const Capture &) = delete;
    FILE *Stream() const { return file_; }
    QString Text() const {
        std::fflush(file_);
        std::rewind(file_);
        QByteArray bytes;
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;)
            bytes.append(buffer, static_cast<int>(n));
        return QString::fromLocal8Bit(bytes);
    }

  private:
    FILE *file_;
};

// A report that takes a while to render, as thousands of values do.
std::function<QString()> SlowReport(int n, std::chrono::microseconds takes) {
    return [n, takes] {
        std::this_thread::sleep_for(takes);
        return QStringLiteral("report %1\n").arg(n);
    };
}

struct OrderCase {
    const char *name;
    int items;
    int reportEvery; // every Nth item is a report to render, the rest plain texts
    std::chrono::microseconds renderTakes;
    bool twoStreams; // texts to one stream, reports to another
};

void PrintTo(const OrderCase &c, std::ostream *os) { *os << c.name; }

class PrintThreadOrder : public ::testing::TestWithParam<OrderCase> {};

// More than the thread keeps waiting, so that the caller is held up too.
TEST_P(PrintThreadOrder, EverythingComesOutWholeAndInTurn) {
    const OrderCase &c = GetParam();
    Capture texts;
    Capture reports;
    FILE *reportStream = c.twoStreams ? reports.Stream() : texts.Stream();
    QString expectTexts;
    QString expectReports;
    {
        const PrintThread thread;
        for (int i = 0; i < c.items; ++i) {
            if (i % c.reportEvery == 0) {
                PrintLater(reportStream, SlowReport(i, c.renderTakes));
                (c.twoStreams ? expectReports : expectTexts) +=
                    QStringLiteral("report %1\n").arg(i);
            } else {
                Print(texts.Stream(), QStringLiteral("text %1\n").arg(i));
                expectTexts += QStringLiteral("text %1\n").arg(i);
            }
        }
    }
    EXPECT_EQ(texts.Text(), expectTexts);
    EXPECT_EQ(reports.Text(), expectReports);
}

INSTANTIATE_TEST_SUITE_P(
    Mixes, PrintThreadOrder,
    ::testing::Values(
        OrderCase{"TextsAlone", 2000, 1 << 30, std::chrono::microseconds(0), false},
        OrderCase{"ReportsAlone", 60, 1, std::chrono::microseconds(300), false},
        OrderCase{"SlowReportsAmongTexts", 1500, 50, std::chrono::microseconds(2000), false},
        OrderCase{"EveryOtherOneAReport", 600, 2, std::chrono::microseconds(100), false},
        OrderCase{"ReportsToTheirOwnStream", 600, 3, std::chrono::microseconds(100), true}),
    [](const auto &info) { return std::string(info.param.name); });

// The run's last report, handed over just before the end, is written by it.
TEST(PrintThread, ItsEndWritesWhatIsStillWaiting) {
    Capture out;
    {
        const PrintThread thread;
        Print(out.Stream(), QStringLiteral("cycle 1\n"));
        PrintLater(out.Stream(), SlowReport(2, std::chrono::milliseconds(50)));
        PrintLater(out.Stream(), SlowReport(3, std::chrono::milliseconds(50)));
        Print(out.Stream(), QStringLiteral("end\n"));
    }
    EXPECT_EQ(out.Text(), QStringLiteral("cycle 1\nreport 2\nreport 3\nend\n"));
}

TEST(PrintThread, RendersOffTheCallersThreadWhileItRunsAndAtOnceWithout) {
    Capture out;
    const std::thread::id caller = std::this_thread::get_id();
    auto renderedOn = std::make_shared<std::thread::id>();
    const auto render = [renderedOn] {
        *renderedOn = std::this_thread::get_id();
        return QStringLiteral("r\n");
    };
    {
        const PrintThread thread;
        PrintLater(out.Stream(), render);
    }
    EXPECT_NE(*renderedOn, caller);
    PrintLater(out.Stream(), render);
    EXPECT_EQ(*renderedOn, caller);
    EXPECT_EQ(out.Text(), QStringLiteral("r\nr\n"));
}

// A reader that has fallen behind: the first text fills its pipe many times
// over, so that writing it waits until the reader reads. Meanwhile the caller
// goes on handing over texts and reports; the reader reads only once the
// caller says it got past them, or after a patience that only a caller held
// up by the write would use up.
TEST(PrintThread, AWriteThatWaitsForItsReaderDoesNotHoldTheCallerUp) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    fcntl(ends[1], F_SETPIPE_SZ, 4096);
    FILE *const stream = fdopen(ends[1], "w");
    ASSERT_NE(stream, nullptr);
    std::promise<void> gotPast;
    std::future<void> callerGotPast = gotPast.get_future();
    bool readAfterTheCallerGotPast = false;
    QByteArray received;
    std::thread reader([&] {
        readAfterTheCallerGotPast =
            callerGotPast.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        char chunk[65536];
        for (ssize_t n; (n = ::read(ends[0], chunk, sizeof chunk)) > 0;)
            received.append(chunk, static_cast<int>(n));
    });
    const QString big = QString(1 << 16, QLatin1Char('x')) + QLatin1Char('\n');
    QString expected = big;
    {
        const PrintThread thread;
        Print(stream, big);
        for (int i = 1; i <= 20; ++i) {
            if (i % 10 == 0) {
                PrintLater(stream, SlowReport(i, std::chrono::microseconds(0)));
                expected += QStringLiteral("report %1\n").arg(i);
            } else {
                Print(stream, QStringLiteral("text %1\n").arg(i));
                expected += QStringLiteral("text %1\n").arg(i);
            }
        }
        gotPast.set_value();
    }
    std::fclose(stream);
    reader.join();
    close(ends[0]);
    EXPECT_TRUE(readAfterTheCallerGotPast);
    EXPECT_EQ(QString::fromLocal8Bit(received), expected);
}

// A stop signal must reach the poll thread, to cut its waits short, never
// the print thread.
TEST(PrintThread, KeepsTheStopSignalsBlocked) {
    Capture out;
    auto blocked = std::make_shared<sigset_t>();
    {
        const PrintThread thread;
        PrintLater(out.Stream(), [blocked] {
            pthread_sigmask(SIG_BLOCK, nullptr, blocked.get());
            return QString();
        });
    }
    EXPECT_TRUE(sigismember(blocked.get(), SIGINT));
    EXPECT_TRUE(sigismember(blocked.get(), SIGTERM));
    sigset_t mine;
    pthread_sigmask(SIG_BLOCK, nullptr, &mine);
    EXPECT_FALSE(sigismember(&mine, SIGINT));
    EXPECT_FALSE(sigismember(&mine, SIGTERM));
}

} // namespace
} // namespace vantor::poll
