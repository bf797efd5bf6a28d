// Writes reach the image before the PLC acknowledges them: a host that wrote a
// value reads it back at once instead of the old one until the next read
// cycle, and the read reply that follows the write brings the PLC's own value.
// A write is mirrored when it is served, whether a frame was built or not, and
// while exchanges fail also as soon as SetRegisterData queues it, since it may
// wait long behind retries before it is served. Storing a value twice changes
// nothing.
#include "driver/poll_cycle.h"

namespace vantor::driver {

void PollCycle::MirrorServedWrite(const ComInfo &info, const PlcVar &write) {
    image.ApplyWrite(info.multiStation != 0, write);
}

void PollCycle::MirrorQueuedWrites(const ComInfo &info, const vars::HostWritePlan &plan) {
    if (!lastExchangeFailed.load())
        return;
    plan.ForEach([&](const PlcVar &write) { image.ApplyWrite(info.multiStation != 0, write); });
}

} // namespace vantor::driver
