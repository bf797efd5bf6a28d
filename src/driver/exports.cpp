// The C exports: thin wrappers over the one driver object. No exception may
// leave an export into the host, so each one is guarded.
#include "driver/vantor_core9.h"
#include "vars/address_conversion.h"

#include <new>

namespace {

VantorCore9 driver;

// Written only by FlashLocalRegister; nothing reads them.
int32_t flashRegisters[3];

template <typename Result, typename Call> Result Guarded(Result fallback, Call call) {
    try {
        return call();
    } catch (...) {
        return fallback;
    }
}

} // namespace

VANTOR_EXPORT void SetComInfo(ComInfo *info) { driver.SetComInfo(info); }

VANTOR_EXPORT void RegistCallBackFuncIntf(VantorCallback callback, int32_t user) {
    driver.RegisterCallback(callback, user);
}

VANTOR_EXPORT void FlashLocalRegister(int32_t a, int32_t b, int32_t c) {
    flashRegisters[0] = a;
    flashRegisters[1] = b;
    flashRegisters[2] = c;
}

VANTOR_EXPORT int32_t QueryFinishFlag(void) { return 1; }

VANTOR_EXPORT int32_t PLCAddressChangeIntef(int32_t area, QString addressText) {
    return Guarded<int32_t>(-1, [&] { return vantor::vars::ConvertPlcAddress(area, addressText); });
}

VANTOR_EXPORT int32_t ReCreatReadVarList(const QList<VarDesc> *vars) {
    static const QList<VarDesc> none;
    return Guarded<int32_t>(0, [&] { return driver.CompileReadList(vars ? *vars : none); });
}

VANTOR_EXPORT int32_t AddListReadVar(const PlcVar *block) {
    if (!block)
        return 0;
    return Guarded<int32_t>(0, [&] { return driver.AddListReadVar(*block); });
}

VANTOR_EXPORT int32_t AddListWriteVar(const PlcVar *var, int32_t force) {
    if (!var)
        return 0;
    return Guarded<int32_t>(0, [&] { return driver.AddListWriteVar(*var, force); });
}

VANTOR_EXPORT int32_t AddListOnceReadVar(PlcVar *var, int32_t force) {
    if (!var)
        return 0;
    return Guarded<int32_t>(0, [&] { return driver.AddListOnceReadVar(*var, force); });
}

VANTOR_EXPORT int32_t GetRegisterData(const QString &, int32_t area, const QString &addressText,
                                      int32_t station, QByteArray &out, int32_t count) {
    return Guarded<int32_t>(
        0, [&] { return driver.GetRegisterData(area, addressText, station, out, count); });
}

VANTOR_EXPORT int32_t SetRegisterData(const QString &name, int32_t area, const QString &addressText,
                                      int32_t station, const QByteArray &values, int32_t count,
                                      int32_t requestKind, int32_t hostId) {
    return Guarded<int32_t>(0, [&] {
        return driver.SetRegisterData(name, area, addressText, station, values, count, requestKind,
                                      hostId);
    });
}

VANTOR_EXPORT PendingRequest *ComCommunication(void) {
    return Guarded<PendingRequest *>(nullptr, [] { return driver.ComCommunication(); });
}

VANTOR_EXPORT PlcVar *DataCom(const QByteArray *reply, int32_t length) {
    static const QByteArray none;
    return Guarded<PlcVar *>(driver.LastResult(),
                             [&] { return driver.DataCom(reply ? *reply : none, length); });
}
