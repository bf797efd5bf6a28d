// Choice of the next request: writes first, then one-shot reads, then one
// block of the cyclic list, with caps so that a stream of writes or one-shot
// reads cannot starve the cyclic list.
#include "driver/poll_cycle.h"
#include "protocol/frame_variant.h"

namespace vantor::driver {

namespace {
// Requests a queue may send in a row before the cyclic list gets its turn.
constexpr int32_t kMaxBurst = 5;
} // namespace

PendingRequest *PollCycle::ComCommunication(ComInfo &info) {
    if (pendingList.isEmpty()) {
        vars::RequestLists::Locked lists = requests.Lock();
        ServeNextRequest(info, lists);
    }
    // Only the poll calls touch pendingList, so it is read without the lock.
    return pendingList.isEmpty() ? nullptr : &pendingList.first();
}

void PollCycle::ServeNextRequest(ComInfo &info, vars::RequestLists::Locked &lists) {
    const protocol::FrameVariant &variant = protocol::VariantFor(info.protocolVariant);
    if (const PlcVar *write = lists.Head(vars::kSourceWrites); write && writeBurst < kMaxBurst) {
        currentSource = vars::kSourceWrites;
        Launch(info, variant, protocol::BuildWrite(variant, *write));
        MirrorServedWrite(info, *write);
        ++writeBurst;
        // A write that no frame can carry would block every later write.
        if (pendingList.isEmpty())
            lists.SkipHead(vars::kSourceWrites);
    } else if (const PlcVar *read = lists.Head(vars::kSourceOnce); read && onceBurst < kMaxBurst) {
        currentSource = vars::kSourceOnce;
        Launch(info, variant, protocol::BuildRead(variant, *read));
        ++onceBurst;
        if (pendingList.isEmpty())
            lists.SkipHead(vars::kSourceOnce);
    } else if (const PlcVar *block = lists.Head(vars::kSourceCyclic)) {
        currentSource = vars::kSourceCyclic;
        Launch(info, variant, protocol::BuildRead(variant, *block));
        writeBurst = 0;
        onceBurst = 0;
        // A block that no frame can carry must not stop the cyclic reading.
        if (pendingList.isEmpty())
            lists.SkipHead(vars::kSourceCyclic);
    } else {
        writeBurst = 0;
        onceBurst = 0;
        info.cycleFinished = 1;
    }
}

// The builder's record goes in flight with the variant that checks its reply.
void PollCycle::Launch(ComInfo &info, const protocol::FrameVariant &variant,
                       std::optional<PendingRequest> request) {
    if (!request)
        return;
    // Moved in, not copied: the list's append copies, and every copy of the
    // record's Qt values costs reference counts on each poll.
    pendingList.append(PendingRequest{});
    pendingList.last() = std::move(*request);
    pendingVariant = &variant;
    info.repliesReceived = 0;
    info.repliesNeeded = 1;
}

} // namespace vantor::driver
