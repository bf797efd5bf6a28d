// The driver object's operations: each hands the host's settings to the room
// that does the work.
#include "driver/vantor_core9.h"
#include "vars/address_conversion.h"

VantorCore9::VantorCore9() = default;

void VantorCore9::SetComInfo(ComInfo *info) {
    if (!info)
        return; // keep the record we have
    comInfo = info;
    info->clearedBySetup14 = 0;
    info->clearedBySetup11 = 0;
}

void VantorCore9::RegisterCallback(VantorCallback hostCallback, int32_t user) {
    poll.RegisterCallback(hostCallback, user);
}

int VantorCore9::CompileReadList(const QList<VarDesc> &vars) {
    return requests.CompileReadList(comInfo, vars);
}

int VantorCore9::AddListReadVar(const PlcVar &block) { return requests.AddListReadVar(block); }

int VantorCore9::AddListWriteVar(const PlcVar &var, int force) {
    return requests.AddListWriteVar(var, force);
}

int VantorCore9::AddListOnceReadVar(PlcVar &var, int force) {
    return requests.AddListOnceReadVar(comInfo, var, force);
}

int VantorCore9::GetRegisterData(int area, const QString &addressText, int station, QByteArray &out,
                                 int count) {
    if (!comInfo)
        return 0;
    return image.GetRegisterData(comInfo->multiStation != 0, area, addressText, station, out,
                                 count);
}

int VantorCore9::SetRegisterData(const QString &name, int area, const QString &addressText,
                                 int station, const QByteArray &values, int count, int requestKind,
                                 int hostId) {
    if (!comInfo)
        return 0;
    const int32_t address = vantor::vars::ConvertPlcAddress(area, addressText);
    if (address < 0)
        return 0;

    PlcVar record{};
    record.requestKind = requestKind;
    record.hostId = hostId;
    record.direction = 1;
    record.variantFlag = comInfo->protocolVariant;
    record.variantCode = comInfo->variantCode;
    record.name = name;
    record.addressText = addressText;
    record.area = area;
    record.station = comInfo->multiStation != 0 ? station : comInfo->defaultStation;

    if (comInfo->writeMode != vantor::kWriteModeQueued) {
        record.address = address;
        record.count = count;
        record.value = values;
        image.ApplyWrite(comInfo->multiStation != 0, record);
        return 1;
    }
    // Area 0 and unknown codes cannot be written to the PLC: the plan is empty.
    const vantor::vars::HostWritePlan plan(*comInfo, record, address, values, count);
    const int queued = requests.QueueHostWrites(plan);
    poll.MirrorQueuedWrites(*comInfo, plan);
    return queued;
}

PendingRequest *VantorCore9::ComCommunication() {
    return comInfo ? poll.ComCommunication(*comInfo) : nullptr;
}

PlcVar *VantorCore9::DataCom(const QByteArray &reply, int length) {
    return poll.DataCom(comInfo, reply, length);
}
