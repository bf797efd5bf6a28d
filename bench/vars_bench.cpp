// Cost of registering variables: compiling the cyclic list per variable, and
// the queue scans of one-shot duplicate checks and write coalescing; and what
// compiling saves on the wire: requests and cycle time of a realistic list.
#include "driver/vantor_core9.h"
#include "host_variables.h"
#include "protocol/checksums.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

namespace {

using bench::HostVariables;
using bench::Lcg;

struct Driver {
    explicit Driver(int multiStation) {
        info.maxUnitsPerRequest = 64;
        info.defaultStation = 1;
        info.multiStation = multiStation;
        core->SetComInfo(&info);
    }
    std::unique_ptr<VantorCore9> core = std::make_unique<VantorCore9>();
    ComInfo info{};
};

// The cyclic list's size: a block for no station the line can reach is not
// appended, and the call tells the size.
int CyclicSize(VantorCore9 &core) {
    PlcVar unsendable{};
    unsendable.station = -1;
    return core.AddListReadVar(unsendable);
}

void CompileReadList(benchmark::State &state, int multiStation) {
    const int n = int(state.range(0));
    const QList<VarDesc> vars = HostVariables(n, 16);
    Driver driver(multiStation);
    for (auto _ : state)
        benchmark::DoNotOptimize(driver.core->CompileReadList(vars));
    state.SetItemsProcessed(state.iterations() * n);
    state.counters["blocks"] = CyclicSize(*driver.core);
    state.counters["ns_per_var"] = benchmark::Counter(
        double(state.iterations()) * n, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_CompileSingleStation(benchmark::State &state) { CompileReadList(state, 0); }
void BM_CompileMultiStation(benchmark::State &state) { CompileReadList(state, 1); }
BENCHMARK(BM_CompileSingleStation)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CompileMultiStation)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);

// ---- requests per poll cycle ----

// 2,000 variables over all four areas, each area's variables one after the
// other with small gaps, as a plant's tag list tends to be: words of one or
// two registers (16- and 32-bit values) and bits alone or in small groups.
QList<VarDesc> PlantVariables() {
    Lcg lcg;
    QList<VarDesc> vars;
    int next[4] = {0, 0, 0, 0}; // next free bit or word of each area
    for (int i = 0; i < 2000; ++i) {
        VarDesc d{};
        d.area = uint8_t(i % 4);
        d.station = 1;
        d.name = QStringLiteral("tag%1").arg(i);
        int &at = next[d.area];
        if (d.area == 3) {
            at += int(lcg.Next(3)); // a gap of 0 to 2 words
            d.addressText = QString::number(2 * at);
            d.count = int32_t(1 + lcg.Next(2));
        } else {
            at += int(lcg.Next(6)); // a gap of 0 to 5 bits
            d.addressText = QStringLiteral("%1.%2").arg(at / 8).arg(at % 8);
            d.count = int32_t(lcg.Next(4) ? 1 : 1 + lcg.Next(8));
        }
        at += d.count;
        vars.append(d);
    }
    return vars;
}

// Bytes on the wire of each request and its reply.
struct WireLoad {
    int requests = 0;
    int64_t bytes = 0;

