#pragma once

#include "bus_faults.h"
#include "fault_injector.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

// The host's defaults, so that the two tools pair without options.
struct LineSettings {
    int baud = 19200;
    char parity = 'E'; // N, E or O
    int dataBits = 8;
    int stopBits = 1;
};

// The data a common USB serial adapter carries in one packet.
constexpr int kUsbPacket = 62;

enum class Verbosity { Quiet, Normal, Verbose };

// What a station does with requests that come while it delays a reply:
// answers them in turn afterwards, as a serial-to-network bridge or a radio
// link does, or drops them, as a slow PLC does.
enum class Busy { Queue, Drop };

struct SimOptions {
    std::string ptyLink;    // --pty: the symlink to create
    std::string ptyGroup;   // --pty-group: the group the pty's device goes to (empty: as made)
    int ptyMode = -1;       // --pty-mode: its permission bits (-1: as made)
    std::string device;     // --device: an existing serial device
    int tcpPort = -1;       // --tcp: RTU frames over TCP on this loopback port (0: any free one)
    int modbusTcpPort = -1; // --modbus-tcp: Modbus TCP on this loopback port (0: any free one)
    LineSettings line;
    std::vector<int> stations{1};
    FaultShares faults;
    // --delay-ms: how late a delayed reply comes, drawn afresh for each
    // reply between the two (one value: always that).
    int delayMs = 500;
    int delayMaxMs = 500;
    Busy busy = Busy::Queue;
    int exceptionCode = 6; // server busy: a fault a host should ride out
    uint64_t seed = 1;
    bool staticMemory = false;
    Tables tables = Tables::Combined;
    bool wireTiming = false; // answer and send at the pace of a real line at --baud
    // Under --wire-timing, replies reach the host as a USB serial adapter
    // hands them over: a packet once it holds usbPacket bytes, or what has
    // gathered once usbLatencyMs has passed since its first byte (0: off).
    int usbLatencyMs = 0;
    int usbPacket = 0; // 0: not given, kUsbPacket
    std::vector<Hole> holes;
    std::vector<DownWindow> down;
    Verbosity verbosity = Verbosity::Normal;
    bool help = false;
};

// A command line that cannot be served; the message names the problem.
struct OptionError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Parses the arguments after the program name.
SimOptions ParseOptions(const std::vector<std::string> &args);

std::string UsageText();

} // namespace sim
