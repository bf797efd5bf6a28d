#include "driver/vantor_core9.h"

VantorCore9::VantorCore9() = default;

void VantorCore9::SetComInfo(ComInfo *info) {
    if (!info)
        return; // keep the record we have
    comInfo = info;
    info->clearedBySetup14 = 0;
    info->clearedBySetup11 = 0;
}

void VantorCore9::RegistCallBackFuncIntf(VantorCallback hostCallback, int32_t user) {
    callback = hostCallback;
    callbackUser = user;
}
