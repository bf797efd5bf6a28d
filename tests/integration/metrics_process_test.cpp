// vantor-poll's metrics endpoint as a scraper meets it, against vantor-sim:
// every scrape a well-formed OpenMetrics exposition whose counters agree with
// each other, served while the poll thread waits on the line, and nothing
// but GET /metrics, at the address it was given.
#include "support/http_client.h"
#include "support/open_metrics.h"
#include "support/poll_on_sim.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QThread>

#include <functional>

namespace vantor::test {
namespace {

// vantor-poll with --metrics at a port of its choosing, until it is stopped.
class MetricsPoll {
  public:
    explicit MetricsPoll(const QStringList &args, const QString &address = "127.0.0.1:0") {
        process_.setStandardOutputFile(QProcess::nullDevice());
        process_.setReadChannel(QProcess::StandardError);
        process_.start(kPoll, args + QStringList{QStringLiteral("--metrics"), address});
        static const QRegularExpression announced(
            QStringLiteral("metrics at http://.*:(\\d+)/metrics"));
        while (port_ == 0 && process_.waitForReadyRead(10000)) {
            err_ += QString::fromLocal8Bit(process_.readAllStandardError());
            const QRegularExpressionMatch match = announced.match(err_);
            if (match.hasMatch())
                port_ = match.captured(1).toInt();
        }
        EXPECT_NE(port_, 0) << err_.toStdString();
    }
    ~MetricsPoll() { Finish(); }

    int Port() const { return port_; }

    // Scrapes until `wanted` holds of a well-formed exposition, a bounded
    // number of times.
    Exposition ScrapeUntil(const std::function<bool(const Exposition &)> &wanted) {
        Exposition e;
        for (int i = 0; i < 100; ++i) {
            const HttpAnswer answer = Get(port_);
            EXPECT_EQ(answer.status, 200);
            EXPECT_NE(answer.headers.find("Content-Type: application/openmetrics-text; "
                                          "version=1.0.0; charset=utf-8"),
                      std::string::npos)
                << answer.headers;
            e = ParseOpenMetrics(answer.body);
            EXPECT_EQ(e.error, "");
            if (!e.error.empty() || wanted(e))
                break;
            QThread::msleep(100);
        }
        return e;
    }

    int Finish() {
        if (process_.state() != QProcess::NotRunning) {
            process_.terminate();
            EXPECT_TRUE(process_.waitForFinished(20000));
        }
        return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
    }

  private:
    QProcess process_;
    QString err_;
    int port_ = 0;
};

double ValueOr0(const Exposition &e, const std::string &sample, const MetricLabels &labels = {}) {
    return e.Value(sample, labels).value_or(0);
}

const QStringList kTwoVariables =
    Split("--var name=a,area=3,address=0 --var name=b,area=3,address=20,count=3");

TEST(MetricsEndpoint, EachScrapeAgreesWithItselfAndShowsTheRun) {
    SimProcess sim(SimOptions());
    MetricsPoll poll(LinkArgs(sim) + kTwoVariables);
    const MetricLabels one{{"station", "1"}};
    const Exposition e = poll.ScrapeUntil([&](const Exposition &x) {
        return ValueOr0(x, "vantor_poll_requests_total", one) >= 20 &&
               ValueOr0(x, "vantor_poll_cycles_total") >= 5;
    });
    ASSERT_GE(ValueOr0(e, "vantor_poll_requests_total", one), 20);
    // Every good reply's latency is in the histogram, every cycle's time.
    EXPECT_EQ(e.Value("vantor_poll_good_replies_total", one),
              e.Value("vantor_poll_reply_latency_seconds_count", one));
    EXPECT_EQ(e.Value("vantor_poll_cycles_total"),
              e.Value("vantor_poll_cycle_duration_seconds_count"));
    EXPECT_EQ(e.Value("vantor_poll_requests_total", one),
              ValueOr0(e, "vantor_poll_good_replies_total", one) +
                  ValueOr0(e, "vantor_poll_retries_total", one) +
                  ValueOr0(e, "vantor_poll_give_ups_total", one));
    EXPECT_EQ(e.Value("vantor_poll_station_state", {{"station", "1"}, {"state", "online"}}), 1);
    EXPECT_GT(ValueOr0(e, "vantor_poll_bus_wire_seconds_total", one), 0);
    EXPECT_GT(ValueOr0(e, "vantor_poll_bus_load_ratio", {{"station", "1"}, {"window", "1m"}}), 0);
    // b takes three of the four words its block reads for a and b.
    const double a =
        ValueOr0(e, "vantor_poll_variable_bus_wire_seconds_total", {{"variable", "a"}});
    const double b =
        ValueOr0(e, "vantor_poll_variable_bus_wire_seconds_total", {{"variable", "b"}});
    EXPECT_GT(a, 0);
    EXPECT_NEAR(b / a, 3, 0.01);
    EXPECT_FALSE(e.Family("vantor_poll_mqtt_queue_depth"));
    EXPECT_EQ(poll.Finish(), 0);
}

// A station that never answers holds the poll thread in its wait for a
// reply for seconds; a scrape is answered all the same, at once.
TEST(MetricsEndpoint, AnswersWhileThePollThreadWaitsOnTheLine) {
    SilentPty line;
    MetricsPoll poll({QStringLiteral("--device"), line.Path(), QStringLiteral("--timeout"),
                      QStringLiteral("4000"), QStringLiteral("--var"),
                      QStringLiteral("name=a,area=3,address=0")});
    QThread::msleep(300); // the first request is out, its reply awaited
    const auto before = std::chrono::steady_clock::now();
    const HttpAnswer answer = Get(poll.Port());
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(ParseOpenMetrics(answer.body).error, "");
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1000));
}

