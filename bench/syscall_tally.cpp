#include "syscall_tally.h"

#include <dlfcn.h>
#include <poll.h>
#include <sys/select.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

namespace bench {
namespace {

thread_local Tally *current = nullptr;
std::atomic<bool> skipFlushAndDrain{false};

bool FlushAndDrainSkipped() { return skipFlushAndDrain.load(std::memory_order_relaxed); }

template <typename Function> Function Next(const char *name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

uint64_t NowNs() {
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

// Runs the real call and, when this thread counts, adds it to the tally.
template <typename Real> auto Counted(Call call, Real real) {
    Tally *tally = current;
    if (tally == nullptr)
        return real();
    const uint64_t start = NowNs();
    auto result = real();
    tally->calls[size_t(call)] += 1;
    tally->nanoseconds[size_t(call)] += NowNs() - start;
    return result;
}

} // namespace

void CountOnThisThread(Tally *tally) { current = tally; }

void SkipFlushAndDrain(bool skip) { skipFlushAndDrain = skip; }

} // namespace bench

using bench::Call;
using bench::Counted;
using bench::FlushAndDrainSkipped;
using bench::Next;

extern "C" {

ssize_t read(int fd, void *buffer, size_t count) {
    static const auto real = Next<ssize_t (*)(int, void *, size_t)>("read");
    return Counted(Call::Read, [&] { return real(fd, buffer, count); });
}

ssize_t write(int fd, const void *buffer, size_t count) {
    static const auto real = Next<ssize_t (*)(int, const void *, size_t)>("write");
    return Counted(Call::Write, [&] { return real(fd, buffer, count); });
}

int poll(struct pollfd *fds, nfds_t count, int timeout) {
    static const auto real = Next<int (*)(struct pollfd *, nfds_t, int)>("poll");
    return Counted(Call::Poll, [&] { return real(fds, count, timeout); });
}

// The host waits with ppoll, for a timeout finer than a millisecond.
int ppoll(struct pollfd *fds, nfds_t count, const struct timespec *timeout,
          const sigset_t *mask) {
    static const auto real =
        Next<int (*)(struct pollfd *, nfds_t, const struct timespec *, const sigset_t *)>("ppoll");
    return Counted(Call::Poll, [&] { return real(fds, count, timeout, mask); });
}

int select(int count, fd_set *in, fd_set *out, fd_set *error, struct timeval *timeout) {
    static const auto real =
        Next<int (*)(int, fd_set *, fd_set *, fd_set *, struct timeval *)>("select");
    return Counted(Call::Select, [&] { return real(count, in, out, error, timeout); });
}

int tcflush(int fd, int queue) {
    static const auto real = Next<int (*)(int, int)>("tcflush");
    if (FlushAndDrainSkipped())
        return 0;
    return Counted(Call::Flush, [&] { return real(fd, queue); });
}

int tcdrain(int fd) {
    static const auto real = Next<int (*)(int)>("tcdrain");
    if (FlushAndDrainSkipped())
        return 0;
    return Counted(Call::Drain, [&] { return real(fd); });
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec *request,
                    struct timespec *remain) {
    static const auto real =
        Next<int (*)(clockid_t, int, const struct timespec *, struct timespec *)>(
            "clock_nanosleep");
    return Counted(Call::Sleep, [&] { return real(clock, flags, request, remain); });
}

} // extern "C"
