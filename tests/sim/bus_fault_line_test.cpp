// Holes, absent stations, reserved words that misbehave and wire timing, as
// a host sees them on the line.

#include "support/crc_oracle.h"
#include "support/sim_process.h"

#include <gtest/gtest.h>

#include <csignal>

namespace vantor::test {
namespace {

constexpr int kInputBase = 30017;   // word w is read as input register 30017 + w
constexpr int kHoldingBase = 40017; // and written as holding register 40017 + w

Bytes Request(int station, int function, int address, int field) {
    return WithCrc({uint8_t(station), uint8_t(function), uint8_t(address >> 8),
                    uint8_t(address & 0xFF), uint8_t(field >> 8), uint8_t(field & 0xFF)});
}

Bytes ExceptionReply(int station, int function, int code) {
    return WithCrc({uint8_t(station), uint8_t(function | 0x80), uint8_t(code)});
}

// A good read reply of `units` bits or words, all 0 (the memory is static).
Bytes ZeroReadReply(int station, int function, int units) {
    const bool bits = function <= 2;
    const size_t bytes = bits ? size_t(units + 7) / 8 : 2 * size_t(units);
    Bytes reply{uint8_t(station), uint8_t(function), uint8_t(bytes)};
    reply.resize(3 + bytes, 0);
    return WithCrc(reply);
}

struct HoleCase {
    const char *name;
    Bytes request;
    Bytes reply;
};

void PrintTo(const HoleCase &c, std::ostream *os) { *os << c.name; }

class Holes : public testing::TestWithParam<HoleCase> {
  protected:
    static void SetUpTestSuite() {
        sim = new SimProcess({"--static", "--stations", "1,2", "--hole", "1:3:100-109", "--hole",
                              "1:1:16-23", "--hole", "2:2:0"});
    }
    static void TearDownTestSuite() {
        delete sim;
        sim = nullptr;
    }
    static SimProcess *sim;
};

SimProcess *Holes::sim = nullptr;

TEST_P(Holes, AReadTouchingAHoleIsRefusedWithException2) {
    RawLine line(sim->Link());
    EXPECT_EQ(ToHex(line.Exchange(GetParam().request, GetParam().reply.size())),
              ToHex(GetParam().reply));
}

SumFields SumRead(int word, uint16_t count) {
    SumFields fields;
    fields.address = word;
    fields.count = count;
    return fields;
}

INSTANTIATE_TEST_SUITE_P(
    Edges, Holes,
    testing::Values(
        HoleCase{"words_just_below", Request(1, 4, kInputBase + 98, 2), ZeroReadReply(1, 4, 2)},
        HoleCase{"words_into_the_first", Request(1, 4, kInputBase + 99, 2),
                 ExceptionReply(1, 4, 2)},
        HoleCase{"the_last_word", Request(1, 4, kInputBase + 109, 1), ExceptionReply(1, 4, 2)},
        HoleCase{"the_word_after", Request(1, 4, kInputBase + 110, 1), ZeroReadReply(1, 4, 1)},
        HoleCase{"a_block_around_it", Request(1, 4, kInputBase, 123), ExceptionReply(1, 4, 2)},
        HoleCase{"the_words_as_holding_registers", Request(1, 3, kHoldingBase + 105, 1),
                 ExceptionReply(1, 3, 2)},
        HoleCase{"another_station_has_none_there", Request(2, 4, kInputBase + 100, 10),
                 ZeroReadReply(2, 4, 10)},
        HoleCase{"a_write_into_it_is_executed", Request(1, 6, kHoldingBase + 100, 0),
                 Request(1, 6, kHoldingBase + 100, 0)},
        HoleCase{"area_1_coils", Request(1, 1, 1 + 23, 1), ExceptionReply(1, 1, 2)},
        HoleCase{"area_1_coil_after", Request(1, 1, 1 + 24, 8), ZeroReadReply(1, 1, 8)},
        HoleCase{"area_2_bit_as_discrete_input", Request(2, 2, 10065, 1), ExceptionReply(2, 2, 2)},
        HoleCase{"area_2_bit_as_coil", Request(2, 1, 65, 1), ExceptionReply(2, 1, 2)},
        HoleCase{"area_0_bits_do_not_share_it", Request(2, 2, 10001, 64), ZeroReadReply(2, 2, 64)},
        HoleCase{"a_sum_read", SumFrame(SumRead(104, 1)), ExceptionReply(1, 4, 2)},
        HoleCase{"a_sum_read_below", SumFrame(SumRead(90, 10)), ZeroReadReply(1, 4, 10)}));

// Station 1 is down from the start, station 2 only when switched, station 3
// later on, station 4 never; SIGUSR1 turns the first three the other way
// each time.
TEST(DownStations, AnswerNothingWhileDownAndSwitchWithSigusr1) {
    SimProcess sim({"--static", "--stations", "1,2,3,4", "--down", "1:0-3600", "--down", "2",
                    "--down", "3:3600-7200"});
    RawLine line(sim.Link());
    const auto answering = [&] {
        std::vector<bool> up;
        for (int station = 1; station <= 4; ++station) {
            line.Send(Request(station, 4, kInputBase, 1));
            up.push_back(line.Receive(7, kQuietSpell).size() == 7);
        }
        return up;
    };
    EXPECT_EQ(answering(), (std::vector<bool>{false, true, true, true}));
    // A pending signal is handled before the simulator reads the next request.
    ASSERT_EQ(kill(sim.Pid(), SIGUSR1), 0);
    EXPECT_EQ(answering(), (std::vector<bool>{true, false, false, true}));
    ASSERT_EQ(kill(sim.Pid(), SIGUSR1), 0);
    EXPECT_EQ(answering(), (std::vector<bool>{false, true, true, true}));
    const Finished finished = sim.Stop(SIGTERM);
    EXPECT_NE(finished.err.find("down 4"), std::string::npos) << finished.err;
}

struct ReservedCase {
    const char *name;
    Bytes request;
    Bytes reply;
};

void PrintTo(const ReservedCase &c, std::ostream *os) { *os << c.name; }

class ReservedWords : public testing::TestWithParam<ReservedCase> {
  protected:
    static void SetUpTestSuite() {
        sim = new SimProcess({"--static", "--stations", "1,7", "--delay-ms", "1500"});
    }
    static void TearDownTestSuite() {
        delete sim;
        sim = nullptr;
    }
    static SimProcess *sim;
};

SimProcess *ReservedWords::sim = nullptr;

TEST_P(ReservedWords, ReplyIsSpoiltAsTheWordSays) {
    RawLine line(sim->Link());
    EXPECT_EQ(ToHex(line.Exchange(GetParam().request, GetParam().reply.size())),
              ToHex(GetParam().reply));
}

SumFields SumWordRead(int station, int word) {
    SumFields fields;
    fields.station = uint8_t(station);
    fields.address = word;
    return fields;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ReservedWords,
    testing::Values(
        ReservedCase{"wrong_station", Request(1, 4, kInputBase + 20000, 1),
                     WithCrc(FromHex("02 04 02 00 00"))},
        ReservedCase{"wrong_station_for_a_block_touching_it", Request(7, 4, kInputBase + 19990, 11),
                     ZeroReadReply(8, 4, 11)},
        ReservedCase{"wrong_station_for_a_sum_read", SumFrame(SumWordRead(7, 20000)),
                     WithCrc(FromHex("08 04 02 00 00"))},
        ReservedCase{"wrong_function", Request(1, 4, kInputBase + 20200, 1),
                     WithCrc(FromHex("01 03 02 00 00"))},
        ReservedCase{"wrong_function_of_a_write", Request(1, 6, kHoldingBase + 20200, 5),
                     Request(1, 5, kHoldingBase + 20200, 5)},
        ReservedCase{"wrong_byte_count", Request(1, 4, kInputBase + 20400, 1),
                     WithCrc(FromHex("01 04 04 00 00"))},
        ReservedCase{"a_write_there_has_no_byte_count", Request(1, 6, kHoldingBase + 20400, 9),
                     Request(1, 6, kHoldingBase + 20400, 9)},
        ReservedCase{"wrong_echo_of_a_single_write", Request(1, 6, kHoldingBase + 20600, 0x0102),
                     Request(1, 6, kHoldingBase + 20600, 0x0103)},
        ReservedCase{"wrong_echo_of_a_multiple_write",
                     WithCrc(FromHex("01 10 EC C8 00 02 04 00 01 00 02")),
                     Request(1, 16, kHoldingBase + 20599, 3)},
        ReservedCase{"a_read_there_is_answered_well", Request(7, 4, kInputBase + 20600, 1),
                     ZeroReadReply(7, 4, 1)},
        ReservedCase{"words_between_are_ordinary", Request(1, 4, kInputBase + 20100, 100),
                     ZeroReadReply(1, 4, 100)}));

TEST(ReservedWord, LateReplyComesOnlyAfterTheDelay) {
    SimProcess sim({"--static", "--delay-ms", "1500"});
    RawLine line(sim.Link());
    const Bytes reply = ZeroReadReply(1, 4, 1);
    line.Send(Request(1, 4, kInputBase + 20800, 1));
    EXPECT_EQ(ToHex(line.Receive(reply.size(), kQuietSpell)), "");
    EXPECT_EQ(ToHex(line.Receive(reply.size())), ToHex(reply));
    const Finished finished = sim.Stop(SIGTERM);
    EXPECT_NE(finished.err.find("misbehaved 1"), std::string::npos) << finished.err;
}

// A reserved word spoils the reply the device sends; an injected fault then
// damages what goes on the line: a corrupted reply never leaves with a good
// CRC, whatever word it answers.
TEST(ReservedWord, ACorruptedReplyStaysCorrupted) {
    SimProcess sim({"--static", "--corrupt", "1", "--seed", "9"});
    RawLine line(sim.Link());
    for (int word : {20000, 20200}) { // replies of the good length
        SCOPED_TRACE(word);
        const Bytes got = line.Exchange(Request(1, 4, kInputBase + word, 1), 7);
        ASSERT_GE(got.size(), 3u) << ToHex(got);
        EXPECT_FALSE(CrcHolds(got.data(), got.size())) << ToHex(got);
    }
}

// Paced, the replies still arrive whole and in order, also one after another.
TEST(WireTiming, RepliesArriveWholeAtALowRate) {
    SimProcess sim({"--static", "--wire-timing", "--baud", "19200"});
    RawLine line(sim.Link());
    ASSERT_EQ(ToHex(line.Exchange(Request(1, 6, kHoldingBase + 3, 0x1234), 8)),
              ToHex(Request(1, 6, kHoldingBase + 3, 0x1234)));
    Bytes expected{1, 4, 2 * 60};
    expected.resize(3 + 2 * 60, 0);
    expected[3 + 2 * 3] = 0x12;
    expected[3 + 2 * 3 + 1] = 0x34;
    EXPECT_EQ(ToHex(line.Exchange(Request(1, 4, kInputBase, 60), 125)), ToHex(WithCrc(expected)));
}

// On a half-duplex line a request sent while the reply is going out collides
// with it: it is dropped, not answered once the reply is out.
TEST(WireTiming, ARequestSentDuringAReplyIsDropped) {
    SimProcess sim({"--static", "--wire-timing", "--baud", "2400"});
    RawLine line(sim.Link());
    const Bytes reply = ZeroReadReply(1, 4, 60); // half a second on the line
    line.Send(Request(1, 4, kInputBase, 60));
    Bytes got = line.Receive(3);
    const Bytes write = Request(1, 6, kHoldingBase + 3, 0x1234);
    line.Send(write);
    const Bytes rest = line.Receive(reply.size() - got.size());
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(ToHex(got), ToHex(reply));
    EXPECT_EQ(ToHex(line.Receive(write.size(), kQuietSpell)), "");
}

// Through a USB adapter a long reply comes in packets, its tail held back
// for the latency: a host that ends a frame at a pause far shorter than that
// sees it cut, one that waits on sees it whole.
TEST(WireTiming, AUsbAdapterHandsALongReplyOverInPieces) {
    SimProcess sim({"--static", "--wire-timing", "--baud", "115200", "--usb-latency", "16",
                    "--usb-packet", "62"});
    RawLine line(sim.Link());
    const Bytes reply = ZeroReadReply(1, 4, 123);
    line.Send(Request(1, 4, kInputBase, 123));
    Bytes got = line.Receive(1);
    const Bytes upToAPause = line.Receive(reply.size() - got.size(), std::chrono::milliseconds(5));
    got.insert(got.end(), upToAPause.begin(), upToAPause.end());
    EXPECT_LT(got.size(), reply.size());
    const Bytes rest = line.Receive(reply.size() - got.size());
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(ToHex(got), ToHex(reply));
}

} // namespace
} // namespace vantor::test
