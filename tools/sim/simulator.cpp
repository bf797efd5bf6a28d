#include "simulator.h"

#include "parsed_request.h"
#include "usb_adapter.h"

#include <poll.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace sim {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kPollSlice{100}; // longest wait before looking at the stop flag
constexpr size_t kMaxBuffered = 1024;   // far beyond any frame: garbage
constexpr uint8_t kIllegalDataAddress = MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;

std::string Hex(const uint8_t *bytes, size_t count) {
    std::string text;
    char digits[4];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(digits, sizeof digits, i ? " %02X" : "%02X", bytes[i]);
        text += digits;
    }
    return text;
}

// Rounded up, so that a wait for the silence does not wake just before it.
int PollTimeout(std::chrono::microseconds wanted) {
    const auto ms = std::chrono::ceil<milliseconds>(wanted);
    return int(std::clamp(ms, milliseconds(0), kPollSlice).count());
}

} // namespace

std::chrono::microseconds InterFrameSilence(const LineSettings &line) {
    const int bitsPerChar = 1 + line.dataBits + (line.parity != 'N') + line.stopBits;
    return vantor::rtu::InterFrameSilence(line.baud, bitsPerChar);
}

Simulator::Simulator(const SimOptions &options, int fd, const SignalFlags &signals)
    : options(options), fd(fd), signals(signals), silence(InterFrameSilence(options.line)),
      wireCharacter(vantor::rtu::WireTime(options.line.baud, 1)),
      responder(options.stations, options.tables), faults(options.faults, options.seed),
      busFaults(options.holes, options.down), live(options.seed, options.tables) {}

void Simulator::Attach(int lineFd) {
    fd = lineFd;
    input.clear();
}

void Simulator::Run() {
    // Paced characters are a few tens of microseconds apart at high rates;
    // the default timer slack of 50 us would make every one of them late.
    if (options.wireTiming)
        prctl(PR_SET_TIMERSLACK, 1UL);
    while (!signals.stop) {
        const auto quiet =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - lastByte);
        pollfd pfd{fd, POLLIN, 0};
        const int ready = poll(&pfd, 1, PollTimeout(input.empty() ? kPollSlice : silence - quiet));
        if (ready < 0 && errno != EINTR)
            throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
        if (ready > 0)
            ReadAvailable();
        ServeBuffered();
    }
}

void Simulator::ReadAvailable() {
    uint8_t chunk[512];
    while (true) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got > 0) {
            input.insert(input.end(), chunk, chunk + got);
            lastByte = Clock::now();
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        if (got == 0)
            throw LineClosed("the line was closed");
        throw std::runtime_error(std::string("read: ") + std::strerror(errno));
    }
}

void Simulator::ServeBuffered() {
    const bool silent = Clock::now() - lastByte >= silence;
    while (!input.empty() && !signals.stop) {
        FrameMatch match = FindFrame(input.data(), input.size());
        if (match.kind == FrameKind::None && silent)
            match = FrameAtSilence(input.data(), input.size());
        if (match.kind == FrameKind::None)
            break;
        const std::vector<uint8_t> frame(input.begin(), input.begin() + long(match.length));
        input.erase(input.begin(), input.begin() + long(match.length));
        Serve(match.kind, frame.data(), frame.size());
    }
    if (input.size() > kMaxBuffered)
        Discard(input.size(), "no frame in them");
    else if (!input.empty() && silent)
        Discard(input.size(), "incomplete or bad checksum");
}

