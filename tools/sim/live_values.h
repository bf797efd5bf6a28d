#pragma once

#include "station_memory.h"

#include <chrono>
#include <cstdint>

namespace sim {

// Values that change by themselves, so that a host shows a living PLC. They
// are pure functions of the time since start (and of the seed), computed
// whenever a request is served, and they overwrite what a host wrote there:
//   combined tables     separate tables
//   word 0              input register 0   counter, +1 every 100 ms
//   word 1              input register 1   sine wave, amplitude 1000, period 10 s (signed)
//   word 2              input register 2   seconds since start
//   word 3              input register 3   pseudo-random value from the seed, new every second
//   area 0 bit 0        discrete input 0   toggles every second
//   area 0 bits 8-15    discrete inputs 8-15  seconds since start, modulo 256
//   area 2 bit 0        discrete input 1   toggles every 500 ms
class LiveValues {
  public:
    LiveValues(uint64_t seed, Tables tables) : seed(seed), tables(tables) {}

    void Apply(StationMemory &memory, int station, std::chrono::milliseconds sinceStart) const;

  private:
    uint64_t seed;
    Tables tables;
};

// The help text's description of the live values.
extern const char *const kLiveValuesHelp;

} // namespace sim
