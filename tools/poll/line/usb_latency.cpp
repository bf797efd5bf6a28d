#include "line/usb_latency.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QStringList>

namespace vantor::poll {
namespace {

// The tty a device path names at last, when it is a USB serial port's.
QString UsbTty(const QString &device) {
    const QString tty = QFileInfo(QFileInfo(device).canonicalFilePath()).fileName();
    const bool usb =
        tty.startsWith(QLatin1String("ttyUSB")) || tty.startsWith(QLatin1String("ttyACM"));
    return usb ? tty : QString();
}

// Where the kernel shows the timer: a usb-serial port's own directory, or
// the device behind the tty.
QString TimerFile(const QString &sysfs, const QString &tty) {
    const QStringList places = {
        QStringLiteral("%1/bus/usb-serial/devices/%2/latency_timer").arg(sysfs, tty),
        QStringLiteral("%1/class/tty/%2/device/latency_timer").arg(sysfs, tty)};
    for (const QString &place : places)
        if (QFileInfo(place).isFile())
            return place;
    return QString();
}

std::optional<std::chrono::milliseconds> ReadTimer(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    bool ok = false;
    const int ms = QString::fromLatin1(file.readAll()).trimmed().toInt(&ok);
    if (!ok || ms < 0)
        return std::nullopt;
    return std::chrono::milliseconds(ms);
}

bool WriteTimer(const QString &path, std::chrono::milliseconds timer) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const QByteArray text = QByteArray::number(static_cast<qlonglong>(timer.count())) + '\n';
    return file.write(text) == text.size() && file.flush();
}

QString Ms(std::chrono::milliseconds span) { return QStringLiteral("%1 ms").arg(span.count()); }

} // namespace

LatencyTimer TuneAdapterLatency(const QString &device, const QString &sysfs) {
    const QString tty = UsbTty(device);
    const QString path = tty.isEmpty() ? QString() : TimerFile(sysfs, tty);
    LatencyTimer latency;
    latency.timer = path.isEmpty() ? std::nullopt : ReadTimer(path);
    if (!latency.timer || *latency.timer <= kLowAdapterLatency)
        return latency;
    const std::chrono::milliseconds was = *latency.timer;
    // The kernel may refuse a value as well as a writer: what counts is
    // what the timer reads afterwards.
    if (WriteTimer(path, kLowAdapterLatency) && ReadTimer(path) == kLowAdapterLatency) {
        latency.timer = kLowAdapterLatency;
        latency.message = QStringLiteral("%1: set the USB adapter's latency timer from %2 to %3, "
                                         "so that it does not hold replies back (%4)")
                              .arg(tty, Ms(was), Ms(kLowAdapterLatency), path);
        return latency;
    }
    latency.message =
        QStringLiteral("%1: the USB adapter holds what it receives back for up to %2 (its "
                       "latency timer), and this user may not set it to %3: replies may come that "
                       "much later, and the line waits that much for the rest of a broken one. "
                       "To set it for good, install the "
                       "udev rule of the vantorcore9-tools package "
                       "(60-vantor-usb-serial-latency.rules) or run as root: echo %4 > %5")
            .arg(tty, Ms(was), Ms(kLowAdapterLatency))
            .arg(kLowAdapterLatency.count())
            .arg(path);
    return latency;
}

} // namespace vantor::poll
