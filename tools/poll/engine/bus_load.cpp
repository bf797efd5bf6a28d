#include "engine/bus_load.h"

#include "line/serial_line.h"

#include <cmath>

namespace vantor::poll {
namespace {

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double TimeConstant(std::size_t window) { return 60.0 * kBusLoadMinutes[window]; }

using Decay = std::array<double, kBusLoadMinutes.size()>;

// How much each window fades over `elapsed` seconds. The meters of the
// variables a read covers are told of it one after the other, each with
// the same time since that block's last read: the last decay worked out is
// kept, rather than three exponentials per variable.
const Decay &DecayOver(double elapsed) {
    thread_local double lastElapsed = -1;
    thread_local Decay decay{};
    if (elapsed != lastElapsed) {
        for (std::size_t w = 0; w < decay.size(); ++w)
            decay[w] = std::exp(-elapsed / TimeConstant(w));
        lastElapsed = elapsed;
    }
    return decay;
}

} // namespace

std::chrono::nanoseconds ExchangeWireTime(const LinkSettings &settings,
                                          std::chrono::microseconds silence, int requestBytes,
                                          int replyBytes) {
    const long long bits =
        static_cast<long long>(requestBytes + replyBytes) * BitsPerCharacter(settings);
    const int frames = replyBytes > 0 ? 2 : 1;
    return std::chrono::nanoseconds(bits * 1000000000LL / settings.baud) + frames * silence;
}

void BusLoadMeter::Add(Clock::time_point at, std::chrono::nanoseconds wire) {
    const double elapsed = Seconds(at - last_);
    const double seconds = std::chrono::duration<double>(wire).count();
    const Decay &decay = DecayOver(elapsed);
    for (std::size_t w = 0; w < faded_.size(); ++w)
        faded_[w] = faded_[w] * decay[w] + seconds;
    last_ = at;
    wireSeconds_ += seconds;
}

// A steady load of r seconds of wire time per second fades to r * tau * (1 -
// exp(-t / tau)) after t seconds of run: dividing by the last two factors
// gives r from the first exchange on.
BusShare BusLoadMeter::At(Clock::time_point now, Clock::time_point start) const {
    BusShare share;
    share.wireSeconds = wireSeconds_;
    const double run = Seconds(now - start);
    if (run <= 0 || wireSeconds_ == 0)
        return share;
    const double sinceLast = std::max(0.0, Seconds(now - last_));
    for (std::size_t w = 0; w < faded_.size(); ++w) {
        const double tau = TimeConstant(w);
        share.shares[w] = faded_[w] * std::exp(-sinceLast / tau) / (tau * -std::expm1(-run / tau));
    }
    return share;
}

} // namespace vantor::poll
