// Durations counted in fixed buckets since the start of the run, as a scrape
// of the metrics wants them: a window of samples (LatencyStats) gives
// percentiles of the recent past, but no counts that only ever grow.
#ifndef VANTOR_POLL_HISTOGRAM_H
#define VANTOR_POLL_HISTOGRAM_H

#include <array>
#include <chrono>
#include <cstdint>

namespace vantor::poll {

class DurationHistogram {
  public:
    // The buckets' upper bounds in seconds, ascending, from a fast reply on a
    // pseudo-terminal to a slow cycle of many stations; a last bucket holds
    // everything longer.
    static constexpr std::array<double, 15> kBounds{
        0.0005, 0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 30};

    void Add(std::chrono::nanoseconds duration);
    // How many durations were at most each bound, and in all.
    std::array<uint64_t, kBounds.size()> Cumulative() const;
    uint64_t Count() const { return count_; }
    double SumSeconds() const { return sumSeconds_; }

  private:
    std::array<uint64_t, kBounds.size() + 1> buckets_{}; // the last one: above every bound
    uint64_t count_ = 0;
    double sumSeconds_ = 0;
};

} // namespace vantor::poll

#endif
