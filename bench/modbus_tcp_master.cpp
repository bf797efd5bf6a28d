// bench-modbus-tcp-master: libmodbus's TCP master and nothing else, reading
// a given list of requests in cycles, so that vantor-poll's cycle can be set
// beside that of a plain master asking for the very same registers.
//
//   bench-modbus-tcp-master HOST PORT CYCLES REQUESTS
//
// REQUESTS is a file of one read a line: "UNIT FUNCTION ADDRESS COUNT"
// (functions 01 to 04, all numbers decimal). Every cycle sends each read in
// turn on one connection and waits for its reply. Prints one JSON object:
// each cycle's time in milliseconds, the reads that failed, and the number
// of requests a cycle.
#include <modbus.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Read {
    int unit;
    int function;
    int address;
    int count;
};

int Usage() {
    std::fprintf(stderr, "usage: bench-modbus-tcp-master HOST PORT CYCLES REQUESTS\n");
    return 2;
}

// One read; false when it failed or came back short.
bool Once(modbus_t *ctx, const Read &read, std::vector<uint8_t> &bits,
          std::vector<uint16_t> &words) {
    modbus_set_slave(ctx, read.unit);
    switch (read.function) {
    case 1:
        return modbus_read_bits(ctx, read.address, read.count, bits.data()) == read.count;
    case 2:
        return modbus_read_input_bits(ctx, read.address, read.count, bits.data()) == read.count;
    case 3:
        return modbus_read_registers(ctx, read.address, read.count, words.data()) == read.count;
    default:
        return modbus_read_input_registers(ctx, read.address, read.count, words.data()) ==
               read.count;
    }
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 5)
        return Usage();
    const int cycles = std::atoi(argv[3]);
    std::vector<Read> reads;
    std::ifstream list(argv[4]);
    for (Read r{}; list >> r.unit >> r.function >> r.address >> r.count;) {
        if (r.function < 1 || r.function > 4 || r.count < 1 || r.count > 2000)
            return Usage();
        reads.push_back(r);
    }
    if (cycles < 1 || reads.empty())
        return Usage();

    modbus_t *ctx = modbus_new_tcp(argv[1], std::atoi(argv[2]));
    if (ctx == nullptr || modbus_connect(ctx) != 0) {
        std::fprintf(stderr, "bench-modbus-tcp-master: cannot connect to %s:%s: %s\n", argv[1],
                     argv[2], modbus_strerror(errno));
        return 1;
    }
    modbus_set_response_timeout(ctx, 1, 0);
    std::vector<uint8_t> bits(2000);
    std::vector<uint16_t> words(125);
    long failed = 0;
    std::string times;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        const auto start = std::chrono::steady_clock::now();
        for (const Read &read : reads)
            failed += !Once(ctx, read, bits, words);
        const std::chrono::duration<double, std::milli> took =
            std::chrono::steady_clock::now() - start;
        times += (cycle ? ", " : "") + std::to_string(took.count());
    }
    modbus_close(ctx);
    modbus_free(ctx);
    std::printf("{\"requests\": %zu, \"failed\": %ld, \"cycle_ms\": [%s]}\n", reads.size(), failed,
                times.c_str());
    return 0;
}
