#include "sim_process.h"
#include "support/crc_oracle.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace vantor::test {

namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        read = fds[0];
        write = fds[1];
    }
};

pid_t Spawn(const std::vector<std::string> &args, int outFd, int errFd) {
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    dup2(outFd, STDOUT_FILENO);
    dup2(errFd, STDERR_FILENO);
    // Nothing of the test's, such as the master of a line, may live on in the simulator.
    close_range(3, ~0u, 0);
    std::vector<char *> argv;
    static char program[] = VANTOR_SIM_PATH;
    argv.push_back(program);
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    execv(program, argv.data());
    _exit(127);
}

// Appends what is readable now, waiting at most `wait` for the first bytes; false at EOF.
bool ReadSome(int fd, std::string &into, std::chrono::milliseconds wait) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, int(wait.count())) <= 0)
        return true;
    char chunk[4096];
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got <= 0)
        return false;
    into.append(chunk, size_t(got));
    return true;
}

void ReadToEnd(int fd, std::string &into) {
    const auto deadline = Clock::now() + kPatience;
    while (Clock::now() < deadline && ReadSome(fd, into, std::chrono::milliseconds(100)))
        ;
}

// A process that outlasts the patience is killed, so that no test waits without end.
int WaitForExit(pid_t pid) {
    int status = 0;
    const auto deadline = Clock::now() + kPatience;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

uint16_t Crc16Of(const Bytes &bytes) { return ModbusCrc(bytes.data(), bytes.size()); }

void PutBigEndian(Bytes &frame, uint32_t value, int size) {
    for (int shift = 8 * (size - 1); shift >= 0; shift -= 8)
        frame.push_back(uint8_t(value >> shift));
}

} // namespace

Bytes FromHex(const std::string &hex) {
    Bytes bytes;
    for (size_t i = 0; i < hex.size();) {
        if (hex[i] == ' ') {
            ++i;
            continue;
        }
        bytes.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return bytes;
}

std::string ToHex(const Bytes &bytes) {
    std::string text;
    char digits[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(digits, sizeof digits, i ? " %02X" : "%02X", bytes[i]);
        text += digits;
    }
    return text;
}

Bytes WithCrc(Bytes frame) {
    const uint16_t crc = Crc16Of(frame);
    frame.push_back(uint8_t(crc & 0xFF));
    frame.push_back(uint8_t(crc >> 8));
    return frame;
}

Finished RunSimulator(const std::vector<std::string> &args) {
    Pipe out, err;
    const pid_t pid = Spawn(args, out.write, err.write);
    close(out.write);
    close(err.write);
    Finished result;
    ReadToEnd(out.read, result.out);
    ReadToEnd(err.read, result.err);
    result.exitCode = WaitForExit(pid);
    close(out.read);
    close(err.read);
    return result;
}

SimProcess::SimProcess(std::vector<std::string> args, const std::string &device) {
    if (device.empty()) {
        char pattern[] = "/tmp/vantor-sim-test-XXXXXX";
        if (!mkdtemp(pattern))
            throw std::runtime_error("mkdtemp");
        directory = pattern;
        link = directory + "/link";
        args.insert(args.begin(), {"--pty", link});
    } else {
        link = device;
        args.insert(args.begin(), {"--device", device});
    }
    Start(args);
}

SimProcess::SimProcess(std::vector<std::string> args, const PtyAt &at) : link(at.path) {
    args.insert(args.begin(), {"--pty", link});
    Start(args);
}

SimProcess::SimProcess(std::vector<std::string> args, TcpServe serve, int port) {
    args.insert(args.begin(),
                {serve == TcpServe::RtuFrames ? "--tcp" : "--modbus-tcp", std::to_string(port)});
    Start(args);
}

void SimProcess::Start(const std::vector<std::string> &args) {
    Pipe outPipe, errPipe;
    pid = Spawn(args, outPipe.write, errPipe.write);
    close(outPipe.write);
    close(errPipe.write);
    outFd = outPipe.read;
    errFd = errPipe.read;

    const auto deadline = Clock::now() + kPatience;
    while (out.find('\n') == std::string::npos && Clock::now() < deadline &&
           ReadSome(outFd, out, std::chrono::milliseconds(100)))
        ;
    const std::string ready = "ready ";
    if (link.empty() && out.rfind(ready, 0) == 0 && out.back() == '\n')
        link = out.substr(ready.size(), out.size() - ready.size() - 1);
    if (out != ready + link + "\n") {
        // No destructor runs for an object that was never made.
        const std::string said = out;
        Release();
        throw std::runtime_error("simulator did not get ready: '" + said + "'");
    }
}

SimProcess::~SimProcess() { Release(); }

void SimProcess::Release() {
    if (pid > 0)
        Stop(SIGTERM);
    close(outFd);
    close(errFd);
    if (!directory.empty()) {
        unlink(link.c_str());
        rmdir(directory.c_str());
    }
}

bool SimProcess::WaitForStderr(const std::function<bool(const std::string &)> &done) {
    const auto deadline = Clock::now() + kPatience;
    while (!done(err)) {
        if (Clock::now() >= deadline || !ReadSome(errFd, err, std::chrono::milliseconds(100)))
            return false;
    }
    return true;
}

Finished SimProcess::Stop(int signal) {
    Finished result;
    if (pid <= 0)
        return result;
    if (signal != 0)
        kill(pid, signal);
    ReadToEnd(outFd, out);
    ReadToEnd(errFd, err);
    result.exitCode = WaitForExit(pid);
    pid = -1;
    result.out = out;
    result.err = err;
    return result;
}

RawLine::RawLine(const std::string &path) {
    fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path);
    termios tio{};
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    tcsetattr(fd, TCSANOW, &tio);
    tcflush(fd, TCIOFLUSH);
}

RawLine::~RawLine() { close(fd); }

void RawLine::Send(const Bytes &frame) {
    size_t sent = 0;
    while (sent < frame.size()) {
        const ssize_t put = write(fd, frame.data() + sent, frame.size() - sent);
        if (put <= 0)
            throw std::runtime_error("write to the simulator failed");
        sent += size_t(put);
    }
}

Bytes RawLine::Receive(size_t expected, std::chrono::milliseconds quiet) {
    Bytes got;
    uint8_t chunk[512];
    while (got.size() < expected) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, int(quiet.count())) <= 0)
            break;
        const ssize_t n = read(fd, chunk, std::min(sizeof chunk, expected - got.size()));
        if (n <= 0)
            break;
        got.insert(got.end(), chunk, chunk + n);
    }
    return got;
}

Bytes SumFrame(const SumFields &fields) {
    Bytes frame{0, fields.requestKind, fields.direction, 0, fields.station};
    PutBigEndian(frame, uint32_t(fields.area), 2);
    PutBigEndian(frame, uint32_t(fields.address), 4);
    PutBigEndian(frame, fields.count, 2);
    PutBigEndian(frame, 0, 4); // aux1
    PutBigEndian(frame, 0, 4); // aux2
    frame.insert(frame.end(), fields.value.begin(), fields.value.end());
    frame[0] = uint8_t(frame.size() + 1);
    unsigned sum = 0;
    for (uint8_t byte : frame)
        sum += byte;
    frame.push_back(uint8_t(sum));
    return frame;
}

} // namespace vantor::test
