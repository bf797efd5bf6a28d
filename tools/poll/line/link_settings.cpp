#include "line/link_settings.h"

#include <QtCore/QRegularExpression>

namespace vantor::poll {
namespace {

struct Scheme {
    const char *prefix;
    LinkKind kind;
    int defaultPort; // 0: the port must be given
};

const Scheme kSchemes[] = {
    {"tcp://", LinkKind::RtuOverTcp, 0},
    {"modbus-tcp://", LinkKind::ModbusTcp, kModbusTcpPort},
};

bool ReadPort(const QString &text, int *port) {
    bool ok = false;
    const int value = text.toInt(&ok);
    if (!ok || value < 1 || value > 65535 || text.startsWith(QLatin1Char('+')))
        return false;
    *port = value;
    return true;
}

// HOST[:PORT] or [IPV6][:PORT]; an IPv6 address needs its brackets, since
// its colons would run into the port's.
bool ReadHostPort(const QString &rest, DeviceAddress *address, QString *portText) {
    static const QRegularExpression form(
        QStringLiteral("^(?:\\[([^\\[\\]/]+)\\]|([^\\[\\]/:]+))(?::([^:]+))?$"));
    const QRegularExpressionMatch match = form.match(rest);
    if (!match.hasMatch())
        return false;
    address->host = match.captured(1).isEmpty() ? match.captured(2) : match.captured(1);
    *portText = match.captured(3);
    return true;
}

} // namespace

bool ParseDevice(const QString &device, DeviceAddress *address, QString *error) {
    *address = DeviceAddress{};
    for (const Scheme &scheme : kSchemes) {
        const QLatin1String prefix(scheme.prefix);
        if (!device.startsWith(prefix))
            continue;
        const QString usage = scheme.defaultPort == 0 ? QStringLiteral("%1HOST:PORT").arg(prefix)
                                                      : QStringLiteral("%1HOST[:PORT]").arg(prefix);
        QString portText;
        address->kind = scheme.kind;
        address->port = scheme.defaultPort;
        if (!ReadHostPort(device.mid(prefix.size()), address, &portText) ||
            (portText.isEmpty() && scheme.defaultPort == 0) ||
            (!portText.isEmpty() && !ReadPort(portText, &address->port))) {
            *error = QStringLiteral("--device %1: expected %2 (a port of 1 to 65535; an IPv6 "
                                    "address in brackets)")
                         .arg(device, usage);
            return false;
        }
        return true;
    }
    if (device.contains(QStringLiteral("://"))) {
        *error = QStringLiteral("--device %1: unknown link (a device path, tcp://HOST:PORT or "
                                "modbus-tcp://HOST[:PORT])")
                     .arg(device);
        return false;
    }
    address->path = device;
    return true;
}

} // namespace vantor::poll
