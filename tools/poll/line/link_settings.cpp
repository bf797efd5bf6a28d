#include "line/link_settings.h"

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

// HOST[:PORT] or [IPV6][:PORT].
bool ReadHostPort(const QString &rest, DeviceAddress *address, QString *portText) {
    QString host = rest;
    portText->clear();
    if (rest.startsWith(QLatin1Char('['))) {
        const int close = rest.indexOf(QLatin1Char(']'));
        if (close < 0)
            return false;
        host = rest.mid(1, close - 1);
        const QString after = rest.mid(close + 1);
        if (!after.isEmpty() && !after.startsWith(QLatin1Char(':')))
            return false;
        *portText = after.mid(1);
        if (after == QLatin1String(":"))
            return false;
    } else {
        const int colon = rest.indexOf(QLatin1Char(':'));
        if (colon >= 0) {
            host = rest.left(colon);
            *portText = rest.mid(colon + 1);
            if (portText->isEmpty())
                return false;
        }
    }
    if (host.isEmpty() || host.contains(QLatin1Char('/')) || host.contains(QLatin1Char('[')) ||
        host.contains(QLatin1Char(']')) ||
        (!rest.startsWith(QLatin1Char('[')) && host.contains(QLatin1Char(':'))))
        return false;
    address->host = host;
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
