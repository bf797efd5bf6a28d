// The driver object. One static instance backs every export; tests make their
// own instances and look at the members directly, so they are public. The
// members are declared in the order that fixes construction and destruction.
#ifndef VANTOR_DRIVER_VANTOR_CORE9_H
#define VANTOR_DRIVER_VANTOR_CORE9_H

#include "image/register_cells.h"
#include "image/register_image.h"
#include "image/sequence_lock.h"

#include <vantorcore9/vantorcore9.h>

#include <QtCore/QList>
#include <QtCore/QMutex>

#include <atomic>

class VantorCore9 {
  public:
    __attribute__((visibility("default"))) VantorCore9();
    VantorCore9(const VantorCore9 &) = delete;
    VantorCore9 &operator=(const VantorCore9 &) = delete;

    // Set-up (src/driver/setup.cpp).
    void SetComInfo(ComInfo *info);
    void RegistCallBackFuncIntf(VantorCallback hostCallback, int32_t user);

    // Registration (src/vars/).
    int ReCreatReadVarList(const QList<VarDesc> &vars);
    int AddListReadVar(const PlcVar &block);
    int AddListWriteVar(const PlcVar &var, int force);
    int AddListOnceReadVar(PlcVar &var, int force);

    // Data access and reply decoding (src/image/).
    int GetRegisterData(int area, const QString &addressText, int station, QByteArray &out,
                        int count);
    int SetRegisterData(const QString &name, int area, const QString &addressText, int station,
                        const QByteArray &values, int count, int requestKind, int hostId);
    // Stores a write record's value into the store `multiStation` selects;
    // takes imageLock itself.
    void ApplyWrite(const PlcVar &var);
    // Stores an accepted read reply for the request at the front of
    // pendingList; the caller holds imageLock.
    void DecodeReply(const QByteArray &reply);

    // Request builders (src/protocol/). Each appends at most one record to
    // pendingList; the caller holds queueLock.
    void BuildCrcRead(const PlcVar &var);
    void BuildCrcWrite(const PlcVar &var);
    void BuildSumRead(const PlcVar &var);
    void BuildSumWrite(const PlcVar &var);

    // The poll loop (src/driver/).
    PendingRequest *ComCommunication();
    PlcVar *DataCom(const QByteArray &reply, int length);

    // Values of currentSource.
    static constexpr int32_t kSourceCyclic = 0;
    static constexpr int32_t kSourceWrites = 1;
    static constexpr int32_t kSourceOnce = 2;

    // What CheckReplyFrame finds.
    enum ReplyCheck { kCheckFailed = 0, kReadReply = 1, kAcceptedNoData = 2 };
    int HandleMatchedReply(const QByteArray &reply, int length);
    int HandleOtherReply(const QByteArray &reply, int length);
    ReplyCheck CheckReplyFrame(const QByteArray &reply, int length) const;

    ComInfo *comInfo = nullptr;
    QList<PlcVar> cyclicList;
    QList<PlcVar> writeQueue;
    QList<PlcVar> onceQueue;
    QList<PendingRequest> pendingList;
    RegisterCellStore registerDataList;
    VantorCallback callback = nullptr;
    int32_t callbackUser = 0;
    QMutex queueLock; // the three request lists and the scheduling state
    QMutex imageLock; // both stores of the register image, for writers
    // Odd while a writer stores into either store; readers copy without a
    // lock and copy again when it moved.
    SequenceLock imageSequence;
    PlcVar lastResult{};
    int32_t currentSource = 100; // 0 cyclic, 1 writes, 2 one-shot reads; 100 names none
    int32_t writeBurst = 0;
    int32_t onceBurst = 0;
    int32_t cycleReplyCount = 0;
    std::atomic<bool> lastExchangeFailed{false};
    RegisterImage image{};
    // Whether the request in flight is a Modbus RTU frame, whose function code
    // and echo the reply check can compare. Used only by the poll calls.
    bool pendingIsCrcVariant = true;

  private:
    void ServeNextRequest();
    int DecodeAccepted(const QByteArray &reply, int length);
    void AdvanceSourceList(bool notifyHost, int32_t failedStation);
    void NotifyOnceReadFinished(const PlcVar &head, int32_t failedStation);
    void PurgeQueues(int32_t station);
};

#endif
