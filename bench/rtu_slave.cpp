// bench-rtu-slave: libmodbus's RTU slave and nothing else, so that two masters
// can be compared against the very same peer. It answers station 1 on every
// address of all four tables.
//
//   bench-rtu-slave --pty          makes a pseudo-terminal pair, prints
//                                  "ready /dev/pts/N" and answers on it
//   bench-rtu-slave --device PATH  answers on an existing terminal (a socat pty)
//
// It runs until it is killed.
#include <modbus.h>

#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

int Usage() {
    std::fprintf(stderr, "usage: bench-rtu-slave --pty | --device PATH\n");
    return 2;
}

int Fail(const char *what) {
    std::fprintf(stderr, "bench-rtu-slave: %s: %s\n", what, std::strerror(errno));
    return 1;
}

// The slave side of the pair stays open here, so that a master closing its end
// between two runs does not hang the line up.
modbus_t *OnNewPty() {
    termios raw{};
    cfmakeraw(&raw);
    int master = -1;
    int slave = -1;
    char name[128] = {};
    if (openpty(&master, &slave, name, &raw, nullptr) != 0)
        return nullptr;
    modbus_t *ctx = modbus_new_rtu("/dev/null", 115200, 'N', 8, 1);
    if (ctx == nullptr || modbus_set_socket(ctx, master) != 0)
        return nullptr;
    std::printf("ready %s\n", name);
    return ctx;
}

modbus_t *OnDevice(const char *path) {
    modbus_t *ctx = modbus_new_rtu(path, 115200, 'N', 8, 1);
    if (ctx == nullptr || modbus_connect(ctx) != 0)
        return nullptr;
    std::printf("ready %s\n", path);
    return ctx;
}

} // namespace

int main(int argc, char **argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    modbus_t *ctx = nullptr;
    if (mode == "--pty" && argc == 2)
        ctx = OnNewPty();
    else if (mode == "--device" && argc == 3)
        ctx = OnDevice(argv[2]);
    else
        return Usage();
    if (ctx == nullptr || modbus_set_slave(ctx, 1) != 0)
        return Fail("cannot open the line");
    std::fflush(stdout);

    modbus_mapping_t *map = modbus_mapping_new(65536, 65536, 65536, 65536);
    if (map == nullptr)
        return Fail("no memory for the tables");
    for (int i = 0; i < 65536; ++i)
        map->tab_input_registers[i] = map->tab_registers[i] = uint16_t(i);
    uint8_t request[MODBUS_RTU_MAX_ADU_LENGTH];
    for (;;) {
        const int length = modbus_receive(ctx, request);
        if (length > 0)
            modbus_reply(ctx, request, length, map);
        else if (length < 0 && errno != EMBBADCRC && errno != ETIMEDOUT && errno != EINTR &&
                 errno != EMBBADDATA)
            return Fail("line failed");
    }
}
