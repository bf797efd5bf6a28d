// Counts and times the system calls that a host's read and write path makes,
// on the thread that asks for it, by standing in for the libc functions the
// host and libmodbus call (this program's definitions win over libc's). No
// tracer sits in between, so the times are those of the calls themselves.
#ifndef VANTOR_BENCH_SYSCALL_TALLY_H
#define VANTOR_BENCH_SYSCALL_TALLY_H

#include <array>
#include <cstddef>
#include <cstdint>

namespace bench {

enum class Call { Read, Write, Poll, Select, Flush, Drain, Sleep, kCount };

constexpr std::array<const char *, size_t(Call::kCount)> kCallNames = {
    "read", "write", "poll", "select", "tcflush", "tcdrain", "clock_nanosleep"};

struct Tally {
    std::array<uint64_t, size_t(Call::kCount)> calls{};
    std::array<uint64_t, size_t(Call::kCount)> nanoseconds{};

    uint64_t Calls(Call c) const { return calls[size_t(c)]; }
    uint64_t Nanoseconds(Call c) const { return nanoseconds[size_t(c)]; }
};

// Calls on this thread are added to `tally` until it is set to null.
void CountOnThisThread(Tally *tally);

// For a what-if measurement: tcflush and tcdrain return at once, uncounted,
// on every thread, as if the host did not call them.
void SkipFlushAndDrain(bool skip);

} // namespace bench

#endif
