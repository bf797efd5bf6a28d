#pragma once

#include "request_span.h"

#include <chrono>
#include <cstdint>
#include <vector>

namespace sim {

// Units FIRST to LAST of one area of one station that do not exist: any
// read that touches them is refused with exception 02 (illegal data address).
struct Hole {
    int station = 0;
    Area area = Area::Words;
    uint32_t first = 0;
    uint32_t last = 0;
};

// A station that is absent from the bus (answers nothing) from FROM to TO
// seconds after start; without a window it is only switched by SIGUSR1.
struct DownWindow {
    int station = 0;
    bool scheduled = false;
    double fromSeconds = 0;
    double toSeconds = 0;
};

// What a station does wrong, on purpose, for requests that touch one of its
// reserved words, so that a test can aim at one fault without statistics.
enum class Misbehaviour { None, WrongStation, WrongFunction, WrongByteCount, WrongEcho, Late };

struct ReservedWord {
    uint32_t word; // driver word number, read at 30017 + word, written at 40017 + word
    Misbehaviour what;
    const char *description;
};

// Far apart, so that one block of at most 125 words touches at most one.
extern const ReservedWord kReservedWords[5];

// Holes and absent stations of the whole bus.
class BusFaults {
  public:
    BusFaults(std::vector<Hole> holes, std::vector<DownWindow> down);

    // A read of station's tables that touches one of its holes.
    bool InHole(int station, const RequestSpan &request) const;
    // `switched`: SIGUSR1 came an odd number of times, which turns every
    // station named by a down window the other way.
    bool IsDown(int station, std::chrono::duration<double> sinceStart, bool switched) const;

  private:
    struct StationHole {
        int station;
        Span span;
    };
    std::vector<StationHole> holes;
    std::vector<DownWindow> down;
};

Misbehaviour MisbehaviourOf(const RequestSpan &request);
// Spoils a reply as the misbehaviour says (all but Late, which is a matter
// of when it is sent) and closes it with a CRC that holds again.
void Spoil(std::vector<uint8_t> &reply, Misbehaviour what);

} // namespace sim
