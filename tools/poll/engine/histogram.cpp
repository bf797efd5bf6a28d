#include "engine/histogram.h"

#include <algorithm>

namespace vantor::poll {

void DurationHistogram::Add(std::chrono::nanoseconds duration) {
    const double seconds = std::chrono::duration<double>(duration).count();
    // The first bound the duration does not exceed; past them all, the last bucket.
    const auto bound = std::lower_bound(kBounds.begin(), kBounds.end(), seconds);
    ++buckets_[std::size_t(bound - kBounds.begin())];
    ++count_;
    sumSeconds_ += seconds;
}

std::array<uint64_t, DurationHistogram::kBounds.size()> DurationHistogram::Cumulative() const {
    std::array<uint64_t, kBounds.size()> cumulative{};
    uint64_t sum = 0;
    for (std::size_t i = 0; i < kBounds.size(); ++i)
        cumulative[i] = sum += buckets_[i];
    return cumulative;
}

} // namespace vantor::poll
