#include "sim_options.h"

#include "live_values.h"
#include "modbus_rtu.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>

namespace sim {

namespace {

const int kBaudRates[] = {1200,    2400,    4800,    9600,    19200,   38400,   57600,
                          115200,  230400,  460800,  500000,  576000,  921600,  1000000,
                          1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000};

using vantor::rtu::kMaxStation;

[[noreturn]] void Fail(const std::string &message) { throw OptionError(message); }

long long ParseInteger(const std::string &option, const std::string &text, long long low,
                       long long high) {
    errno = 0;
    char *end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno == ERANGE)
        Fail(option + ": '" + text + "' is not a whole number");
    if (value < low || value > high)
        Fail(option + ": " + text + " is out of range " + std::to_string(low) + ".." +
             std::to_string(high));
    return value;
}

double ParseShare(const std::string &option, const std::string &text) {
    char *end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !std::isfinite(value))
        Fail(option + ": '" + text + "' is not a number");
    if (value < 0 || value > 1)
        Fail(option + ": " + text + " is not a share between 0 and 1");
    return value;
}

std::vector<std::string> SplitAt(const std::string &text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        const size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at - start));
        if (at == std::string::npos)
            return parts;
        start = at + 1;
    }
}

std::vector<int> ParseStations(const std::string &text) {
    std::vector<int> stations;
    for (const std::string &item : SplitAt(text, ','))
        stations.push_back(int(ParseInteger("--stations", item, 1, kMaxStation)));
    std::sort(stations.begin(), stations.end());
    stations.erase(std::unique(stations.begin(), stations.end()), stations.end());
    return stations;
}

char ParseParity(const std::string &text) {
    if (text.size() == 1) {
        const char parity = char(std::toupper(static_cast<unsigned char>(text[0])));
        if (parity == 'N' || parity == 'E' || parity == 'O')
            return parity;
    }
    Fail("--parity: '" + text + "' is not N, E or O");
}

int ParseBaud(const std::string &text) {
    const int baud = int(ParseInteger("--baud", text, 1, 4000000));
    if (std::find(std::begin(kBaudRates), std::end(kBaudRates), baud) == std::end(kBaudRates))
        Fail("--baud: " + text + " is not a standard baud rate");
    return baud;
}

Busy ParseBusy(const std::string &text) {
    if (text == "queue")
        return Busy::Queue;
    if (text == "drop")
        return Busy::Drop;
    Fail("--busy: '" + text + "' is not queue or drop");
}

double ParseSeconds(const std::string &option, const std::string &text) {
    char *end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !std::isfinite(value) || value < 0)
        Fail(option + ": '" + text + "' is not a number of seconds");
    return value;
}

Hole ParseHole(const std::string &text) {
    const std::vector<std::string> parts = SplitAt(text, ':');
    const std::vector<std::string> range =
        parts.size() == 3 ? SplitAt(parts[2], '-') : std::vector<std::string>{};
    if (range.empty() || range.size() > 2)
        Fail("--hole: '" + text + "' is not STATION:AREA:FIRST[-LAST]");
    Hole hole;
    hole.station = int(ParseInteger("--hole", parts[0], 1, kMaxStation));
    hole.area = Area(ParseInteger("--hole", parts[1], 0, 3));
    hole.first = uint32_t(ParseInteger("--hole", range[0], 0, 0xFFFF));
    hole.last =
        range.size() == 2 ? uint32_t(ParseInteger("--hole", range[1], 0, 0xFFFF)) : hole.first;
    if (hole.last < hole.first)
        Fail("--hole: '" + text + "' ends before it begins");
    return hole;
}

Tables ParseTables(const std::string &text) {
    if (text == "combined")
        return Tables::Combined;
    if (text == "separate")
        return Tables::Separate;
    Fail("--tables: '" + text + "' is not combined or separate");
}

DownWindow ParseDown(const std::string &text) {
    const std::vector<std::string> parts = SplitAt(text, ':');
    const std::vector<std::string> window =
        parts.size() == 2 ? SplitAt(parts[1], '-') : std::vector<std::string>{};
    if (parts.size() > 2 || (parts.size() == 2 && window.size() != 2))
        Fail("--down: '" + text + "' is not STATION[:FROM-TO]");
    DownWindow down;
    down.station = int(ParseInteger("--down", parts[0], 1, kMaxStation));
    if (parts.size() == 1)
        return down;
    down.scheduled = true;
    down.fromSeconds = ParseSeconds("--down", window[0]);
    down.toSeconds = ParseSeconds("--down", window[1]);
    if (down.toSeconds <= down.fromSeconds)
        Fail("--down: '" + text + "' ends before it begins");
    return down;
}

