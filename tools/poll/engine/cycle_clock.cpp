#include "engine/cycle_clock.h"

namespace vantor::poll {

void CycleClock::ListReplaced(bool empty) {
    listGiven_ = true;
    listEmpty_ = empty;
    opener_.reset();
    cyclicDone_ = 0;
}

void CycleClock::FirstTry(const std::optional<BlockKey> &cyclic, Clock::time_point now) {
    // Without cyclic blocks a cycle is timed from its first request.
    if (listEmpty_ && listGiven_ && !running_)
        Restart(now);
    if (cyclic && !opener_) {
        opener_ = *cyclic;
        if (!running_)
            Restart(now);
    }
}

std::optional<Clock::duration> CycleClock::Done(bool wasCyclic, const NextRequest &next,
                                                Clock::time_point now) {
    cyclicDone_ += wasCyclic;
    const bool idleCycle = listEmpty_ && listGiven_ && !next.any;
    const bool openerAgain = next.cyclic && opener_ && cyclicDone_ > 0 && *next.cyclic == *opener_;
    if (!idleCycle && !openerAgain)
        return std::nullopt;
    const Clock::duration length = now - startedAt_;
    startedAt_ = now;
    running_ = !idleCycle;
    cyclicDone_ = 0;
    return length;
}

void CycleClock::Restart(Clock::time_point now) {
    startedAt_ = now;
    running_ = true;
}

} // namespace vantor::poll
