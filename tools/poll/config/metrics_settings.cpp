#include "config/metrics_settings.h"

#include <arpa/inet.h>

namespace vantor::poll {

bool ParseMetricsAddress(const QString &text, MetricsSettings *settings, QString *error) {
    const int colon = int(text.lastIndexOf(QLatin1Char(':')));
    QString host = text.left(colon);
    const bool bracketed = host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']'));
    if (bracketed)
        host = host.mid(1, host.size() - 2);
    const QString portText = text.mid(colon + 1);
    bool portOk = !portText.isEmpty() && portText.size() <= 5;
    for (const QChar c : portText)
        portOk = portOk && c.isDigit() && c.unicode() < 128;
    const int port = portText.toInt();
    const QByteArray address = host.toLatin1();
    unsigned char parsed[16];
    // inet_pton reads up to a NUL: "0.0.0.0<NUL>x" is no address.
    const bool hostOk = !address.contains('\0') &&
                        (bracketed ? inet_pton(AF_INET6, address.constData(), parsed) == 1
                                   : inet_pton(AF_INET, address.constData(), parsed) == 1);
    if (colon < 0 || !hostOk || !portOk || port < 0 || port > 65535) {
        *error = QStringLiteral("--metrics: \"%1\" is not ADDR:PORT with a numeric address "
                                "(e.g. 127.0.0.1:9464, 0.0.0.0:9464 or [::1]:9464)")
                     .arg(text);
        return false;
    }
    settings->enabled = true;
    settings->host = host;
    settings->port = port;
    return true;
}

} // namespace vantor::poll
