// What the line's time is spent on: the wire time of an exchange, its share
// of the line over the windows, and the durations counted for a scrape.
#include "engine/bus_load.h"
#include "engine/histogram.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vantor::poll {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

struct WireCase {
    int baud;
    Parity parity;
    int stopBits;
    int requestBytes;
    int replyBytes;
    int silenceUs;
    long long wireNs;
};

class ExchangeWire : public ::testing::TestWithParam<WireCase> {};

TEST_P(ExchangeWire, IsTheCharactersAtTheRateAndASilenceAfterEachFrame) {
    const WireCase &c = GetParam();
    LinkSettings settings;
    settings.baud = c.baud;
    settings.parity = c.parity;
    settings.stopBits = c.stopBits;
    EXPECT_EQ(
        ExchangeWireTime(settings, microseconds(c.silenceUs), c.requestBytes, c.replyBytes).count(),
        c.wireNs);
}

INSTANTIATE_TEST_SUITE_P(Lines, ExchangeWire,
                         ::testing::Values(
                             // 8 + 7 characters of 11 bits (8E1) at 19200 baud: 8.59375 ms, and
                             // two silences of 1.823 ms.
                             WireCase{19200, Parity::Even, 1, 8, 7, 1823, 8593750 + 2 * 1823000},
                             // 8N1 is 10 bits a character.
                             WireCase{115200, Parity::None, 1, 8, 251, 1750,
                                      22482638 + 2 * 1750000},
                             // No parity but two stop bits is 11 again.
                             WireCase{9600, Parity::None, 2, 8, 7, 0, 17187500},
                             // A time-out or a broadcast: the request and its silence only.
                             WireCase{19200, Parity::Even, 1, 8, 0, 1823, 4583333 + 1823000}));

const Clock::time_point kStart{};

// 10 ms of wire every 100 ms: a tenth of the line.
void SteadyTenth(BusLoadMeter &meter, Clock::time_point from, Clock::time_point to) {
    for (Clock::time_point at = from + milliseconds(100); at <= to; at += milliseconds(100))
        meter.Add(at, milliseconds(10));
}

TEST(BusLoad, ASteadyLoadShowsInEveryWindowFromTheStart) {
    for (const auto run :
         {std::chrono::seconds(2), std::chrono::seconds(30), std::chrono::seconds(3600)}) {
        SCOPED_TRACE(run.count());
        BusLoadMeter meter;
        SteadyTenth(meter, kStart, kStart + run);
        const BusShare share = meter.At(kStart + run, kStart);
        for (double s : share.shares)
            EXPECT_NEAR(s, 0.1, 0.002);
        EXPECT_NEAR(share.wireSeconds, 0.01 * 10 * run.count(), 1e-6);
    }
}

// After an hour at a tenth of the line and a quiet spell, each window has
// forgotten by its own time constant.
TEST(BusLoad, AQuietLineFadesByEachWindowsTimeConstant) {
    BusLoadMeter meter;
    const Clock::time_point busyUntil = kStart + std::chrono::hours(1);
    SteadyTenth(meter, kStart, busyUntil);
    for (const int quietSeconds : {0, 60, 300}) {
        SCOPED_TRACE(quietSeconds);
        const BusShare share = meter.At(busyUntil + std::chrono::seconds(quietSeconds), kStart);
        for (std::size_t w = 0; w < kBusLoadMinutes.size(); ++w)
            EXPECT_NEAR(share.shares[w],
                        0.1 * std::exp(-quietSeconds / (60.0 * kBusLoadMinutes[w])), 0.002)
                << kBusLoadMinutes[w] << " minutes";
    }
}

TEST(BusLoad, NothingOnTheLineIsNoLoad) {
    const BusShare share = BusLoadMeter().At(kStart + std::chrono::seconds(5), kStart);
    for (double s : share.shares)
        EXPECT_EQ(s, 0);
    EXPECT_EQ(share.wireSeconds, 0);
}

// A duration on a bound belongs to that bound's bucket, as "le" says.
TEST(DurationHistogram, CountsEachDurationAtTheFirstBoundItDoesNotExceed) {
    DurationHistogram h;
    for (const nanoseconds d : {nanoseconds(microseconds(300)), nanoseconds(milliseconds(1)),
                                nanoseconds(microseconds(1001)), nanoseconds(milliseconds(400)),
                                nanoseconds(std::chrono::seconds(31))})
        h.Add(d);
    const auto cumulative = h.Cumulative();
    const auto at = [&](double bound) {
        for (std::size_t i = 0; i < DurationHistogram::kBounds.size(); ++i)
            if (DurationHistogram::kBounds[i] == bound)
                return cumulative[i];
        ADD_FAILURE() << "no bound " << bound;
        return uint64_t(0);
    };
    EXPECT_EQ(at(0.0005), 1u);
    EXPECT_EQ(at(0.001), 2u);
    EXPECT_EQ(at(0.002), 3u);
    EXPECT_EQ(at(0.2), 3u);
    EXPECT_EQ(at(0.5), 4u);
    EXPECT_EQ(at(30), 4u); // the 31 s one lies beyond every bound
    EXPECT_EQ(h.Count(), 5u);
    EXPECT_NEAR(h.SumSeconds(), 0.0003 + 0.001 + 0.001001 + 0.4 + 31, 1e-9);
}

} // namespace
} // namespace vantor::poll
