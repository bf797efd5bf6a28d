#include "usb_adapter.h"

#include <gtest/gtest.h>

#include <sstream>

namespace sim {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

std::string Text(const std::vector<UsbDelivery> &pieces) {
    std::ostringstream text;
    for (const UsbDelivery &piece : pieces)
        text << piece.end << "@" << std::chrono::duration_cast<microseconds>(piece.at).count()
             << " ";
    return text.str();
}

struct Adapter {
    const char *name;
    size_t length;
    microseconds character;
    size_t packet;
    milliseconds latency;
    const char *pieces; // end@microseconds after the reply began, piece by piece
};

void PrintTo(const Adapter &c, std::ostream *os) { *os << c.name; }

class Deliveries : public testing::TestWithParam<Adapter> {};

TEST_P(Deliveries, ComeInPacketsOrWhenTheTimerRunsOut) {
    const Adapter &c = GetParam();
    EXPECT_EQ(Text(UsbDeliveries(c.length, c.character, c.packet, c.latency)), c.pieces);
}

INSTANTIATE_TEST_SUITE_P(Replies, Deliveries,
                         testing::Values(
                             // A short reply never fills a packet: it waits for the timer.
                             Adapter{"short_reply_waits_for_the_timer", 7, microseconds(100), 62,
                                     milliseconds(16), "7@16100 "},
                             // Fast characters fill packets before the timer; the tail waits.
                             Adapter{"long_fast_reply_in_full_packets", 130, microseconds(100), 62,
                                     milliseconds(16), "62@6200 124@12400 130@28500 "},
                             // Slow characters: each packet is what gathered within the timer.
                             Adapter{"slow_reply_cut_by_the_timer", 30, microseconds(1000), 62,
                                     milliseconds(10), "11@11000 22@22000 30@33000 "},
                             Adapter{"reply_of_exactly_one_packet_goes_when_full", 62,
                                     microseconds(100), 62, milliseconds(16), "62@6200 "},
                             Adapter{"empty_reply", 0, microseconds(100), 62, milliseconds(16),
                                     ""}));

} // namespace
} // namespace sim
