// Faults as a host sees them on the line.

#include "support/crc_oracle.h"
#include "support/http_client.h"
#include "support/sim_process.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <regex>
#include <set>

namespace vantor::test {
namespace {

const Bytes kReadWord0 = FromHex("01 04 75 41 00 01 7B D2");
const Bytes kGoodReply = FromHex("01 04 02 00 00 B9 30");

struct FaultCase {
    const char *name;
    std::vector<std::string> options;
    std::function<void(const Bytes &)> check;
};

void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }

class EveryReplyFaulty : public testing::TestWithParam<FaultCase> {};

TEST_P(EveryReplyFaulty, ReplyIsSpoiltAsAsked) {
    std::vector<std::string> options{"--static"};
    options.insert(options.end(), GetParam().options.begin(), GetParam().options.end());
    SimProcess sim(options);
    RawLine line(sim.Link());
    line.Send(kReadWord0);
    GetParam().check(line.Receive(kGoodReply.size(), kQuietSpell));
}

int DifferingBytes(const Bytes &a, const Bytes &b) {
    int differing = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        differing += a[i] != b[i];
    return differing;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, EveryReplyFaulty,
    testing::Values(
        FaultCase{"drop", {"--drop", "1"}, [](const Bytes &got) { EXPECT_EQ(ToHex(got), ""); }},
        FaultCase{"corrupt",
                  {"--corrupt", "1", "--seed", "9"},
                  [](const Bytes &got) {
                      ASSERT_EQ(got.size(), kGoodReply.size()) << ToHex(got);
                      EXPECT_EQ(DifferingBytes(got, kGoodReply), 1) << ToHex(got);
                  }},
        FaultCase{"truncate",
                  {"--truncate", "1"},
                  [](const Bytes &got) {
                      ASSERT_GE(got.size(), 1u);
                      ASSERT_LT(got.size(), kGoodReply.size());
                      EXPECT_EQ(DifferingBytes(got, kGoodReply), 0) << ToHex(got);
                  }},
        FaultCase{"delay",
                  {"--delay", "1", "--delay-ms", "50"},
                  [](const Bytes &got) { EXPECT_EQ(ToHex(got), ToHex(kGoodReply)); }},
        FaultCase{"exception",
                  {"--exception", "1", "--exception-code", "4"},
                  [](const Bytes &got) { EXPECT_EQ(ToHex(got), "01 84 04 42 C3"); }},
        // Codes past the standard ones are for trying how a host copes with them.
        FaultCase{"exception_of_an_unassigned_code",
                  {"--exception", "1", "--exception-code", "200"},
                  [](const Bytes &got) { EXPECT_EQ(ToHex(got), "01 84 C8 42 96"); }},
        FaultCase{"none_when_shares_are_0",
                  {"--drop", "0", "--corrupt", "0"},
                  [](const Bytes &got) { EXPECT_EQ(ToHex(got), ToHex(kGoodReply)); }}));

uint64_t SummaryField(const std::string &summary, const std::string &name) {
    std::smatch match;
    if (!std::regex_search(summary, match, std::regex(name + " (\\d+)")))
        return ~0ull;
    return std::stoull(match[1]);
}

size_t CountLines(const std::string &text, const std::string &prefix) {
    size_t count = 0;
    for (size_t at = text.find("] " + prefix); at != std::string::npos;
         at = text.find("] " + prefix, at + 1))
        ++count;
    return count;
}

// A request that comes while a reply is delayed (by --delay, or at the
// reserved word 20800) is answered after it by a station that queues, and
// never by one that drops; what it dropped is counted as discarded.
struct BusyCase {
    const char *name;
    std::vector<std::string> options;
    Bytes first; // its reply is delayed
    size_t replies;
};

void PrintTo(const BusyCase &c, std::ostream *os) { *os << c.name; }

class WhileDelaying : public testing::TestWithParam<BusyCase> {};

const Bytes kReadLateWord = FromHex("01 04 C6 81 00 01 5D 6A"); // word 20800

TEST_P(WhileDelaying, ARequestIsQueuedOrDropped) {
    const BusyCase &c = GetParam();
    std::vector<std::string> options{"--static", "--delay-ms", "50"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    SimProcess sim(options);
    RawLine line(sim.Link());
    Bytes both = c.first;
    both.insert(both.end(), kReadWord0.begin(), kReadWord0.end());
    line.Send(both);
    const Bytes got = line.Receive(2 * kGoodReply.size(), kQuietSpell);
    Bytes expected;
    for (size_t i = 0; i < c.replies; ++i)
        expected.insert(expected.end(), kGoodReply.begin(), kGoodReply.end());
    EXPECT_EQ(ToHex(got), ToHex(expected));
    const Finished finished = sim.Stop(SIGTERM);
    EXPECT_EQ(SummaryField(finished.err, "discarded bytes"),
              c.replies == 2 ? 0 : kReadWord0.size());
}

INSTANTIATE_TEST_SUITE_P(
    Busy, WhileDelaying,
    testing::Values(
        BusyCase{"queued_by_default", {"--delay", "1"}, kReadWord0, 2},
        BusyCase{"dropped", {"--delay", "1", "--busy", "drop"}, kReadWord0, 1},
        BusyCase{"queued_behind_a_reserved_word", {"--busy", "queue"}, kReadLateWord, 2},
        BusyCase{"dropped_behind_a_reserved_word", {"--busy", "drop"}, kReadLateWord, 1}),
    [](const auto &info) { return std::string(info.param.name); });

// Many requests at once: the shares come out roughly as asked, dropped
// replies are missing from the line, corrupted ones fail their CRC, and the
// summary adds up.
TEST(FaultShares, DroppedAndCorruptedRepliesShowOnTheLine) {
    constexpr size_t kRequests = 200;
    SimProcess sim({"--static", "--verbose", "--drop", "0.3", "--corrupt", "0.2", "--seed", "5"});
    RawLine line(sim.Link());
    Bytes batch;
    for (size_t i = 0; i < kRequests; ++i)
        batch.insert(batch.end(), kReadWord0.begin(), kReadWord0.end());
    line.Send(batch);

    ASSERT_TRUE(sim.WaitForStderr([&](const std::string &log) {
        return CountLines(log, "tx") + CountLines(log, "drop") == kRequests;
    })) << "the simulator did not serve every request";
    const std::string log = sim.Stderr();
    const size_t dropped = CountLines(log, "drop");
    const size_t corrupted = CountLines(log, "tx corrupted");
    EXPECT_NEAR(double(dropped), 0.3 * kRequests, 30);
    EXPECT_NEAR(double(corrupted), 0.2 * kRequests, 25);

    // Read before the simulator ends: its end hangs the line up.
    const size_t sent = kRequests - dropped;
    const Bytes replies = line.Receive(sent * kGoodReply.size());
    ASSERT_EQ(replies.size(), sent * kGoodReply.size());
    size_t badCrc = 0;
    for (size_t at = 0; at < replies.size(); at += kGoodReply.size())
        badCrc += !CrcHolds(replies.data() + at, kGoodReply.size());
    EXPECT_EQ(badCrc, corrupted);

    const Finished finished = sim.Stop(SIGTERM);
    EXPECT_EQ(SummaryField(finished.err, "frames"), kRequests);
    EXPECT_EQ(SummaryField(finished.err, "replies"), kRequests);
    EXPECT_EQ(SummaryField(finished.err, "dropped"), dropped);
    EXPECT_EQ(SummaryField(finished.err, "corrupted"), corrupted);
}

// --delay-ms N delays every delayed reply by N ms; MIN-MAX gives each one a
// delay of its own from that range. The verbose log tells each delay.
struct DelayCase {
    const char *name;
    const char *delay;
    int least, most;
    bool varies; // the delays differ from reply to reply
};

void PrintTo(const DelayCase &c, std::ostream *os) { *os << c.name; }

class DelayedReplies : public testing::TestWithParam<DelayCase> {};

TEST_P(DelayedReplies, EachComesWithinItsRange) {
    constexpr size_t kRequests = 20;
    const DelayCase &c = GetParam();
    SimProcess sim({"--static", "--verbose", "--delay", "1", "--delay-ms", c.delay, "--seed", "4"});
    RawLine line(sim.Link());
    Bytes batch;
    for (size_t i = 0; i < kRequests; ++i)
        batch.insert(batch.end(), kReadWord0.begin(), kReadWord0.end());
    line.Send(batch);
    ASSERT_TRUE(sim.WaitForStderr([&](const std::string &log) {
        return CountLines(log, "tx delayed") == kRequests;
    })) << sim.Stderr();
    EXPECT_EQ(line.Receive(kRequests * kGoodReply.size()).size(), kRequests * kGoodReply.size());
    const std::string log = sim.Stderr();
    const std::regex delay("\\] delay (\\d+) ms\n");
    std::set<int> seen;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), delay);
         it != std::sregex_iterator(); ++it) {
        const int ms = std::stoi((*it)[1]);
        EXPECT_GE(ms, c.least);
        EXPECT_LE(ms, c.most);
        seen.insert(ms);
    }
    EXPECT_EQ(CountLines(log, "delay "), kRequests);
    EXPECT_EQ(seen.size() > 1, c.varies) << log;
}

