// A complete host of the Vantor-Core9 driver: it loads the library with
// dlopen, opens a serial line with termios (8 data bits, no parity, 1 stop
// bit; many devices want even parity, PARENB), registers three variables of
// station 1, polls them and prints them after every read cycle. It stops
// after three cycles, or when three requests in a row were given up.
//
//   minimal_host DEVICE [BAUD [LIBRARY]]      e.g. minimal_host /dev/ttyUSB0 19200
//
// Built against the installed development package, libvantorcore9-dev (for a
// `cmake --install` prefix, PKG_CONFIG_PATH=PREFIX/lib/x86_64-linux-gnu/pkgconfig).
// It loads the library at run time, so it takes the headers' flags and links
// Qt 5 Core and libdl only:
//
//   flags="$(pkg-config --cflags vantorcore9) $(pkg-config --libs Qt5Core)"
//   g++ -std=c++17 -fPIC minimal_host.cpp -o minimal_host $flags -ldl
#include <vantorcore9/vantorcore9.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

// The exports this host calls, looked up by name: it links nothing of the library.
decltype(&SetComInfo) setComInfo;
decltype(&ReCreatReadVarList) compile;
decltype(&GetRegisterData) getData;
decltype(&ComCommunication) nextRequest;
decltype(&DataCom) takeReply;

template <typename F> bool Resolve(void *library, const char *name, F *function) {
    *function = reinterpret_cast<F>(dlsym(library, name));
    return *function != nullptr;
}

int fd = -1;
int baud = 19200;
constexpr int kTimeoutMs = 200; // the device's response time: to the first byte of a reply
int silenceMs = 0;              // 3.5 characters, rounded up to whole ms for poll()
bool lateReplyDue = false;      // the last request timed out: its reply may still come

// Characters of 11 bits: start, 8 data, parity or a second stop bit, stop.
int WireMs(int characters) { return (characters * 11000 + baud - 1) / baud; }

bool OpenLine(const char *path) {
    fd = open(path, O_RDWR | O_NOCTTY);
    termios tio{};
    if (fd < 0 || tcgetattr(fd, &tio) != 0)
        return false;
    cfmakeraw(&tio); // 8 data bits, no parity, no echo, no line editing
    tio.c_cflag = (tio.c_cflag | CLOCAL | CREAD) & ~CSTOPB;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    silenceMs = baud > 19200 ? 2 : (38500 + baud - 1) / baud; // a fixed 1.75 ms above 19200
    // glibc takes the rate as a number too (19200 as well as B19200).
    return cfsetspeed(&tio, speed_t(baud)) == 0 && tcsetattr(fd, TCSANOW, &tio) == 0;
}

// Appends what arrives within `ms`; false when nothing came.
bool ReadWithin(int ms, QByteArray &into) {
    pollfd in{fd, POLLIN, 0};
    char bytes[256];
    const ssize_t n = poll(&in, 1, ms) > 0 ? read(fd, bytes, sizeof bytes) : 0;
    if (n > 0)
        into.append(bytes, int(n));
    return n > 0;
}

// Sends one request and returns its reply, empty when none came in time.
QByteArray Exchange(const PendingRequest &request) {
    QByteArray stray; // read away and thrown away
    if (lateReplyDue) // else the late reply would pass for this request's answer
        ReadWithin(kTimeoutMs, stray);
    while (ReadWithin(silenceMs, stray)) {
    } // the line must be quiet for a silence, also after a late reply's last byte
    lateReplyDue = false;
    tcflush(fd, TCIFLUSH);
    if (write(fd, request.frame.constData(), request.frameLength) != request.frameLength)
        return {};
    tcdrain(fd); // the time-out counts from the last byte on the wire
    QByteArray reply;
    if (request.replyLength == 0) // a broadcast: no station answers
        return reply;
    lateReplyDue = !ReadWithin(kTimeoutMs, reply);
    // The rest gets its wire time and a margin of 4 characters (a wait of a silence may run
    // past it). The reply ends once it is complete; a frame of another length (such as a
    // 5-byte exception reply, which vantor-poll ends at once) ends with the silence after it.
    const auto restEnds = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(WireMs(request.replyLength - reply.size() + 4));
    while (!lateReplyDue && reply.size() < request.replyLength &&
           std::chrono::steady_clock::now() < restEnds && ReadWithin(silenceMs, reply)) {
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

void PrintValues(int cycle) {
    QByteArray level, pump, alarm; // one byte per bit, two per word (low byte first)
    getData(QString(), 3, QStringLiteral("0"), 1, level, 1);
    getData(QString(), 1, QStringLiteral("0.5"), 1, pump, 1);
    getData(QString(), 2, QStringLiteral("1.2"), 1, alarm, 1);
    std::printf("cycle %d: level=%u pump=%d alarm=%d\n", cycle,
                uint8_t(level.at(0)) | uint8_t(level.at(1)) << 8, pump.at(0), alarm.at(0));
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: minimal_host DEVICE [BAUD [LIBRARY]]\n");
        return 2;
    }
    void *library = dlopen(argc > 3 ? argv[3] : "libvantorcore9.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!library || !Resolve(library, "SetComInfo", &setComInfo) ||
        !Resolve(library, "ReCreatReadVarList", &compile) ||
        !Resolve(library, "GetRegisterData", &getData) ||
        !Resolve(library, "ComCommunication", &nextRequest) ||
        !Resolve(library, "DataCom", &takeReply)) {
        std::fprintf(stderr, "minimal_host: %s\n", dlerror());
        return 4;
    }
    baud = argc > 2 ? std::atoi(argv[2]) : 19200;
    if (baud <= 0 || !OpenLine(argv[1])) {
        std::perror(argv[1]);
        return 3;
    }

    ComInfo info{}; // the driver keeps its address: it must outlive the polling
    info.maxUnitsPerRequest = 123;
    info.defaultStation = 1;
    info.retryLimit = 2; // each request is sent at most three times
    info.protocolVariant = vantor::kCrcVariant;
    setComInfo(&info);
    const QList<VarDesc> vars{Variable(3, "0", "level"), Variable(1, "0.5", "pump"),
                              Variable(2, "1.2", "alarm")};
    compile(&vars);

    int cycles = 0;
    int giveUpsInARow = 0;
    while (cycles < 3 && giveUpsInARow < 3) {
        const PendingRequest *request = nextRequest(); // the same one while it is retried
        if (!request)
            break; // nothing to send: no variable could be compiled
        const QByteArray reply = Exchange(*request); // `request` is not valid after DataCom
        const PlcVar *result = takeReply(&reply, reply.size());
        if (result->resultCode == vantor::kResultRetrying)
            continue; // the next ComCommunication sends it again
        if (vantor::IsSuccessResult(result->resultCode)) {
            giveUpsInARow = 0;
        } else { // given up (vantor::SplitResultCode tells why); the record names the request
            ++giveUpsInARow;
            std::printf("gave up: station %d area %d address %d, result %d\n", result->station,
                        result->area, result->address, result->resultCode);
        }
        if (info.cycleFinished) { // set once every block was read without a failure
            info.cycleFinished = 0;
            PrintValues(++cycles);
        }
    }
    return cycles == 3 ? 0 : 1;
}
