// The addresses vantor-poll is told to reach: a --device path or URL
// (ParseDevice, and MakeLink's choice of link), a broker URL for --mqtt
// (ParseMqttUrl) and the metrics address (ParseMetricsAddress). The first
// byte picks the reader, the rest is the text. Besides memory safety it
// checks that what is accepted is whole and means one thing: a host and a
// port in range, and the address written out again reads the same.
#include "config/metrics_settings.h"
#include "config/mqtt_settings.h"
#include "line/link_settings.h"
#include "line/make_link.h"
#include "require.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

using namespace vantor::poll;

// HOST:PORT, an IPv6 address in its brackets.
QString HostPort(const QString &host, int port) {
    const QString shown =
        host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
    return shown + QLatin1Char(':') + QString::number(port);
}

void Device(const QString &text) {
    DeviceAddress address;
    QString error;
    if (!ParseDevice(text, &address, &error)) {
        Require(!error.isEmpty(), "a refused device says why");
        return;
    }
    LinkSettings settings;
    settings.device = text;
    Require(MakeLink(settings) != nullptr, "an accepted device makes a link");
    if (address.kind == LinkKind::Serial) {
        Require(address.path == text && !text.contains(QStringLiteral("://")),
                "a device path is taken as it stands");
        return;
    }
    Require(!address.host.isEmpty(), "a TCP link names a host");
    Require(address.port >= 1 && address.port <= 65535, "a TCP link's port is in range");
    const QString scheme = address.kind == LinkKind::ModbusTcp ? QStringLiteral("modbus-tcp://")
                                                               : QStringLiteral("tcp://");
    DeviceAddress again;
    Require(ParseDevice(scheme + HostPort(address.host, address.port), &again, &error) &&
                again.kind == address.kind && again.host == address.host &&
                again.port == address.port,
            "a TCP link written out again reads the same");
}

void Broker(const QString &text) {
    MqttSettings settings;
    QString error;
    if (!ParseMqttUrl(text, &settings, &error)) {
        Require(!error.isEmpty(), "a refused broker URL says why");
        return;
    }
    const BrokerSettings &broker = settings.broker;
    Require(settings.enabled && !broker.host.isEmpty(), "a broker URL names a host");
    Require(broker.port >= 1 && broker.port <= 65535, "a broker's port is in range");
    Require(broker.tls == text.startsWith(QLatin1String("mqtts:"), Qt::CaseInsensitive),
            "TLS is what the scheme says");
    MqttSettings again;
    const QString scheme = broker.tls ? QStringLiteral("mqtts://") : QStringLiteral("mqtt://");
    Require(ParseMqttUrl(scheme + HostPort(broker.host, broker.port), &again, &error) &&
                again.broker.host == broker.host && again.broker.port == broker.port &&
                again.broker.tls == broker.tls,
            "a broker URL written out again reads the same");
}

void Metrics(const QString &text) {
    MetricsSettings settings;
    QString error;
    if (!ParseMetricsAddress(text, &settings, &error)) {
        Require(!error.isEmpty(), "a refused metrics address says why");
        return;
    }
    Require(settings.enabled && settings.port >= 0 && settings.port <= 65535,
            "a metrics port is in range");
    MetricsSettings again;
    Require(ParseMetricsAddress(HostPort(settings.host, settings.port), &again, &error) &&
                again.host == settings.host && again.port == settings.port,
            "a metrics address written out again reads the same");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data + 1), int(size - 1));
    switch (data[0] % 3) {
    case 0:
        Device(text);
        break;
    case 1:
        Broker(text);
        break;
    default:
        Metrics(text);
    }
    return 0;
}
