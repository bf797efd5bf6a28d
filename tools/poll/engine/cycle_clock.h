// Where a cycle of the poll loop ends, and how long it took. The driver's
// cyclic list rotates block by block, so a cycle ends when the block that
// opened it is about to go out again; with nothing cyclic (every variable
// periodic or split out, every station demoted) a cycle is whatever was due,
// and it ends when nothing is. Time comes in as arguments, so that every
// rule can be checked as a table.
#ifndef VANTOR_POLL_CYCLE_CLOCK_H
#define VANTOR_POLL_CYCLE_CLOCK_H

#include "engine/poll_plan.h"
#include "line/link_settings.h"

#include <optional>

namespace vantor::poll {

// What the driver sends after a request it is done with.
struct NextRequest {
    bool any = false;
    std::optional<BlockKey> cyclic; // its block, when it is one of the cyclic list
};

class CycleClock {
  public:
    // The driver got a new cyclic list; `empty` when nothing is cyclic. The
    // cycle in progress goes on: the time its failures cost stays in it.
    void ListReplaced(bool empty);
    // A request goes out for its first try; `cyclic` is its block when it is
    // one of the cyclic list.
    void FirstTry(const std::optional<BlockKey> &cyclic, Clock::time_point now);
    // The driver is done with a request (answered or given up). Returns the
    // length of the cycle that this ended, if it ended one.
    std::optional<Clock::duration> Done(bool wasCyclic, const NextRequest &next,
                                        Clock::time_point now);
    // The next cycle counts from `now`, after a pause between cycles.
    void Restart(Clock::time_point now);

  private:
    bool listGiven_ = false;
    bool listEmpty_ = true;
    std::optional<BlockKey> opener_; // the block that opened the cycle
    bool running_ = false;
    Clock::time_point startedAt_{};
    int cyclicDone_ = 0; // cyclic requests done in this cycle
};

} // namespace vantor::poll

#endif
