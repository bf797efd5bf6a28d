// vantor-sim as the tests run it: a process on a pty link of its own or on a
// given device, the host's raw end of that line, and frames made by hand for
// it. Plain C++, as the simulator's own tests do without Qt.
#ifndef VANTOR_TESTS_SUPPORT_SIM_PROCESS_H
#define VANTOR_TESTS_SUPPORT_SIM_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vantor::test {

using Bytes = std::vector<uint8_t>;

Bytes FromHex(const std::string &hex);
std::string ToHex(const Bytes &bytes);
// The frame with its Modbus CRC-16 appended, low byte first.
Bytes WithCrc(Bytes frame);

// Generous bounds for waiting on another process, never asserted on.
constexpr std::chrono::milliseconds kPatience{10000};
// How long a test listens to be sure that nothing arrives.
constexpr std::chrono::milliseconds kQuietSpell{200};

struct Finished {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs the simulator to its end (it must end by itself, e.g. on bad options).
Finished RunSimulator(const std::vector<std::string> &args);

// What a simulator serves on TCP: RTU frames (--tcp) or Modbus TCP.
enum class TcpServe { RtuFrames, ModbusTcp };

// Where a simulator's pty link goes.
struct PtyAt {
    std::string path;
};

// A simulator serving on a pty link of its own, in a fresh directory, on
// an existing device, or on a free loopback port; its link is then the URL
// the host is given.
class SimProcess {
  public:
    explicit SimProcess(std::vector<std::string> args, const std::string &device = "");
    // On a given loopback port (0: a free one).
    SimProcess(std::vector<std::string> args, TcpServe serve, int port = 0);
    // On a pty whose link is at a path in the caller's folder: a simulator
    // started again there is the same device to the host.
    SimProcess(std::vector<std::string> args, const PtyAt &at);
    ~SimProcess();
    SimProcess(const SimProcess &) = delete;
    SimProcess &operator=(const SimProcess &) = delete;

    const std::string &Link() const { return link; }
    pid_t Pid() const { return pid; }
    // Reads stderr until the predicate holds for what has arrived.
    bool WaitForStderr(const std::function<bool(const std::string &)> &done);
    const std::string &Stderr() const { return err; }
    // Sends the signal (none for 0), waits for the exit and returns its code.
    Finished Stop(int signal);

  private:
    // Spawns the simulator and waits for its "ready" line; `link` is what
    // it must name, or empty for any URL, which becomes the link.
    void Start(const std::vector<std::string> &args);
    // Ends the simulator if it still runs and removes its link.
    void Release();

    std::string directory;
    std::string link;
    pid_t pid = -1;
    int outFd = -1;
    int errFd = -1;
    std::string out;
    std::string err;
};

// The host's end of the link, raw, for hand-made frames.
class RawLine {
  public:
    explicit RawLine(const std::string &path);
    ~RawLine();

    void Send(const Bytes &frame);
    // Collects bytes until `expected` have come or the line stays quiet for `quiet`.
    Bytes Receive(size_t expected, std::chrono::milliseconds quiet = kPatience);
    Bytes Exchange(const Bytes &frame, size_t expected) {
        Send(frame);
        return Receive(expected);
    }
    int Fd() const { return fd; }

  private:
    int fd = -1;
};

// A sum frame with the fields the simulator acts on; the others are 0.
struct SumFields {
    uint8_t station = 1;
    uint8_t direction = 0;
    int32_t area = 3;
    int32_t address = 0;
    uint16_t count = 1;
    Bytes value;
    uint8_t requestKind = 0;
};
Bytes SumFrame(const SumFields &fields);

} // namespace vantor::test

#endif
