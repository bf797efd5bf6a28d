// The metrics as a scraper reads them: the exposition parsed by a strict
// reader of the OpenMetrics text format, and the reader itself held to the
// faults a scraper refuses.
#include "metrics/exposition.h"
#include "support/open_metrics.h"
#include "variable_specs.h"

#include <gtest/gtest.h>

namespace vantor::poll {
namespace {

using test::Exposition;
using test::ParseOpenMetrics;

struct SampleRun {
    QList<Variable> vars = Vars(
        {"name=speed,area=3,address=0", "name=say \"hi\" \\ there,station=2,area=3,address=0"});
    MetricsInput input;

    SampleRun() {
        Snapshot &s = input.snapshot;
        StationHealth &one = s.stations[1];
        one.state = StationState::Online;
        one.requests = 12;
        one.goodReplies = 9;
        one.retries = 2;
        one.giveUps = 1;
        one.timeouts = 3;
        one.exceptionsByCode = {{2, 4}, {6, 1}};
        one.writesQueued = 5;
        one.writesAcknowledged = 4;
        one.writesFailed = 1;
        one.setups = 2;
        one.setupFailures = 3;
        for (const int us : {300, 800, 1500, 40000})
            one.latencyHistogram.Add(std::chrono::microseconds(us));
        one.busLoad = {{0.6, 0.5, 0.25}, 12.5};
        s.stations[2].state = StationState::Offline;
        s.stats.cycles = 7;
        for (int i = 0; i < 7; ++i)
            s.stats.cycleTimes.Add(std::chrono::milliseconds(30 + i));
        for (const Variable &var : vars) {
            ValueSnapshot value;
            value.var = &var;
            s.values << value;
        }
        s.values[0].busLoad = {{0.4, 0.3, 0.2}, 8};
    }