    // One poll cycle at `baud`: 11 bits per character, and the inter-frame
    // silence (3.5 characters, at least 1.75 ms above 19200 baud) before each
    // request and each reply.
    double CycleSeconds(double baud) const {
        const double silence = baud > 19200 ? 1.75e-3 : 3.5 * 11 / baud;
        return bytes * 11 / baud + 2 * requests * silence;
    }
};

// Runs one whole cycle of the compiled list through the poll calls, with
// replies of the length each request expects.
WireLoad OneCycle(VantorCore9 &core) {
    WireLoad load;
    const int blocks = CyclicSize(core);
    for (int i = 0; i < blocks; ++i) {
        const PendingRequest *request = core.ComCommunication();
        QByteArray reply = request->frame.left(2);
        reply.append(char(request->replyLength - 5));
        reply.append(QByteArray(request->replyLength - 5, '\0'));
        const uint16_t crc = vantor::protocol::Crc16(
            reinterpret_cast<const uint8_t *>(reply.constData()), uint16_t(reply.size()));
        reply.append(char(crc & 0xFF)).append(char(crc >> 8));
        load.requests += 1;
        load.bytes += request->frameLength + request->replyLength;
        core.DataCom(reply, reply.size());
    }
    return load;
}

void BM_PlantCycle(benchmark::State &state) {
    const QList<VarDesc> vars = PlantVariables();
    Driver driver(0);
    driver.info.maxUnitsPerRequest = 125;
    WireLoad compiled;
    for (auto _ : state) {
        driver.core->CompileReadList(vars);
        compiled = OneCycle(*driver.core);
    }
    // The same variables, each asked for alone.
    WireLoad single;
    for (const VarDesc &var : vars) {
        driver.core->CompileReadList({var});
        const WireLoad one = OneCycle(*driver.core);
        single.requests += one.requests;
        single.bytes += one.bytes;
    }
    state.counters["variables"] = vars.size();
    state.counters["requests"] = compiled.requests;
    state.counters["requests_one_per_variable"] = single.requests;
    state.counters["request_ratio"] = double(compiled.requests) / single.requests;
    for (const int baud : {19200, 115200}) {
        const std::string suffix = "_ms_" + std::to_string(baud);
        state.counters["cycle" + suffix] = 1e3 * compiled.CycleSeconds(baud);
        state.counters["cycle_one_per_variable" + suffix] = 1e3 * single.CycleSeconds(baud);
    }
}
BENCHMARK(BM_PlantCycle)->Unit(benchmark::kMicrosecond);

// Worst case of the duplicate check: every queued element is a chunk of the
// same read, and the new one is among them, so nothing is appended.
void BM_OnceReadDuplicate(benchmark::State &state) {
    Driver driver(0);
    PlcVar read{};
    read.area = 3;
    read.count = 1;
    for (int i = 0; i < state.range(0); ++i) {
        read.addressText = QString::number(2 * i);
        driver.core->AddListOnceReadVar(read, 0);
    }
    read.addressText = QStringLiteral("0");
    for (auto _ : state) {
        PlcVar var = read;
        benchmark::DoNotOptimize(driver.core->AddListOnceReadVar(var, 0));
    }
}
BENCHMARK(BM_OnceReadDuplicate)->Arg(16)->Arg(256)->Arg(1023);

// A read of a whole area at one word per chunk: chunking stops once the queue
// is full, so this costs about as much as filling the queue.
void BM_OnceReadWholeArea(benchmark::State &state) {
    Driver driver(0);
    driver.info.maxUnitsPerRequest = 1;
    PlcVar read{};
    read.area = 3;
    read.addressText = QStringLiteral("0");
    for (auto _ : state) {
        state.PauseTiming();
        driver.core = std::make_unique<VantorCore9>(); // an empty one-shot queue
        driver.core->SetComInfo(&driver.info);
        state.ResumeTiming();
        PlcVar var = read;
        var.count = 65536;
        benchmark::DoNotOptimize(driver.core->AddListOnceReadVar(var, 0));
    }
}
BENCHMARK(BM_OnceReadWholeArea)->Unit(benchmark::kMicrosecond);

// Worst case of coalescing: the only match waits right behind the head, so the
// scan runs over the whole queue before it replaces it.
void BM_WriteCoalescing(benchmark::State &state) {
    Driver driver(0);
    PlcVar write{};
    write.area = 3;
    write.station = 1;
    write.count = 1;
    write.direction = 1;
    write.value = QByteArray(2, '\0');
    for (int i = 0; i < state.range(0); ++i) {
        write.address = 2 * i;
        driver.core->AddListWriteVar(write, 0);
    }
    write.address = 2;
    for (auto _ : state)
        benchmark::DoNotOptimize(driver.core->AddListWriteVar(write, 0));
}
BENCHMARK(BM_WriteCoalescing)->Arg(16)->Arg(256)->Arg(1024);

} // namespace

BENCHMARK_MAIN();
