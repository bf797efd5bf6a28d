// How much of the line's time the exchanges take. An exchange's wire time is
// what the line is physically busy with: its request's and its reply's
// characters at the line's rate, and the silence the line keeps after each
// frame. A reply that never came adds nothing: the wait for it is the
// station's time-out, counted among its time-outs, not load on the wire.
//
// The share of the line over the last 1, 5 and 15 minutes is an
// exponentially decayed average of the wire time per second, as load
// averages are: each exchange counts in full when it ends and fades with
// the window's time constant, so a share needs three numbers and no history.
// At the start of a run the average is corrected for the time not yet run,
// so that before a minute has passed the 1-minute share is the share since
// the start, not a ramp up from nothing.
#ifndef VANTOR_POLL_BUS_LOAD_H
#define VANTOR_POLL_BUS_LOAD_H

#include "line/link_settings.h"

#include <array>
#include <chrono>

namespace vantor::poll {

// The wire time of an exchange of `requestBytes` and `replyBytes` (0: no
// reply) on a line of these settings that keeps `silence` after each frame.
std::chrono::nanoseconds ExchangeWireTime(const LinkSettings &settings,
                                          std::chrono::microseconds silence, int requestBytes,
                                          int replyBytes);

// The windows, in minutes, as the output names them: "1m", "5m", "15m".
constexpr std::array<int, 3> kBusLoadMinutes{1, 5, 15};

// A station's, a variable's or the whole line's load as a snapshot shows it.
struct BusShare {
    std::array<double, kBusLoadMinutes.size()> shares{}; // 0 to 1, by window
    double wireSeconds = 0; // every exchange's wire time since the start
};

class BusLoadMeter {
  public:
    void Add(Clock::time_point at, std::chrono::nanoseconds wire);
    // The shares at `now` of a run that started at `start`.
    BusShare At(Clock::time_point now, Clock::time_point start) const;

  private:
    // Wire seconds, each faded to `last_` by its window's time constant.
    std::array<double, kBusLoadMinutes.size()> faded_{};
    Clock::time_point last_{};
    double wireSeconds_ = 0;
};

} // namespace vantor::poll

#endif