void Simulator::Serve(FrameKind kind, const uint8_t *frame, size_t length) {
    const bool crc = kind == FrameKind::Crc;
    ++(crc ? counters.crcFrames : counters.sumFrames);
    Log(crc ? "rx crc" : "rx sum", frame, length);
    // On a real line the frame ends only when its last character is in.
    if (options.wireTiming && !PauseUntil(lastByte + wireCharacter * length))
        return;

    const ParsedRequest request =
        crc ? ParseCrcRequest(frame, length) : ParseSumRequest(frame, length);
    const int station = request.station;
    if (station != MODBUS_BROADCAST_ADDRESS && !responder.Serves(station)) {
        ++counters.otherStations;
        Log("not our station " + std::to_string(station));
        return;
    }
    if (station != MODBUS_BROADCAST_ADDRESS && Absent(station)) {
        ++counters.down;
        Log("station " + std::to_string(station) + " is down");
        return;
    }
    UpdateLiveValues();
    if (station == MODBUS_BROADCAST_ADDRESS) {
        ++counters.broadcasts;
        responder.Execute(request);
        Log("broadcast executed, no reply");
        return;
    }

    ++counters.replies;
    const std::optional<RequestSpan> &span = request.span;
    if (span && busFaults.InHole(station, *span)) {
        ++counters.holes;
        Send(responder.ExceptionReply(request.station, request.function, kIllegalDataAddress),
             "tx hole (not executed)", std::nullopt);
        return;
    }
    const Fault fault = faults.Draw();
    if (fault == Fault::Exception) {
        ++counters.exceptions;
        Send(responder.ExceptionReply(request.station, request.function,
                                      uint8_t(options.exceptionCode)),
             "tx exception (not executed)", span);
        return;
    }
    std::vector<uint8_t> reply = responder.Execute(request);
    switch (fault) {
    case Fault::Drop:
        ++counters.dropped;
        Log("drop", reply.data(), reply.size());
        return;
    case Fault::Corrupt:
        ++counters.corrupted;
        Send(std::move(reply), "tx corrupted", span, &FaultInjector::Corrupt);
        return;
    case Fault::Truncate:
        ++counters.truncated;
        Send(std::move(reply), "tx truncated", span, &FaultInjector::Truncate);
        return;
    case Fault::Delay:
        ++counters.delayed;
        if (DelayReply())
            Send(std::move(reply), "tx delayed", span);
        return;
    case Fault::None:
    case Fault::Exception:
        Send(std::move(reply), "tx", span);
        return;
    }
}

bool Simulator::Absent(int station) const {
    return busFaults.IsDown(station, Clock::now() - start, signals.downSwitches % 2 == 1);
}

// The reply as it goes on the line: spoilt or held back where the request
// touched a reserved word, and paced like a real line under --wire-timing.
void Simulator::Send(std::vector<uint8_t> reply, const char *what,
                     const std::optional<RequestSpan> &span, Damage damage) {
    const Misbehaviour misbehaviour = span ? MisbehaviourOf(*span) : Misbehaviour::None;
    std::string label = what;
    if (misbehaviour != Misbehaviour::None) {
        ++counters.misbehaved;
        label += " (reserved word)";
        if (misbehaviour == Misbehaviour::Late && !DelayReply())
            return;
        Spoil(reply, misbehaviour);
    }
    if (damage)
        (faults.*damage)(reply);
    Log(label, reply.data(), reply.size());
    if (options.wireTiming)
        WritePaced(reply);
    else
        WriteAll(reply.data(), reply.size());
}

void Simulator::Discard(size_t count, const char *why) {
    counters.discardedBytes += count;
    Log("discard " + std::to_string(count) + " bytes (" + why + ")", input.data(),
        std::min(count, input.size()));
    input.erase(input.begin(), input.begin() + long(count));
}

// Waits, but not past a stop request; false when stopped.
bool Simulator::PauseUntil(Clock::time_point until) {
    while (!signals.stop) {
        const Clock::time_point now = Clock::now();
        if (now >= until)
            return true;
        const auto wake = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::min(until, now + kPollSlice).time_since_epoch())
                              .count();
        const timespec at{time_t(wake / 1000000000), long(wake % 1000000000)};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
    }
    return false;
}

// The station is busy while it delays a reply: what has come behind the
// request by the end of the delay is served in turn, or dropped. False when
// stopped.
bool Simulator::DelayReply() {
    const int delayMs = faults.DelayMs(options.delayMs, options.delayMaxMs);
    Log("delay " + std::to_string(delayMs) + " ms");
    if (!PauseUntil(Clock::now() + milliseconds(delayMs)))
        return false;
    if (options.busy == Busy::Drop) {
        ReadAvailable();
        if (!input.empty())
            Discard(input.size(), "came while busy");
    }
    return true;
}

// Each character is handed over once it would have arrived in full. What
// came before the reply is kept; what comes while it is on the line would
// collide with it on a half-duplex line, and is dropped. That check runs
// before the last character goes out: once it is out, the host may send its
// next request at once, and a busy machine must not turn that into a
// collision.
void Simulator::WritePaced(const std::vector<uint8_t> &bytes) {
    if (bytes.empty())
        return;
    if (options.usbLatencyMs > 0) {
        WriteThroughAdapter(bytes);
        return;
    }
    ReadAvailable();
    const size_t kept = input.size();
    const Clock::time_point begin = Clock::now();
    if (!SendPaced(bytes, begin, bytes.size() - 1) ||
        !PauseUntil(begin + wireCharacter * bytes.size()))
        return;
    DropCollisions(kept);
    WriteAll(&bytes.back(), 1);
}