struct RefusedCase {
    const char *what;
    std::string request;
    int status;
};

void PrintTo(const RefusedCase &c, std::ostream *os) { *os << c.what; }

class Refused : public ::testing::TestWithParam<RefusedCase> {};

// Every other method and path is refused, a request too large for the
// server's memory too; a scrape right after is answered as ever.
TEST_P(Refused, AndTheNextScrapeIsAnsweredAsEver) {
    const RefusedCase &c = GetParam();
    SimProcess sim(SimOptions());
    MetricsPoll poll(LinkArgs(sim) + kTwoVariables);
    const HttpAnswer answer = Http(poll.Port(), c.request);
    EXPECT_EQ(answer.status, c.status) << answer.headers;
    if (c.status == 405) {
        EXPECT_NE(answer.headers.find("\r\nAllow: GET"), std::string::npos) << answer.headers;
    }
    EXPECT_EQ(answer.body.find("vantor_poll"), std::string::npos);
    const HttpAnswer next = Get(poll.Port());
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(ParseOpenMetrics(next.body).error, "");
}

std::string Request(const std::string &line, const std::string &more = "") {
    return line + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" + more + "\r\n";
}

INSTANTIATE_TEST_SUITE_P(
    Requests, Refused,
    ::testing::Values(
        RefusedCase{"Post", Request("POST /metrics", "Content-Length: 5\r\n") + "a=b\r\n", 405},
        RefusedCase{"Put", Request("PUT /metrics", "Content-Length: 0\r\n"), 405},
        RefusedCase{"Head", Request("HEAD /metrics"), 405},
        RefusedCase{"Delete", Request("DELETE /metrics"), 405},
        RefusedCase{"Root", Request("GET /"), 404},
        RefusedCase{"Below", Request("GET /metrics/more"), 404},
        RefusedCase{"Other", Request("GET /status"), 404},
        RefusedCase{"HugeHeader",
                    Request("GET /metrics", "X-Big: " + std::string(100000, 'a') + "\r\n"), 431}));

// A client that opens a connection and never finishes its request holds
// up no one else's scrape.
TEST(MetricsEndpoint, AnUnfinishedRequestHoldsUpNoOtherScrape) {
    SimProcess sim(SimOptions());
    MetricsPoll poll(LinkArgs(sim) + kTwoVariables);
    const int stalled = ConnectTo("127.0.0.1", poll.Port());
    ASSERT_GE(stalled, 0);
    ASSERT_EQ(::send(stalled, "GET /metr", 9, MSG_NOSIGNAL), 9);
    EXPECT_EQ(Get(poll.Port()).status, 200);
    ::close(stalled);
}

// Bound to 127.0.0.1, the endpoint is not at another address of the
// loopback, where one bound to every address would be.
TEST(MetricsEndpoint, ListensAtTheAddressItWasGivenOnly) {
    SimProcess sim(SimOptions());
    MetricsPoll poll(LinkArgs(sim) + kTwoVariables);
    EXPECT_EQ(Get(poll.Port()).status, 200);
    EXPECT_EQ(ConnectTo("127.0.0.2", poll.Port()), -1);
}

TEST(MetricsEndpoint, AnAddressInUseEndsTheRunWithItsCode) {
    SimProcess sim(SimOptions());
    const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr *>(&address), length), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr *>(&address), &length), 0);
    const QString at = QStringLiteral("127.0.0.1:%1").arg(ntohs(address.sin_port));
    const ToolRun run = PollOn(sim, kTwoVariables + QStringList{"--once", "--metrics", at});
    ::close(taken);
    EXPECT_EQ(run.exitCode, 8);
    EXPECT_TRUE(run.err.contains(QStringLiteral("--metrics: cannot listen at %1: ").arg(at)))
        << run.err.toStdString();
    EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
}

} // namespace
} // namespace vantor::test
