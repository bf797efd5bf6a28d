// The host variable lists the benchmarks compile: a deterministic spread over
// all four areas and several stations, so that every run measures the same
// lists.
#ifndef VANTOR_BENCH_HOST_VARIABLES_H
#define VANTOR_BENCH_HOST_VARIABLES_H

#include <vantorcore9/records.h>

#include <QtCore/QList>
#include <QtCore/QString>

#include <cstdint>

namespace bench {

class Lcg {
  public:
    uint32_t Next(uint32_t bound) {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % bound;
    }

  private:
    uint32_t state = 12345;
};

inline QList<VarDesc> HostVariables(int n, int stations) {
    Lcg lcg;
    QList<VarDesc> vars;
    vars.reserve(n);
    for (int i = 0; i < n; ++i) {
        VarDesc d{};
        d.area = uint8_t(lcg.Next(4));
        d.station = uint8_t(1 + lcg.Next(uint32_t(stations)));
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

} // namespace bench

#endif