INSTANTIATE_TEST_SUITE_P(Delays, DelayedReplies,
                         testing::Values(DelayCase{"fixed", "7", 7, 7, false},
                                         DelayCase{"range", "1-30", 1, 30, true},
                                         DelayCase{"range_of_one_value", "5-5", 5, 5, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// The Modbus TCP server's faults, on two requests sent at once (transactions
// 1 and 2, each reading word 0): an exception instead of the reply, no reply,
// or a reply held back, which holds up the request behind it (answered in
// turn afterwards, or never with --busy drop).
struct TcpFaultCase {
    const char *name;
    std::vector<std::string> options;
    std::string replies; // what comes back, in hex
};

void PrintTo(const TcpFaultCase &c, std::ostream *os) { *os << c.name; }

class ModbusTcpFaults : public testing::TestWithParam<TcpFaultCase> {};

const std::string kTcpReply1 = "00 01 00 00 00 05 01 04 02 00 00";
const std::string kTcpReply2 = "00 02 00 00 00 05 01 04 02 00 00";

// What arrives on the socket: `expected` bytes, waited for patiently, and
// whatever follows them within a quiet spell.
Bytes ReceiveFrom(int fd, size_t expected) {
    Bytes got;
    while (true) {
        pollfd in{fd, POLLIN, 0};
        const int timeout = int((got.size() < expected ? kPatience : kQuietSpell).count());
        if (poll(&in, 1, timeout) <= 0)
            return got;
        uint8_t chunk[256];
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return got;
        got.insert(got.end(), chunk, chunk + n);
    }
}

TEST_P(ModbusTcpFaults, TwoRequestsAreAnsweredAsTheFaultSays) {
    const TcpFaultCase &c = GetParam();
    std::vector<std::string> options{"--static", "--verbose"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    SimProcess sim(options, TcpServe::ModbusTcp);
    const int port = std::stoi(sim.Link().substr(sim.Link().rfind(':') + 1));
    const int fd = ConnectTo("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    const Bytes both = FromHex("00 01 00 00 00 06 01 04 75 41 00 01 "
                               "00 02 00 00 00 06 01 04 75 41 00 01");
    ASSERT_EQ(send(fd, both.data(), both.size(), MSG_NOSIGNAL), ssize_t(both.size()));
    const Bytes got = ReceiveFrom(fd, FromHex(c.replies).size());
    close(fd);
    EXPECT_EQ(ToHex(got), c.replies);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ModbusTcpFaults,
    testing::Values(TcpFaultCase{"none", {}, kTcpReply1 + " " + kTcpReply2},
                    TcpFaultCase{"exception",
                                 {"--exception", "1", "--exception-code", "4"},
                                 "00 01 00 00 00 03 01 84 04 00 02 00 00 00 03 01 84 04"},
                    TcpFaultCase{"drop", {"--drop", "1"}, ""},
                    TcpFaultCase{"delay_queues_the_next",
                                 {"--delay", "1", "--delay-ms", "50"},
                                 kTcpReply1 + " " + kTcpReply2},
                    TcpFaultCase{"delay_drops_the_next",
                                 {"--delay", "1", "--delay-ms", "50", "--busy", "drop"},
                                 kTcpReply1}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace vantor::test