// As through the host's USB adapter: the reply in its packets, the last one
// possibly held back past the reply's end on the wire, when collisions are
// already over.
void Simulator::WriteThroughAdapter(const std::vector<uint8_t> &bytes) {
    ReadAvailable();
    const size_t kept = input.size();
    const Clock::time_point begin = Clock::now();
    const size_t packet = size_t(options.usbPacket > 0 ? options.usbPacket : kUsbPacket);
    const std::vector<UsbDelivery> pieces =
        UsbDeliveries(bytes.size(), wireCharacter, packet, milliseconds(options.usbLatencyMs));
    size_t sent = 0;
    for (size_t i = 0; i + 1 < pieces.size(); ++i) {
        if (!PauseUntil(begin + pieces[i].at))
            return;
        WriteAll(bytes.data() + sent, pieces[i].end - sent);
        sent = pieces[i].end;
    }
    if (!PauseUntil(begin + wireCharacter * bytes.size()))
        return;
    DropCollisions(kept);
    if (PauseUntil(begin + pieces.back().at))
        WriteAll(bytes.data() + sent, bytes.size() - sent);
}

// Drops what has come since the first `kept` bytes of input: it was sent
// while we sent.
void Simulator::DropCollisions(size_t kept) {
    ReadAvailable();
    if (input.size() <= kept)
        return;
    counters.discardedBytes += input.size() - kept;
    Log("discard " + std::to_string(input.size() - kept) + " bytes (sent while we sent)",
        input.data() + kept, input.size() - kept);
    input.resize(kept);
}

// Sends the first `count` bytes, each once its wire time since `begin` has
// passed; false when stopped first.
bool Simulator::SendPaced(const std::vector<uint8_t> &bytes, Clock::time_point begin,
                          size_t count) {
    size_t sent = 0;
    while (sent < count && !signals.stop) {
        const size_t arrived = std::min(count, size_t((Clock::now() - begin) / wireCharacter));
        if (arrived > sent) {
            WriteAll(bytes.data() + sent, arrived - sent);
            sent = arrived;
        } else if (!PauseUntil(begin + wireCharacter * (sent + 1))) {
            return false;
        }
    }
    return !signals.stop;
}

void Simulator::WriteAll(const uint8_t *bytes, size_t count) {
    size_t sent = 0;
    while (sent < count && !signals.stop) {
        const ssize_t put = write(fd, bytes + sent, count - sent);
        if (put > 0) {
            sent += size_t(put);
            continue;
        }
        if (put < 0 && errno != EAGAIN && errno != EINTR)
            throw std::runtime_error(std::string("write: ") + std::strerror(errno));
        // The host is not reading; wait for room rather than spin.
        pollfd pfd{fd, POLLOUT, 0};
        poll(&pfd, 1, int(kPollSlice.count()));
    }
}

void Simulator::UpdateLiveValues() {
    if (options.staticMemory)
        return;
    const auto since = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    for (auto &[station, memory] : responder.Stations())
        live.Apply(*memory, station, since);
}

void Simulator::Log(const std::string &text, const uint8_t *bytes, size_t count) const {
    if (options.verbosity != Verbosity::Verbose)
        return;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::fprintf(stderr, "[%10.3f] %s%s%s\n", seconds, text.c_str(), count ? ": " : "",
                 Hex(bytes, count).c_str());
}

std::string Simulator::Summary() const {
    char text[512];
    std::snprintf(
        text, sizeof text,
        "vantor-sim: frames %" PRIu64 " (crc %" PRIu64 ", sum %" PRIu64 "), other stations %" PRIu64
        ", broadcasts %" PRIu64 ", replies %" PRIu64 " (exceptions %" PRIu64 ", dropped %" PRIu64
        ", corrupted %" PRIu64 ", truncated %" PRIu64 ", delayed %" PRIu64 ", holes %" PRIu64
        ", misbehaved %" PRIu64 "), down %" PRIu64 ", discarded bytes %" PRIu64,
        counters.crcFrames + counters.sumFrames, counters.crcFrames, counters.sumFrames,
        counters.otherStations, counters.broadcasts, counters.replies, counters.exceptions,
        counters.dropped, counters.corrupted, counters.truncated, counters.delayed, counters.holes,
        counters.misbehaved, counters.down, counters.discardedBytes);
    return text;
}

} // namespace sim
