// Vantor-Core9: the C interface of the PLC communication driver.
//
// All exports work on one driver object that lives from the loading of the
// library to its unloading. The host must be built against the same Qt 5 Core
// and for the same ABI (x86_64 or i386) as the library, because Qt values cross
// this boundary inside the records and as arguments.
//
// Threads: ComCommunication and DataCom run one after the other on the host's
// poll thread. Registration and data access may run on other threads.
#ifndef VANTORCORE9_H
#define VANTORCORE9_H

#include <vantorcore9/records.h>

#include <QtCore/QList>

#define VANTOR_EXPORT extern "C" __attribute__((visibility("default")))

// Names for the numbers that cross the interface. They are constants of the
// header only: the library exports nothing new for them.
namespace vantor {

// ComInfo::protocolVariant: the CRC variant (Modbus RTU); any other value
// selects the sum variant.
constexpr int32_t kCrcVariant = 0;
constexpr int32_t kSumVariant = 1;

// ComInfo::writeMode: host writes are queued for the PLC; any other value
// changes only the local copy of PLC memory.
constexpr int32_t kWriteModeQueued = 2;
constexpr int32_t kWriteModeLocal = 0;

// The status a callback gets for a finished one-shot read.
constexpr int32_t kCallbackDone = 1;
constexpr int32_t kCallbackFailed = 2;

// resultCode of the record DataCom returns. Success is 1 or 100, 0 means the
// request is sent again, anything else is a failure code.
constexpr int32_t kResultAccepted = 1;
// Accepted for a request whose variantCode differs from ComInfo's. Such a
// request gets kResultAccepted instead when its read reply is decoded (a record
// whose aux1 is -1).
constexpr int32_t kResultAcceptedOther = 100;
constexpr int32_t kResultRetrying = 0;

// A failure code is one of these bases + 1 + k, where k is the request's
// requestKind when it lies in 0..kLargestKindShift and 0 otherwise. The first
// three are for requests whose variantCode is ComInfo's, the others for the rest.
constexpr int32_t kFailedCheck = 10;   // the reply is not an answer to the request
constexpr int32_t kFailedNoReply = 40; // nothing arrived although a reply was expected
constexpr int32_t kFailedLength = 70;  // the reply has another length than expected
constexpr int32_t kFailedOtherCheck = 110;
constexpr int32_t kFailedOtherNoReply = 140;
constexpr int32_t kFailedOtherLength = 170;
constexpr int32_t kLargestKindShift = 11;

// A result code taken apart: its reason (one of the result codes or failure
// bases above, or -1 for a number that is none of them) and the requestKind
// it was shifted by, 0 also for kinds that shift nothing.
struct ResultParts {
    int32_t reason;
    int32_t requestKind;
};

inline ResultParts SplitResultCode(int32_t code) {
    if (code == kResultAccepted || code == kResultAcceptedOther || code == kResultRetrying)
        return {code, 0};
    constexpr int32_t kBases[] = {kFailedCheck,      kFailedNoReply,      kFailedLength,
                                  kFailedOtherCheck, kFailedOtherNoReply, kFailedOtherLength};
    for (const int32_t base : kBases) {
        if (code > base && code <= base + 1 + kLargestKindShift)
            return {base, code - base - 1};
    }
    return {-1, 0};
}

inline bool IsSuccessResult(int32_t code) {
    return code == kResultAccepted || code == kResultAcceptedOther;
}

} // namespace vantor

// Host callback: (callbackTag, requestKind, hostId, status kCallbackDone or
// kCallbackFailed).
// It runs on the poll thread while the driver holds its queue lock, so it must
// not call back into the driver; record what it needs and return. Its result
// is ignored.
typedef int (*VantorCallback)(int32_t callbackTag, int32_t requestKind, int32_t hostId,
                              int32_t status);

// Set-up. The host keeps `info` alive while the driver uses it; a null pointer
// is ignored.
VANTOR_EXPORT void SetComInfo(ComInfo *info);
VANTOR_EXPORT void RegistCallBackFuncIntf(VantorCallback callback, int32_t user);
VANTOR_EXPORT void FlashLocalRegister(int32_t a, int32_t b, int32_t c);
VANTOR_EXPORT int32_t QueryFinishFlag(void);

// Address text to bit number (areas 0-2, "byte.bit") or word number (other
// areas, an even byte offset); negative when the text is not valid.
VANTOR_EXPORT int32_t PLCAddressChangeIntef(int32_t area, QString addressText);

// Variable registration. Results are list sizes (see each export).
// Compiles the host's variables into the cyclic list of block reads.
VANTOR_EXPORT int32_t ReCreatReadVarList(const QList<VarDesc> *vars);
// Appends one ready block to the cyclic read list.
VANTOR_EXPORT int32_t AddListReadVar(const PlcVar *block);
// Queues a write; `force` 1 appends without coalescing. Returns the queue size.
VANTOR_EXPORT int32_t AddListWriteVar(const PlcVar *var, int32_t force);
// Queues a one-shot read, chunked; rewrites the caller's record (see
// docs/host-guide.md, "One-shot reads").
VANTOR_EXPORT int32_t AddListOnceReadVar(PlcVar *var, int32_t force);

// Data access to the local copy of PLC memory, from any thread. Values use one
// byte per bit (only 1 sets a bit) and two bytes per word, low byte first.
// The first argument of GetRegisterData is never read. Both return 0 for an
// invalid address text.
VANTOR_EXPORT int32_t GetRegisterData(const QString &unused, int32_t area,
                                      const QString &addressText, int32_t station, QByteArray &out,
                                      int32_t count);
VANTOR_EXPORT int32_t SetRegisterData(const QString &name, int32_t area, const QString &addressText,
                                      int32_t station, const QByteArray &values, int32_t count,
                                      int32_t requestKind, int32_t hostId);

// The poll loop. ComCommunication returns the request to send (the same one
// again while it is in flight) or null when there is nothing to send. DataCom
// takes the reply (length 0 when nothing arrived) and returns the result record,
// whose resultCode is 1 or 100 on success, 0 while the request is retried, and
// a failure code otherwise. Both records stay the driver's.
VANTOR_EXPORT PendingRequest *ComCommunication(void);
VANTOR_EXPORT PlcVar *DataCom(const QByteArray *reply, int32_t length);

#endif
