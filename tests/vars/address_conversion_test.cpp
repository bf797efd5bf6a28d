#include "vars/address_conversion.h"

#include <gtest/gtest.h>

namespace {

using vantor::vars::ConvertPlcAddress;

struct Case {
    int area;
    const char *text;
    int expected;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.area << " '" << c.text << "'"; }

class AddressConversion : public testing::TestWithParam<Case> {};

TEST_P(AddressConversion, ConvertsTextToNumber) {
    const Case c = GetParam();
    EXPECT_EQ(ConvertPlcAddress(c.area, QString::fromUtf8(c.text)), c.expected)
        << "area " << c.area << " text '" << c.text << "'";
}

// Bit areas: byte.bit, empty parts and invalid numbers count 0, the bit part is
// not limited to 0-7, further parts are ignored, no point is invalid.
INSTANTIATE_TEST_SUITE_P(BitAreas, AddressConversion,
                         testing::Values(Case{1, "12.3", 99}, Case{0, "0.0", 0}, Case{2, "5", -1},
                                         Case{2, "", -1}, Case{1, ".", 0}, Case{1, "3.", 24},
                                         Case{1, ".7", 7}, Case{1, "1.2.3", 10}, Case{1, "1.9", 17},
                                         Case{1, "2.1", 17}, Case{1, "-1.0", -8},
                                         Case{1, "1.-5", 3}, Case{0, "x.y", 0},
                                         Case{2, "8192.7", 65543}, Case{1, " 4.1", 33}));

// Word area and every other code: the byte offset halved toward zero.
INSTANTIATE_TEST_SUITE_P(OtherAreas, AddressConversion,
                         testing::Values(Case{3, "200", 100}, Case{3, "201", 100},
                                         Case{3, "-3", -1}, Case{3, "-1", 0}, Case{3, "", 0},
                                         Case{3, "abc", 0}, Case{3, "1.5", 0}, Case{7, "10", 5},
                                         Case{-1, "10", 5}, Case{3, "131071", 65535}));

// A byte number whose bit number does not fit 32 bits must not wrap into a
// small valid bit.
INSTANTIATE_TEST_SUITE_P(
    Overflow, AddressConversion,
    testing::Values(Case{1, "536870912.0", -1}, Case{1, "268435455.7", 2147483647},
                    Case{1, "268435456.0", -1}, Case{1, "-268435456.0", -2147483647 - 1},
                    Case{1, "-268435456.-1", -1}, Case{1, "2147483647.0", -1}));

} // namespace
