#include "fault_injector.h"

namespace sim {

FaultInjector::FaultInjector(const FaultShares &shares, uint64_t seed)
    : shares(shares), random(seed) {}

Fault FaultInjector::Draw() {
    if (shares.Total() <= 0)
        return Fault::None;
    const double u = Uniform();
    double bound = 0;
    const std::pair<double, Fault> bands[] = {{shares.exception, Fault::Exception},
                                              {shares.drop, Fault::Drop},
                                              {shares.corrupt, Fault::Corrupt},
                                              {shares.truncate, Fault::Truncate},
                                              {shares.delay, Fault::Delay}};
    for (const auto &[share, fault] : bands) {
        bound += share;
        if (u < bound)
            return fault;
    }
    return Fault::None;
}

void FaultInjector::Corrupt(std::vector<uint8_t> &reply) {
    if (reply.empty())
        return;
    const uint8_t flip = uint8_t(1 + Below(255)); // never 0: the byte must change
    reply[Below(reply.size())] ^= flip;
}

void FaultInjector::Truncate(std::vector<uint8_t> &reply) {
    if (reply.size() < 2)
        return;
    reply.resize(1 + Below(reply.size() - 1));
}

int FaultInjector::DelayMs(int lowMs, int highMs) {
    if (highMs <= lowMs)
        return lowMs;
    return lowMs + int(Below(size_t(highMs - lowMs) + 1));
}

// The library's distributions differ between implementations; these do not.
double FaultInjector::Uniform() { return double(random() >> 11) * 0x1.0p-53; }

size_t FaultInjector::Below(size_t bound) { return size_t(Uniform() * double(bound)); }

} // namespace sim
