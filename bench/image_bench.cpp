// Host data access cost per call in both stores, against the number of cells
// that exist, and read throughput while another thread writes.
#include "driver/vantor_core9.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr int kProbes = 1024;

// Byte offset of a word, zero-padded so that every text costs the same to
// convert whatever the number of cells.
QString AddressText(int word) {
    return QStringLiteral("%1").arg(2 * word, 6, 10, QLatin1Char('0'));
}

struct Image {
    std::unique_ptr<VantorCore9> core = std::make_unique<VantorCore9>();
    ComInfo info{};
    std::vector<QString> wordTexts; // spread over the words that hold values

    Image(bool multiStation, int cells) {
        info.multiStation = multiStation ? 1 : 0;
        info.maxUnitsPerRequest = 100;
        core->SetComInfo(&info);
        PlcVar var{};
        var.area = 3;
        var.station = 1;
        var.count = cells;
        var.value = QByteArray(2 * cells, char(0x11));
        // One word cell per word in multi-station mode.
        core->SetRegisterData(QString(), 3, QStringLiteral("0"), 1, var.value, var.count, 0, 0);
        for (int i = 0; i < kProbes; ++i)
            wordTexts.push_back(AddressText(int((int64_t(i) * 7919) % cells)));
    }
};

// The fastest of the repetitions: on a shared machine the others mostly
// measure the neighbours.
double Fastest(const std::vector<double> &runs) {
    return *std::min_element(runs.begin(), runs.end());
}

void Arguments(benchmark::internal::Benchmark *bench) {
    bench->ComputeStatistics("min", Fastest);
    bench->ArgNames({"multi", "cells"});
    for (int multi : {0, 1})
        for (int cells : {10, 1000, 100000})
            bench->Args({multi, cells});
}

void BM_GetOneWord(benchmark::State &state) {
    Image image(state.range(0) != 0, int(state.range(1)));
    QByteArray out;
    int probe = 0;
    for (auto _ : state) {
        const QString &text = image.wordTexts[size_t(probe++ % kProbes)];
        benchmark::DoNotOptimize(image.core->GetRegisterData(3, text, 1, out, 1));
    }
}
BENCHMARK(BM_GetOneWord)->Apply(Arguments);

void BM_GetSixteenBits(benchmark::State &state) {
    Image image(state.range(0) != 0, int(state.range(1)));
    PlcVar bits{};
    bits.area = 1;
    bits.station = 1;
    bits.count = 8 * int(state.range(1));
    bits.value = QByteArray(bits.count, char(1));
    image.core->SetRegisterData(QString(), 1, QStringLiteral("0.0"), 1, bits.value, bits.count, 0,
                                0);
    QByteArray out;
    const QString text = QStringLiteral("%1.0").arg(std::min<int64_t>(state.range(1) / 2, 8000), 5,
                                                    10, QLatin1Char('0'));
    for (auto _ : state)
        benchmark::DoNotOptimize(image.core->GetRegisterData(1, text, 1, out, 16));
}
BENCHMARK(BM_GetSixteenBits)->Apply(Arguments);

void BM_SetOneWord(benchmark::State &state) {
    Image image(state.range(0) != 0, int(state.range(1)));
    const QString name = QStringLiteral("var");
    const QByteArray value(2, char(0x22));
    int probe = 0;
    for (auto _ : state) {
        const QString &text = image.wordTexts[size_t(probe++ % kProbes)];
        benchmark::DoNotOptimize(image.core->SetRegisterData(name, 3, text, 1, value, 1, 0, 0));
    }
}
BENCHMARK(BM_SetOneWord)->Apply(Arguments);

// Readers on the benchmark's threads, one writer thread beside them.
std::unique_ptr<Image> shared;
std::atomic<bool> writerStop{false};
std::thread writer;

void StartWriter(const benchmark::State &state) {
    shared = std::make_unique<Image>(state.range(0) != 0, 100000);
    writerStop = false;
    writer = std::thread([] {
        const QString name = QStringLiteral("var");
        const QString text = QStringLiteral("100");
        QByteArray value(16, '\0');
        for (int round = 0; !writerStop.load(std::memory_order_relaxed); ++round) {
            value.fill(char(round));
            shared->core->SetRegisterData(name, 3, text, 1, value, 8, 0, 0);
        }
    });
}

void StopWriter(const benchmark::State &) {
    writerStop = true;
    writer.join();
    shared.reset();
}

void BM_GetEightWordsBesideAWriter(benchmark::State &state) {
    QByteArray out;
    const QString text = QStringLiteral("100");
    for (auto _ : state)
        benchmark::DoNotOptimize(shared->core->GetRegisterData(3, text, 1, out, 8));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetEightWordsBesideAWriter)
    ->ArgName("multi")
    ->Arg(0)
    ->Arg(1)
    ->Setup(StartWriter)
    ->Teardown(StopWriter)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->UseRealTime()
    ->ComputeStatistics("min", Fastest);

} // namespace

BENCHMARK_MAIN();
