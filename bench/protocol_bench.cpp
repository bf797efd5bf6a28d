// Cost of building each kind of request and of checking a full-size reply.
// Each build iteration also drops the record again, as reply handling does.
#include "protocol/checksums.h"
#include "protocol/requests.h"

#include <benchmark/benchmark.h>

#include <optional>
#include <vector>

namespace {

using BuildFunction = std::optional<PendingRequest> (*)(const PlcVar &);

PlcVar Var(int area, int count, int valueBytes) {
    PlcVar var{};
    var.station = 1;
    var.area = area;
    var.address = 100;
    var.count = count;
    var.direction = valueBytes > 0 ? 1 : 0;
    var.name = QStringLiteral("bench");
    var.value = QByteArray(valueBytes, '\x5A');
    return var;
}

void BuildRequests(benchmark::State &state, BuildFunction build, PlcVar var) {
    if (!build(var)) {
        state.SkipWithError("the builder refuses this record");
        return;
    }
    for (auto _ : state) {
        std::optional<PendingRequest> request = build(var);
        benchmark::DoNotOptimize(request->frame.constData());
    }
}

BENCHMARK_CAPTURE(BuildRequests, CrcBitRead_1Byte, &vantor::protocol::BuildCrcRead, Var(1, 1, 0));
BENCHMARK_CAPTURE(BuildRequests, CrcRegisterRead_1Word, &vantor::protocol::BuildCrcRead,
                  Var(3, 1, 0));
BENCHMARK_CAPTURE(BuildRequests, CrcRegisterRead_125Words, &vantor::protocol::BuildCrcRead,
                  Var(3, 125, 0));
BENCHMARK_CAPTURE(BuildRequests, CrcCoilWrite, &vantor::protocol::BuildCrcWrite, Var(1, 1, 1));
BENCHMARK_CAPTURE(BuildRequests, CrcRegisterWrite_1Word, &vantor::protocol::BuildCrcWrite,
                  Var(3, 1, 2));
BENCHMARK_CAPTURE(BuildRequests, CrcRegisterWrite_123Words, &vantor::protocol::BuildCrcWrite,
                  Var(3, 123, 246));
BENCHMARK_CAPTURE(BuildRequests, SumRead_125Words, &vantor::protocol::BuildSumRead, Var(3, 125, 0));
BENCHMARK_CAPTURE(BuildRequests, SumWrite_1Word, &vantor::protocol::BuildSumWrite, Var(3, 1, 2));
// The longest write a sum frame's length byte can count.
BENCHMARK_CAPTURE(BuildRequests, SumWrite_116Words, &vantor::protocol::BuildSumWrite,
                  Var(3, 116, 232));

// The check of a 256-byte reply: CRC-16 over the 254 bytes ahead of it,
// compared with the two it ends in.
void VerifyReply256(benchmark::State &state) {
    std::vector<uint8_t> reply(256);
    for (size_t i = 0; i < reply.size(); ++i)
        reply[i] = static_cast<uint8_t>(i * 31 + 7);
    const uint16_t crc = vantor::protocol::Crc16(reply.data(), 254);
    reply[254] = crc & 0xFF;
    reply[255] = crc >> 8;
    for (auto _ : state) {
        benchmark::DoNotOptimize(reply.data());
        const uint16_t computed = vantor::protocol::Crc16(reply.data(), 254);
        bool valid = reply[254] == (computed & 0xFF) && reply[255] == (computed >> 8);
        benchmark::DoNotOptimize(valid);
    }
    state.SetBytesProcessed(state.iterations() * 254);
}
BENCHMARK(VerifyReply256);

} // namespace

BENCHMARK_MAIN();
