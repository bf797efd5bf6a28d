// A USB serial adapter hands what it receives to the host in packets, and
// holds a packet that is not full back for up to its latency timer (16 ms
// on common adapters). A reply longer than a packet then comes in pieces
// with gaps far longer than a line's silence. Where the adapter shows its
// timer in sysfs, the host reads it and, where it may, sets it to 1 ms.
#ifndef VANTOR_POLL_USB_LATENCY_H
#define VANTOR_POLL_USB_LATENCY_H

#include <QtCore/QString>

#include <chrono>
#include <optional>

namespace vantor::poll {

// What a line allows for an adapter whose timer cannot be read: a pseudo-
// terminal, an adapter without one in sysfs, a port that may be a bridge.
constexpr std::chrono::milliseconds kUsualAdapterLatency{16};
// What the host sets an adapter's timer to.
constexpr std::chrono::milliseconds kLowAdapterLatency{1};
// A full-speed USB bus carries bulk data in frames of this length.
constexpr std::chrono::milliseconds kUsbFrame{1};

struct LatencyTimer {
    // The adapter's timer as it is now; none where it cannot be read.
    std::optional<std::chrono::milliseconds> timer;
    // What to tell the user once: that it was set, or how to set it; empty
    // when there is nothing to say.
    QString message;
};

// For a device that is a USB serial port (ttyUSB*, ttyACM*, also named
// through a link such as /dev/serial/by-id/...), reads its adapter's latency
// timer in the sysfs tree at `sysfs` and lowers it to kLowAdapterLatency
// where this user may write it. Any other device: nothing.
LatencyTimer TuneAdapterLatency(const QString &device, const QString &sysfs);

} // namespace vantor::poll

#endif
