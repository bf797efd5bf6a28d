#include "fault_injector.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using sim::Fault;
using sim::FaultInjector;
using sim::FaultShares;

constexpr int kDraws = 20000;

std::map<Fault, int> CountDraws(const FaultShares &shares, uint64_t seed) {
    FaultInjector injector(shares, seed);
    std::map<Fault, int> counts;
    for (int i = 0; i < kDraws; ++i)
        ++counts[injector.Draw()];
    return counts;
}

struct ShareCase {
    const char *name;
    FaultShares shares;
};

void PrintTo(const ShareCase &c, std::ostream *os) { *os << c.name; }

class FaultShareTest : public testing::TestWithParam<ShareCase> {};

// Each fault takes its share of the replies, give or take a generous margin.
TEST_P(FaultShareTest, EachFaultTakesItsShare) {
    const FaultShares &shares = GetParam().shares;
    const std::map<Fault, int> counts = CountDraws(shares, 7);
    const std::pair<Fault, double> expected[] = {
        {Fault::Exception, shares.exception}, {Fault::Drop, shares.drop},
        {Fault::Corrupt, shares.corrupt},     {Fault::Truncate, shares.truncate},
        {Fault::Delay, shares.delay},         {Fault::None, 1 - shares.Total()}};
    for (const auto &[fault, share] : expected) {
        const int count = counts.count(fault) ? counts.at(fault) : 0;
        EXPECT_NEAR(count, share * kDraws, 0.02 * kDraws + 0.1 * share * kDraws)
            << "fault " << int(fault);
    }
}

INSTANTIATE_TEST_SUITE_P(Shares, FaultShareTest,
                         testing::Values(ShareCase{"none", {}},
                                         ShareCase{"all_dropped", {0, 1, 0, 0, 0}},
                                         ShareCase{"mixed", {0.05, 0.2, 0.1, 0.1, 0.05}},
                                         ShareCase{"adding_up_to_one", {0.2, 0.2, 0.2, 0.2, 0.2}}));

TEST(FaultInjector, SameSeedSameFaultsOtherSeedOthers) {
    const FaultShares shares{0, 0.5, 0, 0, 0};
    FaultInjector first(shares, 42), second(shares, 42), other(shares, 43);
    int differences = 0;
    for (int i = 0; i < 200; ++i) {
        const Fault fault = first.Draw();
        EXPECT_EQ(second.Draw(), fault) << "draw " << i;
        differences += other.Draw() != fault;
    }
    EXPECT_GT(differences, 0);
}

TEST(FaultInjector, CorruptionChangesExactlyOneByte) {
    FaultInjector injector({}, 3);
    const std::vector<uint8_t> good{0x01, 0x04, 0x02, 0x12, 0x34, 0xB4, 0x47};
    for (int i = 0; i < 1000; ++i) {
        std::vector<uint8_t> reply = good;
        injector.Corrupt(reply);
        ASSERT_EQ(reply.size(), good.size());
        int changed = 0;
        for (size_t b = 0; b < good.size(); ++b)
            changed += reply[b] != good[b];
        ASSERT_EQ(changed, 1) << "round " << i;
    }
}

TEST(FaultInjector, TruncationKeepsAProperNonEmptyPrefix) {
    FaultInjector injector({}, 3);
    const std::vector<uint8_t> good{0x01, 0x04, 0x02, 0x12, 0x34, 0xB4, 0x47};
    std::map<size_t, int> lengths;
    for (int i = 0; i < 1000; ++i) {
        std::vector<uint8_t> reply = good;
        injector.Truncate(reply);
        ASSERT_GE(reply.size(), 1u);
        ASSERT_LT(reply.size(), good.size());
        ASSERT_TRUE(std::equal(reply.begin(), reply.end(), good.begin()));
        ++lengths[reply.size()];
    }
    EXPECT_EQ(lengths.size(), good.size() - 1) << "every cut length occurs";
}

} // namespace
