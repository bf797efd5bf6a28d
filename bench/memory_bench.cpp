// Resident memory of a host process that loads the driver library: before
// loading it (Qt Core already in), loaded and idle, and with 100,000 variables
// compiled into its cyclic list. Prints one JSON object.
#include "driver_api.h"

#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <cstdint>
#include <cstdio>

#include <unistd.h>

using namespace vantor::poll;

namespace {

constexpr int kVariables = 100000;
constexpr int kStations = 16;

// Resident bytes, from the kernel's own count of the pages in memory.
double ResidentBytes() {
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.value(1).toDouble() * double(sysconf(_SC_PAGESIZE));
}

// The same deterministic spread as the compile benchmarks: all four areas,
// 16 stations.
QList<VarDesc> HostVariables() {
    uint32_t state = 12345;
    const auto next = [&state](uint32_t bound) {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % bound;
    };
    QList<VarDesc> vars;
    vars.reserve(kVariables);
    for (int i = 0; i < kVariables; ++i) {
        VarDesc d{};
        d.area = uint8_t(next(4));
        d.station = uint8_t(1 + next(kStations));
        if (d.area == 3) {
            d.addressText = QString::number(2 * next(65000));
            d.count = int32_t(1 + next(8));
        } else {
            d.addressText = QStringLiteral("%1.%2").arg(next(8000)).arg(next(8));
            d.count = int32_t(1 + next(16));
        }
        d.name = QStringLiteral("var%1").arg(i);
        vars.append(d);
    }
    return vars;
}

} // namespace

int main() {
    const double host = ResidentBytes();
    DriverLibrary library;
    QString error;
    if (!library.Load(DefaultLibraryPath(), &error)) {
        std::fprintf(stderr, "memory_bench: %s\n", error.toLocal8Bit().constData());
        return 1;
    }
    const DriverApi &api = library.Api();
    ComInfo info{};
    info.maxUnitsPerRequest = 64;
    info.defaultStation = 1;
    info.multiStation = 1;
    api.SetComInfo(&info);
    const double idle = ResidentBytes();

    QList<VarDesc> vars = HostVariables();
    const double withHostList = ResidentBytes();
    const int blocks = api.ReCreatReadVarList(&vars);
    const double compiled = ResidentBytes();
    vars.clear();
    const double hostListFreed = ResidentBytes();

    const QJsonObject report{
        {"host_before_load_bytes", host},
        {"loaded_idle_bytes", idle},
        {"library_idle_bytes", idle - host},
        {"host_list_bytes", withHostList - idle},
        {"compiled_bytes", compiled},
        {"compiled_after_host_list_freed_bytes", hostListFreed},
        {"variables", kVariables},
        {"blocks", blocks},
        {"driver_bytes_per_variable", (compiled - withHostList) / kVariables},
    };
    std::fputs(QJsonDocument(report).toJson().constData(), stdout);
    return 0;
}
