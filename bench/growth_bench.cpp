// How the per-unit costs grow from 10 to 100,000 variables or cells, in
// multi-station mode: CompileReadList per variable and GetRegisterData per
// call. Every size is set up first; then each round measures all sizes one
// after the other, so that a noisy moment of a shared machine hits a round,
// not a size. The growth of a round is its cost at 100,000 over its cost at
// 10; the report gives the medians over the rounds. Prints one JSON object.
#include "driver/vantor_core9.h"
#include "host_variables.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <vector>

namespace {

const std::vector<int> kSizes = {10, 100, 1000, 10000, 100000};
constexpr int kRounds = 15;
constexpr int kProbes = 1024;
constexpr int kReadsPerRound = 20000;

double ThreadCpuNs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
}

// CPU time per unit of `units` units of work done by `work`.
double NsPerUnit(const std::function<void()> &work, double units) {
    const double start = ThreadCpuNs();
    work();
    return (ThreadCpuNs() - start) / units;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Driver {
    std::unique_ptr<VantorCore9> core = std::make_unique<VantorCore9>();
    ComInfo info{};
    Driver() {
        info.maxUnitsPerRequest = 64;
        info.defaultStation = 1;
        info.multiStation = 1;
        core->SetComInfo(&info);
    }
};

// A driver whose multi-station store holds `cells` word cells, and address
// texts spread over them (zero-padded, so that every text costs the same to
// convert whatever the size).
struct Image : Driver {
    std::vector<QString> texts;
    explicit Image(int cells) {
        PlcVar var{};
        var.area = 3;
        var.station = 1;
        var.count = cells;
        var.value = QByteArray(2 * cells, char(0x11));
        core->SetRegisterData(QString(), 3, QStringLiteral("0"), 1, var.value, var.count, 0, 0);
        for (int i = 0; i < kProbes; ++i)
            texts.push_back(QStringLiteral("%1").arg(2 * int((int64_t(i) * 7919) % cells), 6, 10,
                                                     QLatin1Char('0')));
    }
};

struct Series {
    const char *name;
    std::vector<std::vector<double>> rounds; // per size, the cost of each round
};

QJsonObject Report(const Series &series) {
    QJsonArray points;
    std::vector<double> growth;
    for (size_t i = 0; i < kSizes.size(); ++i)
        points.append(QJsonArray{kSizes[i], Median(series.rounds[i])});
    for (int r = 0; r < kRounds; ++r)
        growth.push_back(series.rounds.back()[size_t(r)] / series.rounds.front()[size_t(r)]);
    return QJsonObject{{"points", points}, {"growth", Median(growth)}};
}

} // namespace

int main() {
    std::vector<QList<VarDesc>> lists;
    std::vector<std::unique_ptr<Image>> images;
    for (int n : kSizes) {
        lists.push_back(bench::HostVariables(n, 16));
        images.push_back(std::make_unique<Image>(n));
    }
    Driver compiler;
    Series compile{"compile", std::vector<std::vector<double>>(kSizes.size())};
    Series reads{"read", std::vector<std::vector<double>>(kSizes.size())};
    for (int r = 0; r < kRounds; ++r) {
        for (size_t i = 0; i < kSizes.size(); ++i) {
            const int n = kSizes[i];
            const int repeat = std::max(1, 100000 / n); // about as much work at every size
            compile.rounds[i].push_back(NsPerUnit(
                [&] {
                    for (int k = 0; k < repeat; ++k)
                        compiler.core->CompileReadList(lists[i]);
                },
                double(repeat) * n));
        }
        // Apart from the compiles, which sweep the caches, and after a pass
        // that brings the probed cells in, as a host's repeated reads do.
        for (size_t i = 0; i < kSizes.size(); ++i) {
            Image &image = *images[i];
            QByteArray out;
            const auto readAll = [&](int calls) {
                for (int k = 0; k < calls; ++k)
                    image.core->GetRegisterData(3, image.texts[size_t(k % kProbes)], 1, out, 1);
            };
            readAll(2 * kProbes);
            reads.rounds[i].push_back(NsPerUnit([&] { readAll(kReadsPerRound); }, kReadsPerRound));
        }
    }
    const QJsonObject report{{"compile_ns_per_variable", Report(compile)},
                             {"get_register_data_ns_per_call", Report(reads)}};
    std::fputs(QJsonDocument(report).toJson().constData(), stdout);
    return 0;
}
