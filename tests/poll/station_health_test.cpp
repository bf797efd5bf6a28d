#include "engine/station_health.h"

#include <gtest/gtest.h>

namespace vantor::poll {
namespace {

struct ClassifyCase {
    const char *replyHex;
    int expected;
    ReplyFault fault;
    int exceptionCode;
};

class Classify : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(Classify, JudgesTheReplyBytesBeforeTheDriverSeesThem) {
    const ClassifyCase &c = GetParam();
    const ReplyVerdict verdict = ClassifyReply(QByteArray::fromHex(c.replyHex), c.expected);
    EXPECT_EQ(verdict.fault, c.fault);
    EXPECT_EQ(verdict.exceptionCode, c.exceptionCode);
}

INSTANTIATE_TEST_SUITE_P(Cases, Classify,
                         ::testing::Values(
                             // Read of one register answered with 0x002A.
                             ClassifyCase{"010402002A38EF", 7, ReplyFault::None, 0},
                             ClassifyCase{"010402002A38EE", 7, ReplyFault::Crc, 0},
                             ClassifyCase{"010402002A38", 7, ReplyFault::Length, 0},
                             ClassifyCase{"010402002A38EF00", 7, ReplyFault::Length, 0},
                             ClassifyCase{"", 7, ReplyFault::Timeout, 0},
                             ClassifyCase{"", 0, ReplyFault::None,
                                          0}, // broadcast: nothing expected
                             // Exception 02 (illegal data address) to function 04, and 06 to 10.
                             ClassifyCase{"018402C2C1", 7, ReplyFault::Exception, 2},
                             ClassifyCase{"019006CC02", 8, ReplyFault::Exception, 6},
                             ClassifyCase{"018402C2C2", 7, ReplyFault::Length, 0}));

TEST(LatencyStats, MedianAndNinetyNinthPercentileByNearestRank) {
    LatencyStats stats;
    EXPECT_EQ(stats.Percentile(0.5).count(), 0);
    for (int i = 100; i >= 1; --i)
        stats.Add(std::chrono::microseconds(i));
    EXPECT_EQ(stats.Percentile(0.5).count(), 50);
    EXPECT_EQ(stats.Percentile(0.99).count(), 99);
    EXPECT_EQ(stats.Percentile(1.0).count(), 100);
}

TEST(LatencyStats, KeepsOnlyTheRecentWindow) {
    LatencyStats stats;
    for (int i = 0; i < 9000; ++i)
        stats.Add(std::chrono::microseconds(1000));
    for (int i = 0; i < 9000; ++i)
        stats.Add(std::chrono::microseconds(10));
    EXPECT_EQ(stats.Percentile(1.0).count(), 10);
}

TEST(StationHealth, CountsEveryOutcomeAndFollowsTheState) {
    StationHealth h;
    EXPECT_EQ(h.state, StationState::Unknown);
    const std::chrono::microseconds latency(300);
    h.Record({ReplyFault::None, 0}, DriverDecision::Success, latency);
    EXPECT_EQ(h.state, StationState::Online);
    h.Record({ReplyFault::Timeout, 0}, DriverDecision::Retry, latency);
    EXPECT_EQ(h.state, StationState::Retrying);
    h.Record({ReplyFault::Exception, 6}, DriverDecision::Retry, latency);
    h.Record({ReplyFault::Crc, 0}, DriverDecision::GiveUp, latency);
    EXPECT_EQ(h.state, StationState::Retrying); // offline only once the poll plan demotes it
    h.Record({ReplyFault::Length, 0}, DriverDecision::Retry, latency);
    h.Record({ReplyFault::None, 0}, DriverDecision::GiveUp, latency); // looked fine, driver refused
    h.Record({ReplyFault::None, 0}, DriverDecision::Success,
             std::chrono::microseconds(-1)); // broadcast
    EXPECT_EQ(h.state, StationState::Online);

    EXPECT_EQ(h.requests, 7u);
    EXPECT_EQ(h.goodReplies, 2u);
    EXPECT_EQ(h.retries, 3u);
    EXPECT_EQ(h.giveUps, 2u);
    EXPECT_EQ(h.timeouts, 1u);
    EXPECT_EQ(h.exceptionReplies, 1u);
    EXPECT_EQ(h.exceptionsByCode.value(6), 1u);
    EXPECT_EQ(h.crcErrors, 1u);
    EXPECT_EQ(h.lengthErrors, 1u);
    EXPECT_EQ(h.rejected, 1u);
    EXPECT_EQ(h.latency.Percentile(1.0).count(), 300); // the broadcast added no sample
}

TEST(ResultCodes, SuccessRetryAndGiveUp) {
    EXPECT_EQ(DecisionOf(1), DriverDecision::Success);
    EXPECT_EQ(DecisionOf(100), DriverDecision::Success);
    EXPECT_EQ(DecisionOf(0), DriverDecision::Retry);
    for (int code : {11, 41, 71, 113, 144, 182})
        EXPECT_EQ(DecisionOf(code), DriverDecision::GiveUp) << code;
}

} // namespace
} // namespace vantor::poll
