#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace sim {

enum class Fault { None, Exception, Drop, Corrupt, Truncate, Delay };

// Share (0..1) of the replies that suffer each fault. The faults exclude each
// other, so the shares together must not exceed 1.
struct FaultShares {
    double exception = 0;
    double drop = 0;
    double corrupt = 0;
    double truncate = 0;
    double delay = 0;

    double Total() const { return exception + drop + corrupt + truncate + delay; }
};

// Decides the fault of each reply and spoils the reply bytes accordingly.
// Seeded, so that a run can be repeated exactly.
class FaultInjector {
  public:
    FaultInjector(const FaultShares &shares, uint64_t seed);

    Fault Draw();
    // Flips bits of one byte at a random position; the reply keeps its length.
    void Corrupt(std::vector<uint8_t> &reply);
    // Cuts the reply to a random length between 1 and its length minus 1.
    void Truncate(std::vector<uint8_t> &reply);
    // A delay from `lowMs` to `highMs`, each equally likely; `lowMs` itself
    // without a draw when they are the same, so that a run with a fixed
    // delay draws its faults as it always did.
    int DelayMs(int lowMs, int highMs);

  private:
    double Uniform();
    size_t Below(size_t bound);

    FaultShares shares;
    std::mt19937_64 random;
};

} // namespace sim
