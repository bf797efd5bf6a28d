#include "engine/learned_timeout.h"

#include <algorithm>

namespace vantor::poll {
namespace {

using std::chrono::microseconds;

constexpr microseconds kQuickMargin{10000};

// Far enough apart to be worth a change: by an eighth of the current value.
bool Apart(microseconds next, microseconds current) {
    const microseconds step = next > current ? next - current : current - next;
    return step * 8 >= current;
}

} // namespace

LearnedTimeout::LearnedTimeout(const TimeoutLearning &settings)
    : settings_(settings), value_(std::min(settings.first, settings.most)) {}

bool LearnedTimeout::Learn(microseconds p99, Clock::time_point now) {
    const microseconds rule = std::max(4 * p99, p99 + kQuickMargin);
    const microseconds next = std::max(std::min(rule, settings_.most), lateCover_);
    if (learnt_ && !Apart(next, value_))
        return false;
    learnt_ = true;
    Set(next, now);
    return true;
}

bool LearnedTimeout::LateReply(microseconds lateness, Clock::time_point now) {
    const microseconds took = value_ + lateness;
    if (!learnt_ || took > settings_.most)
        return false;
    lateCover_ = std::max(lateCover_, std::min(took + took / 4, settings_.most));
    if (lateCover_ <= value_)
        return false;
    Set(lateCover_, now);
    return true;
}

// The floor wins over --timeout-max: a time-out shorter than the reply's
// own wire time would fail every reply.
microseconds LearnedTimeout::For(microseconds replyWire) const {
    return std::max(value_, kFloor + replyWire);
}

void LearnedTimeout::Set(microseconds value, Clock::time_point now) {
    value_ = value;
    changedAt_ = now;
}

} // namespace vantor::poll
