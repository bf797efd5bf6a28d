// CPU cost of one whole exchange (ComCommunication, the reply, DataCom) for
// the request kinds a host sends most, next to the time the same exchange
// takes on the wire at 115200 baud. The "of_wire" counter is the CPU time as
// a fraction of the wire time; the goal is below 1e-4.
#include "driver/vantor_core9.h"
#include "protocol/checksums.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

constexpr double kBaud = 115200;
constexpr double kBitsPerChar = 11;
constexpr double kSilenceSeconds = 1.75e-3; // before each of the two frames

double WireSeconds(int requestBytes, int replyBytes) {
    return (requestBytes + replyBytes) * kBitsPerChar / kBaud + 2 * kSilenceSeconds;
}

QByteArray WithCrc(QByteArray frame) {
    const uint16_t crc = vantor::protocol::Crc16(
        reinterpret_cast<const uint8_t *>(frame.constData()), uint16_t(frame.size()));
    return frame.append(char(crc & 0xFF)).append(char(crc >> 8));
}

struct Bench {
    std::unique_ptr<VantorCore9> core = std::make_unique<VantorCore9>();
    ComInfo info{};
    Bench() {
        info.maxUnitsPerRequest = 125;
        info.defaultStation = 1;
        core->SetComInfo(&info);
    }
};

PlcVar Block(int area, int address, int count, int direction) {
    PlcVar v{};
    v.area = area;
    v.address = address;
    v.count = count;
    v.station = 1;
    v.direction = direction;
    v.value = QByteArray(direction ? 2 * count : 0, '\x5A');
    return v;
}

void Report(benchmark::State &state, int requestBytes, int replyBytes) {
    state.counters["of_wire"] = benchmark::Counter(WireSeconds(requestBytes, replyBytes),
                                                   benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}

void WordRead(benchmark::State &state) {
    const int words = int(state.range(0));
    Bench b;
    b.core->AddListReadVar(Block(3, 100, words, 0));
    QByteArray reply = QByteArray::fromHex("0104");
    reply.append(char(2 * words)).append(QByteArray(2 * words, '\x11'));
    reply = WithCrc(reply);
    for (auto _ : state) {
        const PendingRequest *request = b.core->ComCommunication();
        benchmark::DoNotOptimize(request);
        PlcVar *result = b.core->DataCom(reply, reply.size());
        if (result->resultCode != 1)
            state.SkipWithError("reply rejected");
    }
    Report(state, 8, reply.size());
}

// A write leaves its queue when it is answered, so each round queues it
// again: the figure includes AddListWriteVar.
void RegisterWrite(benchmark::State &state) {
    const int words = int(state.range(0));
    Bench b;
    const PlcVar write = Block(3, 100, words, 1);
    b.core->AddListWriteVar(write, 1);
    const QByteArray reply = WithCrc(b.core->ComCommunication()->frame.left(6));
    b.core->DataCom(reply, reply.size());
    const int requestBytes = words == 1 ? 8 : 9 + 2 * words;
    for (auto _ : state) {
        b.core->AddListWriteVar(write, 1);
        benchmark::DoNotOptimize(b.core->ComCommunication());
        PlcVar *result = b.core->DataCom(reply, reply.size());
        if (result->resultCode != 1)
            state.SkipWithError("reply rejected");
    }
    Report(state, requestBytes, 8);
}

} // namespace

BENCHMARK(WordRead)->Arg(1)->Arg(125)->ArgName("words");
BENCHMARK(RegisterWrite)->Arg(1)->Arg(123)->ArgName("words");
BENCHMARK_MAIN();
