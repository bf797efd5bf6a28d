// Cost of registering variables: compiling the cyclic list per variable, and
// the queue scans of one-shot duplicate checks and write coalescing.
#include "driver/vantor_core9.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

namespace {

// Deterministic spread of addresses, so every run measures the same lists.
class Lcg {
  public:
    uint32_t Next(uint32_t bound) {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % bound;
    }

  private:
    uint32_t state = 12345;
};

QList<VarDesc> HostVariables(int n, int stations) {
    Lcg lcg;
    QList<VarDesc> vars;
    vars.reserve(n);
    for (int i = 0; i < n; ++i) {
        VarDesc d{};
        d.area = uint8_t(lcg.Next(4));
        d.station = uint8_t(1 + lcg.Next(stations));
        if (d.area == 3) {
            d.addressText = QString::number(2 * lcg.Next(65000));
            d.count = int32_t(1 + lcg.Next(8));
        } else {
            d.addressText = QStringLiteral("%1.%2").arg(lcg.Next(8000)).arg(lcg.Next(8));
            d.count = int32_t(1 + lcg.Next(16));
        }
        d.name = QStringLiteral("var%1").arg(i);
        vars.append(d);
    }
    return vars;
}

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

void CompileReadList(benchmark::State &state, int multiStation) {
    const int n = int(state.range(0));
    const QList<VarDesc> vars = HostVariables(n, 16);
    Driver driver(multiStation);
    for (auto _ : state)
        benchmark::DoNotOptimize(driver.core->ReCreatReadVarList(vars));
    state.SetItemsProcessed(state.iterations() * n);
    state.counters["blocks"] = driver.core->cyclicList.size();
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
        driver.core->onceQueue.clear();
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
