#include "live_values.h"

#include <cmath>

namespace sim {

const char *const kLiveValuesHelp =
    "Live values (every station, unless --static; they overwrite host writes):\n"
    "  word 0 (input register 30017, address text \"0\")  counter, +1 every 100 ms\n"
    "  word 1 (30018, \"2\")   sine wave, amplitude 1000, period 10 s, signed\n"
    "  word 2 (30019, \"4\")   seconds since start\n"
    "  word 3 (30020, \"6\")   pseudo-random value from --seed, new every second\n"
    "  area 0 bit 0 (discrete input 10001, \"0.0\")       toggles every second\n"
    "  area 0 bits 8-15 (10009-10016, \"1.0\"-\"1.7\")      seconds since start, mod 256\n"
    "  area 2 bit 0 (discrete input 10065 / coil 65, \"0.0\")  toggles every 500 ms\n"
    "  With --tables separate: the words in input registers 0-3, the bits of area 0\n"
    "  in discrete inputs 0 and 8-15, the bit of area 2 in discrete input 1.\n";

namespace {

// SplitMix64: a well-mixed hash, so that neighbouring seconds give unrelated values.
uint64_t Mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

} // namespace

void LiveValues::Apply(StationMemory &memory, int station,
                       std::chrono::milliseconds sinceStart) const {
    const int64_t ms = sinceStart.count();
    const int64_t seconds = ms / 1000;
    constexpr double kTwoPi = 6.283185307179586;
    const uint16_t words[] = {
        uint16_t(ms / 100),
        uint16_t(int16_t(std::lround(1000 * std::sin(kTwoPi * double(ms) / 10000)))),
        uint16_t(seconds),
        uint16_t(Mix(seed ^ (uint64_t(station) << 40) ^ uint64_t(seconds))),
    };
    const bool everySecond = seconds % 2 == 1;
    const bool everyHalfSecond = (ms / 500) % 2 == 1;

    if (tables == Tables::Separate) {
        for (uint16_t i = 0; i < 4; ++i)
            memory.SetInputRegister(i, words[i]);
        memory.SetDiscreteInput(0, everySecond);
        memory.SetDiscreteInput(1, everyHalfSecond);
        for (uint16_t i = 0; i < 8; ++i)
            memory.SetDiscreteInput(uint16_t(8 + i), (seconds >> i) & 1);
        return;
    }
    for (uint32_t i = 0; i < 4; ++i)
        memory.SetWord(i, words[i]);
    memory.SetBit(Area::Bits0, 0, everySecond);
    for (uint32_t i = 0; i < 8; ++i)
        memory.SetBit(Area::Bits0, 8 + i, (seconds >> i) & 1);
    memory.SetBit(Area::Bits2, 0, everyHalfSecond);
}

} // namespace sim
