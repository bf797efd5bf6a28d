#include "driver/vantor_core9.h"

// Placeholders until data access lands.
int VantorCore9::GetRegisterData(int, const QString &, int, QByteArray &, int) { return 0; }
int VantorCore9::SetRegisterData(const QString &, int, const QString &, int, const QByteArray &,
                                 int, int, int) {
    return 0;
}
void VantorCore9::ApplyWrite(const PlcVar &) {}
