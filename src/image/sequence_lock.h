// Lets readers of the register image go without a lock, so that they neither
// wait for each other nor hold up the poll loop. Writers, who already exclude
// each other on the image's mutex, make the count odd while they store and even
// again when done. A reader copies what it needs and keeps the copy only when
// the count was even before and unchanged after; otherwise a writer was active
// and it copies again. Every location a reader copies is a std::atomic, read
// and written relaxed, so that a copy overlapping a store is a discarded copy,
// never a data race.
#ifndef VANTOR_IMAGE_SEQUENCE_LOCK_H
#define VANTOR_IMAGE_SEQUENCE_LOCK_H

#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>

#include <atomic>
#include <cstdint>

namespace vantor::image {

// A cache line of its own: readers poll it, so no other state written by the
// poll loop may share it.
class alignas(64) SequenceLock {
  public:
    // Marks a store in progress. The caller holds the writers' mutex.
    class WriteSection {
      public:
        explicit WriteSection(SequenceLock &lock) : lock_(lock) {
            lock_.count_.store(lock_.count_.load(std::memory_order_relaxed) + 1,
                               std::memory_order_relaxed);
            // Keeps the odd count ahead of every store of the section: a reader
            // that copies any of them then sees the count changed.
            std::atomic_thread_fence(std::memory_order_release);
        }
        ~WriteSection() {
            lock_.count_.store(lock_.count_.load(std::memory_order_relaxed) + 1,
                               std::memory_order_release);
        }
        WriteSection(const WriteSection &) = delete;
        WriteSection &operator=(const WriteSection &) = delete;

      private:
        SequenceLock &lock_;
    };

    // Runs `copy` until one run saw no writer, so that what it copied was all
    // in the store at one moment. `copy` must write all of its output on every
    // run and must survive values torn by a store, which are thrown away. A
    // reader that writers keep overrunning (a copy longer than the gaps between
    // stores, or a writer preempted inside its section) copies once under
    // `writersLock` instead, so that every read finishes.
    template <typename Copy> void Read(QMutex &writersLock, Copy &&copy) const {
        int spins = 0;
        int overruns = 0;
        while (spins < kSpinLimit && overruns < kOverrunLimit) {
            const uint32_t before = count_.load(std::memory_order_acquire);
            if (before % 2 != 0) {
                ++spins;
                Pause();
                continue;
            }
            copy();
            std::atomic_thread_fence(std::memory_order_acquire);
            if (count_.load(std::memory_order_relaxed) == before)
                return;
            ++overruns;
        }
        const QMutexLocker lock(&writersLock);
        copy();
    }

  private:
    // A store of a whole reply takes well under a microsecond, which these
    // bounds leave ample room for.
    static constexpr int kSpinLimit = 1024;
    static constexpr int kOverrunLimit = 16;

    static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }

    std::atomic<uint32_t> count_{0};
};

} // namespace vantor::image

#endif