// N, or MIN-MAX: a range that each delayed reply draws its delay from.
void ParseDelay(SimOptions &options, const std::string &text) {
    const std::vector<std::string> range = SplitAt(text, '-');
    if (range.size() > 2)
        Fail("--delay-ms: '" + text + "' is not N or MIN-MAX");
    options.delayMs = int(ParseInteger("--delay-ms", range[0], 0, 60000));
    options.delayMaxMs =
        range.size() == 2 ? int(ParseInteger("--delay-ms", range[1], 0, 60000)) : options.delayMs;
    if (options.delayMaxMs < options.delayMs)
        Fail("--delay-ms: '" + text + "' ends before it begins");
}

// Octal permission bits, as chmod takes them: 660, 0666.
int ParseMode(const std::string &text) {
    char *end = nullptr;
    const long mode = std::strtol(text.c_str(), &end, 8);
    if (text.empty() || *end != '\0' || mode < 0 || mode > 0777)
        Fail("--pty-mode: '" + text + "' is not an octal mode from 0 to 777");
    return int(mode);
}

using ValueSetter = std::function<void(SimOptions &, const std::string &)>;
using FlagSetter = std::function<void(SimOptions &)>;

const std::map<std::string, ValueSetter> &ValueOptions() {
    static const std::map<std::string, ValueSetter> options = {
        {"--pty", [](SimOptions &o, const std::string &v) { o.ptyLink = v; }},
        {"--pty-group", [](SimOptions &o, const std::string &v) { o.ptyGroup = v; }},
        {"--pty-mode", [](SimOptions &o, const std::string &v) { o.ptyMode = ParseMode(v); }},
        {"--device", [](SimOptions &o, const std::string &v) { o.device = v; }},
        {"--tcp",
         [](SimOptions &o, const std::string &v) {
             o.tcpPort = int(ParseInteger("--tcp", v, 0, 65535));
         }},
        {"--modbus-tcp",
         [](SimOptions &o, const std::string &v) {
             o.modbusTcpPort = int(ParseInteger("--modbus-tcp", v, 0, 65535));
         }},
        {"--baud", [](SimOptions &o, const std::string &v) { o.line.baud = ParseBaud(v); }},
        {"--parity", [](SimOptions &o, const std::string &v) { o.line.parity = ParseParity(v); }},
        {"--data-bits",
         [](SimOptions &o, const std::string &v) {
             o.line.dataBits = int(ParseInteger("--data-bits", v, 5, 8));
         }},
        {"--stop-bits",
         [](SimOptions &o, const std::string &v) {
             o.line.stopBits = int(ParseInteger("--stop-bits", v, 1, 2));
         }},
        {"--stations", [](SimOptions &o, const std::string &v) { o.stations = ParseStations(v); }},
        {"--tables", [](SimOptions &o, const std::string &v) { o.tables = ParseTables(v); }},
        {"--drop",
         [](SimOptions &o, const std::string &v) { o.faults.drop = ParseShare("--drop", v); }},
        {"--corrupt", [](SimOptions &o,
                         const std::string &v) { o.faults.corrupt = ParseShare("--corrupt", v); }},
        {"--truncate",
         [](SimOptions &o, const std::string &v) {
             o.faults.truncate = ParseShare("--truncate", v);
         }},
        {"--delay",
         [](SimOptions &o, const std::string &v) { o.faults.delay = ParseShare("--delay", v); }},
        {"--exception",
         [](SimOptions &o, const std::string &v) {
             o.faults.exception = ParseShare("--exception", v);
         }},
        {"--delay-ms", ParseDelay},
        {"--busy", [](SimOptions &o, const std::string &v) { o.busy = ParseBusy(v); }},
        {"--usb-latency",
         [](SimOptions &o, const std::string &v) {
             o.usbLatencyMs = int(ParseInteger("--usb-latency", v, 1, 255));
         }},
        {"--usb-packet",
         [](SimOptions &o, const std::string &v) {
             o.usbPacket = int(ParseInteger("--usb-packet", v, 1, 4096));
         }},
        {"--exception-code",
         [](SimOptions &o, const std::string &v) {
             o.exceptionCode = int(ParseInteger("--exception-code", v, 1, 255));
         }},
        {"--hole", [](SimOptions &o, const std::string &v) { o.holes.push_back(ParseHole(v)); }},
        {"--down", [](SimOptions &o, const std::string &v) { o.down.push_back(ParseDown(v)); }},
        {"--seed",
         [](SimOptions &o,
            const std::string &v) { o.seed = uint64_t(ParseInteger("--seed", v, 0, INT64_MAX)); }},
    };
    return options;
}

