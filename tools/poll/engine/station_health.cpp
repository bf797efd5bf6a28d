#include "engine/station_health.h"

#include "modbus_rtu.h"

#include <vantorcore9/vantorcore9.h>

#include <algorithm>
#include <cmath>

namespace vantor::poll {

ReplyVerdict ClassifyReply(const QByteArray &reply, int expected) {
    ReplyVerdict verdict;
    const int length = static_cast<int>(reply.size());
    if (expected == 0 && length == 0)
        return verdict;
    if (length == 0) {
        verdict.fault = ReplyFault::Timeout;
    } else if (rtu::IsExceptionReply(reply.constData(), static_cast<size_t>(length))) {
        verdict.fault = ReplyFault::Exception;
        verdict.exceptionCode = static_cast<uint8_t>(reply[2]);
    } else if (length != expected) {
        verdict.fault = ReplyFault::Length;
    } else if (!rtu::CrcHolds(reply.constData(), static_cast<size_t>(length))) {
        verdict.fault = ReplyFault::Crc;
    }
    return verdict;
}

QString DescribeFault(const ReplyVerdict &verdict) {
    switch (verdict.fault) {
    case ReplyFault::Timeout:
        return QStringLiteral("no reply");
    case ReplyFault::Exception:
        return QStringLiteral("exception %1 (%2)")
            .arg(verdict.exceptionCode)
            .arg(QLatin1String(rtu::ExceptionName(verdict.exceptionCode)));
    case ReplyFault::Length:
        return QStringLiteral("reply of the wrong length");
    case ReplyFault::Crc:
        return QStringLiteral("CRC error");
    case ReplyFault::Unusable:
        return QStringLiteral("a late reply ran into the answer");
    default:
        return QStringLiteral("reply refused by the driver");
    }
}

DriverDecision DecisionOf(int resultCode) {
    if (vantor::IsSuccessResult(resultCode))
        return DriverDecision::Success;
    return resultCode == vantor::kResultRetrying ? DriverDecision::Retry : DriverDecision::GiveUp;
}

const char *StateName(StationState state) {
    switch (state) {
    case StationState::Online:
        return "online";
    case StationState::Retrying:
        return "retrying";
    case StationState::Offline:
        return "offline";
    default:
        return "unknown";
    }
}

void LatencyStats::Add(std::chrono::microseconds latency) {
    if (samples_.size() < kWindow) {
        samples_.push_back(latency);
        return;
    }
    samples_[next_] = latency;
    next_ = (next_ + 1) % kWindow;
}

std::chrono::microseconds LatencyStats::Percentile(double fraction) const {
    if (samples_.empty())
        return std::chrono::microseconds(0);
    std::vector<std::chrono::microseconds> sorted = samples_;
    // Nearest rank: the smallest sample with at least `fraction` of all at or below it.
    const auto rank = static_cast<std::size_t>(std::ceil(fraction * sorted.size()));
    const std::size_t index = rank == 0 ? 0 : rank - 1;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(index), sorted.end());
    return sorted[index];
}

void StationHealth::Record(const ReplyVerdict &verdict, DriverDecision decision,
                           std::chrono::microseconds latency) {
    ++requests;
    if (decision == DriverDecision::Success) {
        ++goodReplies;
        if (latency.count() >= 0) { // broadcasts have no reply, so no latency
            this->latency.Add(latency);
            latencyHistogram.Add(latency);
        }
        state = StationState::Online;
        return;
    }
    state = StationState::Retrying;
    ++(decision == DriverDecision::Retry ? retries : giveUps);
    switch (verdict.fault) {
    case ReplyFault::Timeout:
        ++timeouts;
        break;
    case ReplyFault::Exception:
        ++exceptionReplies;
        ++exceptionsByCode[verdict.exceptionCode];
        break;
    case ReplyFault::Length:
        ++lengthErrors;
        break;
    case ReplyFault::Unusable:
        ++unusable;
        break;
    case ReplyFault::Crc:
        ++crcErrors;
        break;
    case ReplyFault::None:
        ++rejected;
        break;
    }
}

} // namespace vantor::poll
