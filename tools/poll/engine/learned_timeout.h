// A station's reply time-out learnt from its own replies (--timeout auto).
// A fixed time-out has to suit the slowest station on the line, and a
// station that answers in a few milliseconds is then found dead only after
// many long waits. Once a station has answered often enough, its time-out
// is a few times the 99th percentile of its latency, with a margin for a
// quick one: max(4 x p99, p99 + 10 ms), never above --timeout-max, never
// below a floor of 5 ms and the wire time of the reply awaited. A late
// reply, one that came after the learnt time-out, shows that the station
// can take longer than its latencies said: the time-out grows to cover it,
// and stays at least that long.
#ifndef VANTOR_POLL_LEARNED_TIMEOUT_H
#define VANTOR_POLL_LEARNED_TIMEOUT_H

#include "line/link_settings.h"

#include <chrono>
#include <cstdint>
#include <optional>

namespace vantor::poll {

struct TimeoutLearning {
    bool on = false;                         // --timeout auto
    std::chrono::microseconds first{200000}; // until the station has answered often enough
    std::chrono::microseconds most{1000000}; // --timeout-max
};

class LearnedTimeout {
  public:
    // The answers a station gives before its time-out is learnt, and again
    // between two learnings: the percentile is taken of a window of
    // thousands of latencies, which one more hardly moves.
    static constexpr uint64_t kAnswersToLearn = 20;
    // The least time-out: the time a slave takes to turn round at the least.
    static constexpr std::chrono::microseconds kFloor{5000};

    explicit LearnedTimeout(const TimeoutLearning &settings = {});

    // Whether a station that has given `answers` good replies is due to
    // learn its time-out again.
    static bool Due(uint64_t answers) {
        return answers >= kAnswersToLearn && answers % kAnswersToLearn == 0;
    }
    // Learns from the 99th percentile of the station's latencies (from a
    // request's end on the wire to its reply's last byte); true when the
    // time-out changed. A change of less than an eighth is not taken, so
    // that the time-out and the time of its change stay put while the
    // latencies only jitter; true too when it is learnt the first time.
    bool Learn(std::chrono::microseconds p99, Clock::time_point now);
    // A late reply came `lateness` after a learnt time-out had expired:
    // when that is within --timeout-max, the time-out grows to cover it with
    // a quarter more for the spread, as the late-reply guard does; true
    // when it grew. Before the time-out is learnt it was the first one, and
    // a late reply to it teaches nothing here.
    bool LateReply(std::chrono::microseconds lateness, Clock::time_point now);

    bool Learnt() const { return learnt_; }
    // The time-out, for a reply of no wire time.
    std::chrono::microseconds Value() const { return value_; }
    // The time-out of a request whose reply takes `replyWire` on the line.
    std::chrono::microseconds For(std::chrono::microseconds replyWire) const;
    // When a learnt time-out last changed; none before it is learnt.
    std::optional<Clock::time_point> ChangedAt() const { return changedAt_; }

  private:
    void Set(std::chrono::microseconds value, Clock::time_point now);

    TimeoutLearning settings_;
    bool learnt_ = false;
    std::chrono::microseconds value_;
    std::chrono::microseconds lateCover_{0}; // the longest late reply seen, with its quarter
    std::optional<Clock::time_point> changedAt_;
};

} // namespace vantor::poll

#endif