const std::map<std::string, FlagSetter> &FlagOptions() {
    static const std::map<std::string, FlagSetter> options = {
        {"--static", [](SimOptions &o) { o.staticMemory = true; }},
        {"--wire-timing", [](SimOptions &o) { o.wireTiming = true; }},
        {"--quiet", [](SimOptions &o) { o.verbosity = Verbosity::Quiet; }},
        {"--verbose", [](SimOptions &o) { o.verbosity = Verbosity::Verbose; }},
        {"--help", [](SimOptions &o) { o.help = true; }},
        {"-h", [](SimOptions &o) { o.help = true; }},
    };
    return options;
}

void CheckServed(const SimOptions &options, const char *option, int station) {
    if (!std::binary_search(options.stations.begin(), options.stations.end(), station))
        Fail(std::string(option) + ": station " + std::to_string(station) +
             " is not served (see --stations)");
}

void CheckConsistency(const SimOptions &options, bool quiet, bool verbose) {
    for (const Hole &hole : options.holes)
        CheckServed(options, "--hole", hole.station);
    for (const DownWindow &down : options.down)
        CheckServed(options, "--down", down.station);
    if (quiet && verbose)
        Fail("--quiet and --verbose exclude each other");
    if (options.usbPacket > 0 && options.usbLatencyMs == 0)
        Fail("--usb-packet needs --usb-latency");
    if (options.usbLatencyMs > 0 && !options.wireTiming)
        Fail("--usb-latency needs --wire-timing");
    const int links = !options.ptyLink.empty() + !options.device.empty() + (options.tcpPort >= 0) +
                      (options.modbusTcpPort >= 0);
    if (links > 1)
        Fail("--pty, --device, --tcp and --modbus-tcp exclude each other");
    if (links == 0)
        Fail("give --pty LINK, --device PATH, --tcp PORT or --modbus-tcp PORT");
    // The Modbus TCP server sends whole replies under TCP's own checksum:
    // it has no damaged frames to offer.
    if (options.modbusTcpPort >= 0 && (options.faults.corrupt > 0 || options.faults.truncate > 0))
        Fail("--corrupt and --truncate do not go with --modbus-tcp");
    if (options.ptyLink.empty() && (!options.ptyGroup.empty() || options.ptyMode >= 0))
        Fail("--pty-group and --pty-mode go with --pty");
    // A little slack for shares written as decimals, e.g. 0.7 + 0.2 + 0.1.
    if (options.faults.Total() > 1 + 1e-9)
        Fail("the fault shares (--exception, --drop, --corrupt, --truncate, --delay) add up to "
             "more than 1");
}

} // namespace

SimOptions ParseOptions(const std::vector<std::string> &args) {
    SimOptions options;
    bool quiet = false;
    bool verbose = false;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::string value;
        bool hasInlineValue = false;
        if (const size_t equals = name.find('=');
            name.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
            hasInlineValue = true;
        }
        if (const auto flag = FlagOptions().find(name); flag != FlagOptions().end()) {
            if (hasInlineValue)
                Fail(name + " takes no value");
            flag->second(options);
            quiet |= name == "--quiet";
            verbose |= name == "--verbose";
            continue;
        }
        const auto option = ValueOptions().find(name);
        if (option == ValueOptions().end())
            Fail("unknown option '" + name + "' (see --help)");
        if (!hasInlineValue) {
            // An option in the value's place means the value was forgotten.
            if (i + 1 >= args.size() || args[i + 1].rfind("--", 0) == 0)
                Fail(name + " needs a value");
            value = args[++i];
        }
        if (value.empty() && (name == "--pty" || name == "--device"))
            Fail(name + " needs a path");
        if (value.empty() && name == "--pty-group")
            Fail(name + " needs a group");
        option->second(options, value);
    }
    if (!options.help)
        CheckConsistency(options, quiet, verbose);
    return options;
}

namespace {

// Generated from the table, so that the help cannot drift from what is done.
std::string ReservedWordsHelp() {
    std::string text =
        "Reserved words of every station (read as 30017+w, written as 40017+w); for\n"
        "a request that touches one:\n";
    char line[128];
    for (const ReservedWord &reserved : kReservedWords) {
        std::snprintf(line, sizeof line, "  word %u  %s\n", reserved.word, reserved.description);
        text += line;
    }
    return text + "  The spoilt replies keep a correct CRC.\n";
}

} // namespace

