// The driver object: the one instance behind every export composes the
// rooms, each owning its state: the request lists and queueLock (vars), the
// register image and imageLock (image), and the poll cycle with the request
// in flight, the result record and the callback (driver). They are declared
// in the order that fixes construction and destruction: the lists, then the
// image (so queueLock is made before imageLock), then the poll cycle that
// works on both; destruction runs the other way.
#ifndef VANTOR_DRIVER_VANTOR_CORE9_H
#define VANTOR_DRIVER_VANTOR_CORE9_H

#include "driver/poll_cycle.h"
#include "image/register_store.h"
#include "vars/request_lists.h"

#include <vantorcore9/vantorcore9.h>

#include <QtCore/QList>

class VantorCore9 {
  public:
    __attribute__((visibility("default"))) VantorCore9();
    VantorCore9(const VantorCore9 &) = delete;
    VantorCore9 &operator=(const VantorCore9 &) = delete;

    // One operation per export that uses the driver object, of the same
    // meaning (see the public header); CompileReadList stands for
    // ReCreatReadVarList and RegisterCallback for RegistCallBackFuncIntf.
    void SetComInfo(ComInfo *info);
    void RegisterCallback(VantorCallback hostCallback, int32_t user);
    int CompileReadList(const QList<VarDesc> &vars);
    int AddListReadVar(const PlcVar &block);
    int AddListWriteVar(const PlcVar &var, int force);
    int AddListOnceReadVar(PlcVar &var, int force);
    int GetRegisterData(int area, const QString &addressText, int station, QByteArray &out,
                        int count);
    int SetRegisterData(const QString &name, int area, const QString &addressText, int station,
                        const QByteArray &values, int count, int requestKind, int hostId);
    PendingRequest *ComCommunication();
    PlcVar *DataCom(const QByteArray &reply, int length);
    // The result record DataCom hands out.
    PlcVar *LastResult() { return poll.LastResult(); }

  private:
    ComInfo *comInfo = nullptr; // the host's settings record; null until SetComInfo
    vantor::vars::RequestLists requests;
    vantor::image::RegisterStore image;
    vantor::driver::PollCycle poll{requests, image};
};

#endif