    Exposition Scrape() const {
        const QByteArray text = OpenMetricsText(input);
        const Exposition e = ParseOpenMetrics(text.toStdString());
        EXPECT_EQ(e.error, "") << text.toStdString();
        return e;
    }
};

TEST(Exposition, CountsEachStationsExchangesAndWrites) {
    const Exposition e = SampleRun().Scrape();
    const struct {
        const char *sample;
        double value;
    } counts[] = {
        {"vantor_poll_requests_total", 12},
        {"vantor_poll_good_replies_total", 9},
        {"vantor_poll_retries_total", 2},
        {"vantor_poll_give_ups_total", 1},
        {"vantor_poll_timeouts_total", 3},
        {"vantor_poll_writes_queued_total", 5},
        {"vantor_poll_writes_acknowledged_total", 4},
        {"vantor_poll_writes_failed_total", 1},
        {"vantor_poll_writes_requeued_total", 0},
        {"vantor_poll_crc_errors_total", 0},
        {"vantor_poll_setups_total", 2},
        {"vantor_poll_setup_failures_total", 3},
        {"vantor_poll_length_errors_total", 0},
        {"vantor_poll_late_replies_total", 0},
    };
    for (const auto &c : counts) {
        EXPECT_EQ(e.Value(c.sample, {{"station", "1"}}), c.value) << c.sample;
        EXPECT_EQ(e.Value(c.sample, {{"station", "2"}}), 0.0) << c.sample;
    }
    EXPECT_EQ(e.Value("vantor_poll_exception_replies_total", {{"station", "1"}, {"code", "2"}}), 4);
    EXPECT_EQ(e.Value("vantor_poll_exception_replies_total", {{"station", "1"}, {"code", "6"}}), 1);
    EXPECT_FALSE(e.Value("vantor_poll_exception_replies_total", {{"station", "2"}}));
}

// One series per state, 1 for the station's own, so that a query can pick a
// state by its label.
TEST(Exposition, GivesEachStationsStateAsAGaugeWithALabel) {
    const Exposition e = SampleRun().Scrape();
    for (const char *state : {"unknown", "online", "retrying", "offline"}) {
        EXPECT_EQ(e.Value("vantor_poll_station_state", {{"station", "1"}, {"state", state}}),
                  std::string(state) == "online" ? 1 : 0)
            << state;
        EXPECT_EQ(e.Value("vantor_poll_station_state", {{"station", "2"}, {"state", state}}),
                  std::string(state) == "offline" ? 1 : 0)
            << state;
    }
}

TEST(Exposition, GivesLatencyAndCycleTimeAsHistogramsInSeconds) {
    const Exposition e = SampleRun().Scrape();
    const test::MetricFamily *latency = e.Family("vantor_poll_reply_latency_seconds");
    ASSERT_TRUE(latency);
    EXPECT_EQ(latency->type, "histogram");
    EXPECT_EQ(latency->unit, "seconds");
    const test::MetricLabels one{{"station", "1"}};
    EXPECT_EQ(e.Value("vantor_poll_reply_latency_seconds_count", one), 4);
    EXPECT_NEAR(*e.Value("vantor_poll_reply_latency_seconds_sum", one), 0.0426, 1e-9);
    EXPECT_EQ(
        e.Value("vantor_poll_reply_latency_seconds_bucket", {{"station", "1"}, {"le", "0.001"}}),
        2);
    EXPECT_EQ(
        e.Value("vantor_poll_reply_latency_seconds_bucket", {{"station", "1"}, {"le", "1.0"}}), 4);
    EXPECT_EQ(e.Value("vantor_poll_cycles_total"), 7);
    EXPECT_EQ(e.Value("vantor_poll_cycle_duration_seconds_count"), 7);
    EXPECT_EQ(e.Value("vantor_poll_cycle_duration_seconds_bucket", {{"le", "0.02"}}), 0);
    EXPECT_EQ(e.Value("vantor_poll_cycle_duration_seconds_bucket", {{"le", "0.05"}}), 7);
}

// A variable's name is a label value as it stands, quotes and backslashes
// escaped.
TEST(Exposition, GivesEachStationsAndVariablesShareOfTheLine) {
    const Exposition e = SampleRun().Scrape();
    EXPECT_EQ(e.Value("vantor_poll_bus_wire_seconds_total", {{"station", "1"}}), 12.5);
    EXPECT_EQ(e.Value("vantor_poll_bus_load_ratio", {{"station", "1"}, {"window", "1m"}}), 0.6);
    EXPECT_EQ(e.Value("vantor_poll_bus_load_ratio", {{"station", "1"}, {"window", "15m"}}), 0.25);
    EXPECT_EQ(e.Value("vantor_poll_variable_bus_wire_seconds_total",
                      {{"station", "1"}, {"variable", "speed"}}),
              8);
    EXPECT_EQ(
        e.Value("vantor_poll_variable_bus_load_ratio", {{"variable", "speed"}, {"window", "5m"}}),
        0.3);
    EXPECT_EQ(e.Value("vantor_poll_variable_bus_load_ratio",
                      {{"station", "2"}, {"variable", "say \"hi\" \\ there"}, {"window", "1m"}}),
              0);
}

// With --timeout auto, every station's time-out in seconds, whether it is
// learnt, and the age of a learnt one; without, none of these families.
TEST(Exposition, GivesEachStationsLearntTimeOutOnlyWhenTimeOutsAreLearnt) {
    SampleRun run;
    Exposition e = run.Scrape();
    for (const char *family :
         {"vantor_poll_reply_timeout_seconds", "vantor_poll_reply_timeout_learnt",
          "vantor_poll_reply_timeout_age_seconds"})
        EXPECT_FALSE(e.Family(family)) << family;
    run.input.snapshot.stations[1].timeout =
        TimeoutHealth{std::chrono::microseconds(12500), true, std::chrono::milliseconds(1500)};
    run.input.snapshot.stations[2].timeout =
        TimeoutHealth{std::chrono::milliseconds(200), false, std::nullopt};
    e = run.Scrape();
    const test::MetricFamily *timeout = e.Family("vantor_poll_reply_timeout_seconds");
    ASSERT_TRUE(timeout);
    EXPECT_EQ(timeout->type, "gauge");
    EXPECT_EQ(timeout->unit, "seconds");
    EXPECT_EQ(e.Value("vantor_poll_reply_timeout_seconds", {{"station", "1"}}), 0.0125);
    EXPECT_EQ(e.Value("vantor_poll_reply_timeout_seconds", {{"station", "2"}}), 0.2);
    EXPECT_EQ(e.Value("vantor_poll_reply_timeout_learnt", {{"station", "1"}}), 1);
    EXPECT_EQ(e.Value("vantor_poll_reply_timeout_learnt", {{"station", "2"}}), 0);
    EXPECT_EQ(e.Value("vantor_poll_reply_timeout_age_seconds", {{"station", "1"}}), 1.5);
    EXPECT_FALSE(e.Value("vantor_poll_reply_timeout_age_seconds", {{"station", "2"}}));
}

TEST(Exposition, GivesTheGatewaysQueueOnlyWithAGateway) {
    SampleRun run;
    Exposition e = run.Scrape();
    EXPECT_FALSE(e.Family("vantor_poll_mqtt_queue_depth"));
    EXPECT_FALSE(e.Family("vantor_poll_mqtt_dropped_messages"));
    run.input.mqtt = GatewayQueue{17, 3};
    e = run.Scrape();
    EXPECT_EQ(e.Value("vantor_poll_mqtt_queue_depth"), 17);
    EXPECT_EQ(e.Value("vantor_poll_mqtt_dropped_messages_total"), 3);
}

TEST(Exposition, CountsTheLinkLossesAndSaysWhetherTheLinkIsUp) {
    SampleRun run;
    EXPECT_EQ(run.Scrape().Value("vantor_poll_link_up"), 1);
    run.input.snapshot.linkDown = true;
    run.input.snapshot.stats.linkLosses = 2;
    const Exposition e = run.Scrape();
    EXPECT_EQ(e.error, "");
    EXPECT_EQ(e.Value("vantor_poll_link_up"), 0);
    EXPECT_EQ(e.Value("vantor_poll_link_losses_total"), 2);
}

TEST(Exposition, OfARunWithNothingYetIsWellFormed) {
    const Exposition e = ParseOpenMetrics(OpenMetricsText(MetricsInput{}).toStdString());
    EXPECT_EQ(e.error, "");
    EXPECT_EQ(e.Value("vantor_poll_cycles_total"), 0);
}

// The reader the metrics are held to refuses what a scraper would.
TEST(OpenMetricsReader, RefusesWhatAScraperWould) {
    const char *const refused[] = {
        "# TYPE a counter\na_total 1\n",                       // no # EOF
        "a_total 1\n# EOF\n",                                  // no TYPE
        "# TYPE a counter\na 1\n# EOF\n",                      // a counter without _total
        "# TYPE a counter\na_total -1\n# EOF\n",               // a counter below 0
        "# TYPE a gauge\na{x=\"1\"} 1\na{x=\"1\"} 2\n# EOF\n", // a series twice
        "# TYPE a gauge\na{x=1} 1\n# EOF\n",                   // a bare label value
        "# TYPE a gauge\na{x=\"\\t\"} 1\n# EOF\n",             // an unknown escape
        "# TYPE a gauge\na one\n# EOF\n",                      // not a number
        "# TYPE a gauge\n# TYPE b gauge\na 1\n# EOF\n",        // a family reopened
        "# TYPE a_seconds gauge\n# UNIT a_seconds bytes\na_seconds 1\n# EOF\n", // the unit
        ("# TYPE h histogram\nh_bucket{le=\"1.0\"} 2\nh_bucket{le=\"+Inf\"} 1\nh_count 1\n"
         "h_sum 1\n# EOF\n"),                                                      // not cumulative
        "# TYPE h histogram\nh_bucket{le=\"1.0\"} 1\nh_count 1\nh_sum 1\n# EOF\n", // no +Inf
        "# TYPE h histogram\nh_bucket{le=\"+Inf\"} 2\nh_count 1\nh_sum 1\n# EOF\n", // count
    };
    for (const char *text : refused)
        EXPECT_NE(ParseOpenMetrics(text).error, "") << text;
    EXPECT_EQ(ParseOpenMetrics("# TYPE h_seconds histogram\n# UNIT h_seconds seconds\n"
                               "# HELP h_seconds A help.\nh_seconds_bucket{le=\"0.5\"} 1\n"
                               "h_seconds_bucket{le=\"+Inf\"} 2\nh_seconds_count 2\n"
                               "h_seconds_sum 1.5\n# EOF\n")
                  .error,
              "");
}

} // namespace
} // namespace vantor::poll
