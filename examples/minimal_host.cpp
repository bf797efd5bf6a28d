// A complete host of the Vantor-Core9 driver: it loads the library with
// dlopen, opens a serial line with termios (8 data bits, no parity, 1 stop
// bit), registers three variables of station 1, polls them and prints them
// after every read cycle. It stops after three cycles, or when three requests
// in a row were given up.
//
//   minimal_host DEVICE [BAUD [LIBRARY]]      e.g. minimal_host /dev/ttyUSB0 19200
#include <vantorcore9/vantorcore9.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

// The exports this host calls, looked up by name: it links nothing of the library.
struct Driver {
    decltype(&SetComInfo) setComInfo;
    decltype(&ReCreatReadVarList) compile;
    decltype(&GetRegisterData) read;
    decltype(&ComCommunication) nextRequest;
    decltype(&DataCom) takeReply;
};

template <typename F> bool Resolve(void *library, const char *name, F *function) {
    *function = reinterpret_cast<F>(dlsym(library, name));
    return *function != nullptr;
}

int OpenLine(const char *path, int baud) {
    const int fd = open(path, O_RDWR | O_NOCTTY);
    termios tio{};
    if (fd < 0 || tcgetattr(fd, &tio) != 0)
        return -1;
    cfmakeraw(&tio); // 8 data bits, no parity, no echo, no line editing
    tio.c_cflag = (tio.c_cflag | CLOCAL | CREAD) & ~CSTOPB;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    // glibc takes the rate as a number too (19200 as well as B19200).
    if (cfsetspeed(&tio, speed_t(baud)) != 0 || tcsetattr(fd, TCSANOW, &tio) != 0)
        return -1;
    return fd;
}

// Sends one request and returns its reply: the bytes that arrive until the
// line stays silent for `silenceMs`, or nothing when the first byte does not
// come within `timeoutMs`. The silence also parts this exchange from the next.
QByteArray Exchange(int fd, const PendingRequest &request, int timeoutMs, int silenceMs) {
    tcflush(fd, TCIFLUSH); // bytes that came unasked are no reply
    if (write(fd, request.frame.constData(), request.frameLength) != request.frameLength)
        return {};
    tcdrain(fd); // the silence counts from the last byte on the wire
    QByteArray reply;
    char bytes[256];
    pollfd line{fd, POLLIN, 0};
    int waitMs = request.replyLength == 0 ? silenceMs : timeoutMs; // 0: a broadcast, no reply
    while (poll(&line, 1, waitMs) > 0) {
        const ssize_t n = read(fd, bytes, sizeof bytes);
        if (n <= 0)
            break;
        reply.append(bytes, int(n));
        waitMs = silenceMs;
    }
    // A reply that comes after its time-out must not be taken for the next one.
    while (reply.isEmpty() && request.replyLength != 0 && poll(&line, 1, timeoutMs) > 0 &&
           read(fd, bytes, sizeof bytes) > 0) {
    }
    return reply;
}

VarDesc Variable(uint8_t area, const char *address, const char *name) {
    VarDesc var{};
    var.area = area;
    var.addressText = QString::fromLatin1(address);
    var.name = QString::fromLatin1(name);
    var.count = 1; // bits in areas 0-2, words in area 3
    return var;
}

void PrintValues(const Driver &driver, int cycle) {
    QByteArray level, pump, alarm; // one byte per bit, two per word (low byte first)
    driver.read(QString(), 3, QStringLiteral("0"), 1, level, 1);
    driver.read(QString(), 1, QStringLiteral("0.5"), 1, pump, 1);
    driver.read(QString(), 2, QStringLiteral("1.2"), 1, alarm, 1);
    std::printf("cycle %d: level=%u pump=%d alarm=%d\n", cycle,
                uint8_t(level.at(0)) | uint8_t(level.at(1)) << 8, pump.at(0), alarm.at(0));
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: minimal_host DEVICE [BAUD [LIBRARY]]\n");
        return 2;
    }
    const int baud = argc > 2 ? std::atoi(argv[2]) : 19200;
    void *library = dlopen(argc > 3 ? argv[3] : "libvantorcore9.so.1", RTLD_NOW | RTLD_LOCAL);
    Driver driver{};
    if (!library || !Resolve(library, "SetComInfo", &driver.setComInfo) ||
        !Resolve(library, "ReCreatReadVarList", &driver.compile) ||
        !Resolve(library, "GetRegisterData", &driver.read) ||
        !Resolve(library, "ComCommunication", &driver.nextRequest) ||
        !Resolve(library, "DataCom", &driver.takeReply)) {
        std::fprintf(stderr, "minimal_host: %s\n", dlerror());
        return 4;
    }
    const int fd = OpenLine(argv[1], baud);
    if (fd < 0) {
        std::perror(argv[1]);
        return 3;
    }
    // 3.5 characters of 11 bits, 1.75 ms above 19200 baud; poll() counts whole ms.
    const int silenceMs = baud > 19200 ? 2 : (38500 + baud - 1) / baud;

    ComInfo info{}; // the driver keeps its address: it must outlive the polling
    info.maxUnitsPerRequest = 123;
    info.defaultStation = 1;
    info.retryLimit = 2; // each request is sent at most three times
    info.protocolVariant = vantor::kCrcVariant;
    driver.setComInfo(&info);
    const QList<VarDesc> vars{Variable(3, "0", "level"), Variable(1, "0.5", "pump"),
                              Variable(2, "1.2", "alarm")};
    driver.compile(&vars);

    int cycles = 0;
    int giveUpsInARow = 0;
    while (cycles < 3 && giveUpsInARow < 3) {
        const PendingRequest *request = driver.nextRequest(); // the same one while it is retried
        if (!request)
            break; // nothing to send: no variable could be compiled
        const QByteArray reply = Exchange(fd, *request, 200, silenceMs);
        const PlcVar *result = driver.takeReply(&reply, reply.size());
        if (result->resultCode == vantor::kResultRetrying)
            continue;
        if (vantor::IsSuccessResult(result->resultCode)) {
            giveUpsInARow = 0;
        } else {
            ++giveUpsInARow;
            std::printf("gave up: station %d area %d address %d, result %d\n", result->station,
                        result->area, result->address, result->resultCode);
        }
        if (info.cycleFinished) { // set by the driver once every block was read
            info.cycleFinished = 0;
            PrintValues(driver, ++cycles);
        }
    }
    return cycles == 3 ? 0 : 1;
}