std::string UsageText() {
    return std::string(
               "Usage: vantor-sim (--pty LINK | --device PATH | --tcp PORT | --modbus-tcp PORT) "
               "[options]\n"
               "A simulated PLC with several stations on a serial line. It answers Modbus RTU\n"
               "requests (CRC variant) and sum frames (sum variant) with Modbus RTU replies.\n"
               "\n"
               "Line:\n"
               "  --pty LINK          create a pseudo-terminal pair; LINK becomes a symlink to "
               "the\n"
               "                      device the host opens; removed on exit\n"
               "  --pty-group GROUP   give the pty's device to GROUP (a name or number), e.g.\n"
               "                      dialout, so that a host in it can open the device\n"
               "  --pty-mode MODE     the device's permission bits in octal, e.g. 660\n"
               "  --device PATH       serve on an existing serial device instead (raw mode)\n"
               "  --tcp PORT          serve RTU frames over TCP on the loopback, one connection\n"
               "                      at a time, with the same faults and timing (0: a free\n"
               "                      port; \"ready tcp://127.0.0.1:PORT\" names it)\n"
               "  --modbus-tcp PORT   serve Modbus TCP on the loopback through libmodbus's TCP\n"
               "                      server, one connection at a time, on the same tables;\n"
               "                      of the faults --exception, --drop and --delay (with\n"
               "                      --busy); no live values\n"
               "  --baud N            baud rate (default 19200); --parity N|E|O (default E),\n"
               "                      vantor-poll's defaults;\n"
               "  --data-bits 5..8 (default 8); --stop-bits 1|2 (default 1)\n"
               "  --stations LIST     station numbers served, e.g. 1,2,5 (default 1); station 0\n"
               "                      is broadcast: executed by every station, never answered\n"
               "\n"
               "Fault injection (shares 0..1 of the replies, exclusive, summing to at most 1):\n"
               "  --exception P       answer with Modbus exception --exception-code (default 6);\n"
               "                      the request is not executed\n"
               "  --drop P            send no reply        --corrupt P   change one reply byte\n"
               "  --truncate P        send part of it      --delay P     send it --delay-ms late\n"
               "  --delay-ms N|MIN-MAX delay of --delay (default 500); a range: each delayed\n"
               "                      reply's own, drawn evenly from MIN to MAX\n"
               "  --busy queue|drop   requests that come while a reply is delayed: answered in\n"
               "                      turn afterwards (queue, the default) or never (drop)\n"
               "  A dropped, corrupted, truncated or delayed reply's request was executed.\n"
               "  --seed N            seed of the fault injection and the live values (default 1)\n"
               "\n"
               "Bus faults (options repeatable):\n"
               "  --hole STATION:AREA:FIRST[-LAST]\n"
               "                      units FIRST..LAST of driver area 0-3 (bits, or words for\n"
               "                      area 3) do not exist: a read touching them gets exception\n"
               "                      02; writes there are executed\n"
               "  --down STATION[:FROM-TO]\n"
               "                      the station answers nothing from FROM to TO seconds after\n"
               "                      start; SIGUSR1 turns every station named by --down the\n"
               "                      other way (up or down), each time it comes\n"
               "  --wire-timing       pace like a real line at --baud, 11 bits per character:\n"
               "                      answer once the request would have arrived in full, and\n"
               "                      hand each reply character over when it would have arrived;\n"
               "                      bytes that come while a reply is sent are dropped\n"
               "  --usb-latency MS    with --wire-timing: replies reach the host as through a\n"
               "                      USB serial adapter with this latency timer (1-255 ms):\n"
               "                      a packet once it is full, or what has gathered once\n"
               "                      the timer has run out since the packet's first byte\n"
               "  --usb-packet BYTES  the data in one of its packets (default 62)\n"
               "\n") +
           ReservedWordsHelp() +
           std::string(
               "\n"
               "Memory (per station; all addresses cut to 16 bits):\n"
               "  word w       read as input register 30017+w (FC 04), written as holding\n"
               "               register 40017+w (FC 06/16); both show the same word\n"
               "  area 0 bit b discrete input 10001+b (FC 02), read only\n"
               "  area 1 bit b coil 1+b (FC 01/05/15)\n"
               "  area 2 bit b read as discrete input 10065+b (FC 02), written as coil 65+b\n"
               "  Sum frames reach the same memory (area 0 too). --static: no live values.\n"
               "  --tables separate   every station keeps four tables that share nothing, as\n"
               "                      most devices do: input registers, holding registers,\n"
               "                      coils and discrete inputs, each 0-65535, each function\n"
               "                      answered from its own table (the default, combined, is\n"
               "                      the memory above)\n"
               "\n"
               "Frames end where their header and checksum say. A Modbus request that could\n"
               "still be the start of a sum frame (station 0, stations from 22 on) is served\n"
               "after the line's silence: 3.5 characters at --baud, 1.75 ms above 19200.\n"
               "\n") +
           kLiveValuesHelp +
           "\n"
           "Output: \"ready LINK\" on stdout once serving; a summary on stderr at exit.\n"
           "  --verbose           log every frame to stderr   --quiet  no summary\n"
           "  --help, -h          this text\n"
           "SIGINT/SIGTERM stop cleanly. Exit codes: 0 stopped, 1 line error, 2 bad options.\n";
}

} // namespace sim
