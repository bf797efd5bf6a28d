// The poll cycle room: the request in flight, the choice of the next request,
// the handling of its reply with retries and give-ups, the result record and
// the host's callback. It works on the request lists and the register image,
// which the driver object owns beside it.
#ifndef VANTOR_DRIVER_POLL_CYCLE_H
#define VANTOR_DRIVER_POLL_CYCLE_H

#include "image/register_store.h"
#include "protocol/requests.h"
#include "vars/request_lists.h"

#include <vantorcore9/vantorcore9.h>

#include <QtCore/QList>

#include <atomic>
#include <optional>

namespace vantor::driver {

class PollCycle {
  public:
    PollCycle(vars::RequestLists &requests, image::RegisterStore &image)
        : requests(requests), image(image) {}
    PollCycle(const PollCycle &) = delete;
    PollCycle &operator=(const PollCycle &) = delete;

    void RegisterCallback(VantorCallback hostCallback, int32_t user);

    // The request in flight, built first when there is none; null when there
    // is nothing to send.
    PendingRequest *ComCommunication(ComInfo &info);
    // Takes the reply to the request in flight; `info` may be null before
    // SetComInfo. Returns the result record.
    PlcVar *DataCom(ComInfo *info, const QByteArray &reply, int length);
    PlcVar *LastResult() { return &lastResult; }

    // Mirrors the writes of one SetRegisterData call while exchanges fail.
    void MirrorQueuedWrites(const ComInfo &info, const vars::HostWritePlan &plan);

  private:
    // What CheckReplyFrame finds.
    enum ReplyCheck { kCheckFailed = 0, kReadReply = 1, kAcceptedNoData = 2 };

    void ServeNextRequest(ComInfo &info, vars::RequestLists::Locked &lists);
    void Launch(ComInfo &info, const protocol::FrameVariant &variant,
                std::optional<PendingRequest> request);
    void MirrorServedWrite(const ComInfo &info, const PlcVar &write);

    ReplyCheck CheckReplyFrame(const QByteArray &reply, int length) const;
    int HandleMatchedReply(const ComInfo &info, const QByteArray &reply, int length);
    int HandleOtherReply(const ComInfo &info, const QByteArray &reply, int length);
    int DecodeAccepted(const ComInfo &info, const QByteArray &reply, int length);
    PlcVar *Finish(ComInfo &info, int result, bool matched, int32_t station);
    // `inFlight` is the finished request's record, moved out of pendingList.
    void AdvanceSourceList(const ComInfo &info, vars::RequestLists::Locked &lists, bool notifyHost,
                           int32_t failedStation, const PlcVar &inFlight);
    void NotifyOnceReadFinished(const ComInfo &info, const vars::RequestLists::Locked &lists,
                                int32_t failedStation);

    vars::RequestLists &requests;
    image::RegisterStore &image;

    // The request in flight: at most one record. Used only by the poll calls.
    QList<PendingRequest> pendingList;
    // The variant that built it, which checks its reply.
    const protocol::FrameVariant *pendingVariant = nullptr;
    VantorCallback callback = nullptr;
    int32_t callbackUser = 0; // kept, never handed back
    PlcVar lastResult{};
    // Changed only while a RequestLists::Locked hold is alive.
    vars::Source currentSource = vars::kSourceNone;
    int32_t writeBurst = 0;
    int32_t onceBurst = 0;
    // Written by the poll calls, read by SetRegisterData on other threads.
    std::atomic<bool> lastExchangeFailed{false};
};

} // namespace vantor::driver

#endif
