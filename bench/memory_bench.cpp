// Resident memory of a host process that loads the driver library: before
// loading it (Qt Core already in), loaded and idle, and with 100,000 variables
// compiled into its cyclic list. Prints one JSON object.
#include "host_variables.h"
#include "line/driver_api.h"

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

    QList<VarDesc> vars = bench::HostVariables(kVariables, kStations);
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
