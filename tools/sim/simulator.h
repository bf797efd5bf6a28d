#pragma once

#include "bus_faults.h"
#include "fault_injector.h"
#include "frame_splitter.h"
#include "live_values.h"
#include "responder.h"
#include "sim_options.h"

#include <chrono>
#include <csignal>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

struct Counters {
    uint64_t crcFrames = 0;
    uint64_t sumFrames = 0;
    uint64_t otherStations = 0; // frames for stations we do not serve
    uint64_t broadcasts = 0;
    uint64_t replies = 0;    // replies due, faults included
    uint64_t exceptions = 0; // injected exception replies
    uint64_t dropped = 0;
    uint64_t corrupted = 0;
    uint64_t truncated = 0;
    uint64_t delayed = 0;
    uint64_t down = 0;           // frames for a station that was absent
    uint64_t holes = 0;          // reads refused for touching a hole
    uint64_t misbehaved = 0;     // replies spoilt at a reserved word
    uint64_t discardedBytes = 0; // bytes that formed no frame
};

// What the signal handlers tell the simulator.
struct SignalFlags {
    volatile std::sig_atomic_t stop = 0;
    volatile std::sig_atomic_t downSwitches = 0; // SIGUSR1 count
};

// The host closed its end: on a TCP link, the connection is over.
struct LineClosed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Serves the stations on one line until asked to stop: delimits frames,
// executes them, injects faults into the replies and sends them.
class Simulator {
  public:
    Simulator(const SimOptions &options, int fd, const SignalFlags &signals);

    // Serves on another line (the next TCP connection), with the same
    // stations; what was half read on the last one is dropped.
    void Attach(int lineFd);
    void Run();
    const Counters &Totals() const { return counters; }
    std::string Summary() const;

  private:
    using Clock = std::chrono::steady_clock;

    void ReadAvailable();
    void ServeBuffered();
    void Serve(FrameKind kind, const uint8_t *frame, size_t length);
    bool Absent(int station) const;
    // `damage`, an injected fault, applies after a reserved word's spoiling,
    // so that the fault is what goes on the line.
    using Damage = void (FaultInjector::*)(std::vector<uint8_t> &);
    void Send(std::vector<uint8_t> reply, const char *what, const std::optional<RequestSpan> &span,
              Damage damage = nullptr);
    void Discard(size_t count, const char *why);
    bool PauseUntil(Clock::time_point until);
    bool DelayReply();
    void WritePaced(const std::vector<uint8_t> &bytes);
    void WriteThroughAdapter(const std::vector<uint8_t> &bytes);
    void DropCollisions(size_t kept);
    bool SendPaced(const std::vector<uint8_t> &bytes, Clock::time_point begin, size_t count);
    void WriteAll(const uint8_t *bytes, size_t count);
    void UpdateLiveValues();
    void Log(const std::string &text, const uint8_t *bytes = nullptr, size_t count = 0) const;

    const SimOptions &options;
    int fd;
    const SignalFlags &signals;
    const Clock::time_point start = Clock::now();
    const std::chrono::microseconds silence;
    const Clock::duration wireCharacter;
    Responder responder;
    FaultInjector faults;
    BusFaults busFaults;
    LiveValues live;
    std::vector<uint8_t> input;
    Clock::time_point lastByte;
    Counters counters;
};

// The silence that ends a frame: 3.5 character times at the line's
// settings, and 1.75 ms above 19200 baud.
std::chrono::microseconds InterFrameSilence(const LineSettings &line);

} // namespace sim
