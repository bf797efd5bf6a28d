// What a request reaches decides which holes and reserved words apply to
// it; the line tests see that only where a fault is set up at the place.

#include "parsed_request.h"
#include "support/sim_process.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using sim::Action;
using sim::RequestSpan;
using sim::Table;
using vantor::test::Bytes;
using vantor::test::FromHex;
using vantor::test::SumFrame;
using vantor::test::WithCrc;

struct ParseCase {
    const char *name;
    bool sum; // a sum frame, else a Modbus request
    Bytes frame;
    uint8_t function;
    std::optional<RequestSpan> span;
    Action action;
    uint8_t refusal;
};

void PrintTo(const ParseCase &c, std::ostream *os) { *os << c.name; }

std::string Text(const std::optional<RequestSpan> &request) {
    if (!request)
        return "none";
    const sim::Span &span = request->span;
    return "table " + std::to_string(int(span.table)) + " " + std::to_string(span.first) + "+" +
           std::to_string(span.count) + (request->write ? " write" : " read");
}

class Parse : public testing::TestWithParam<ParseCase> {};

TEST_P(Parse, TellsWhatTheRequestReachesAndHowItIsCarriedOut) {
    const ParseCase &c = GetParam();
    const sim::ParsedRequest got = c.sum ? sim::ParseSumRequest(c.frame.data(), c.frame.size())
                                         : sim::ParseCrcRequest(c.frame.data(), c.frame.size());
    EXPECT_EQ(got.function, c.function);
    EXPECT_EQ(Text(got.span), Text(c.span));
    EXPECT_EQ(int(got.action), int(c.action));
    EXPECT_EQ(got.refusal, c.refusal);
}

constexpr uint32_t kHolding = 40017; // word 0

INSTANTIATE_TEST_SUITE_P(
    Requests, Parse,
    testing::Values(
        // Its second field is the value, not a count of registers.
        ParseCase{"modbus_single_write", false, WithCrc(FromHex("01 06 9C 51 12 34")), 6,
                  RequestSpan{{Table::HoldingRegisters, kHolding, 1}, true}, Action::RunEngine, 0},
        // Its reply carries the registers read, so it counts as a read of them.
        ParseCase{"modbus_write_and_read", false,
                  WithCrc(FromHex("01 17 9C B5 00 02 9C 51 00 01 02 12 34")), 0x17,
                  RequestSpan{{Table::HoldingRegisters, kHolding + 100, 2}, false},
                  Action::RunEngine, 0},
        // Refused by the engine as it came, never as a read of a hole.
        ParseCase{"modbus_unknown_function", false, FromHex("01 2B 0E 01 00 70 77"), 0x2B,
                  std::nullopt, Action::RunEngine, 0},
        // A write, so a reserved word spoils its echo and never its byte count.
        ParseCase{"sum_word_write", true, SumFrame({1, 1, 3, 20600, 1, FromHex("34 12"), 0}), 6,
                  RequestSpan{{Table::HoldingRegisters, kHolding + 20600, 1}, true},
                  Action::WriteMemory, 0},
        // Refused, but still where it aimed, as a refused Modbus write is.
        ParseCase{"sum_write_short_of_its_words", true,
                  SumFrame({1, 1, 3, 400, 2, FromHex("01 02"), 0}), 0x10,
                  RequestSpan{{Table::HoldingRegisters, kHolding + 400, 2}, true}, Action::Refuse,
                  3}));

} // namespace
