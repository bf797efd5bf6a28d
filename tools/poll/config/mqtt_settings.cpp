#include "config/mqtt_settings.h"

#include "config/text_file.h"

#include <QtCore/QFileInfo>
#include <QtCore/QUrl>

namespace vantor::poll {

bool ParseMqttUrl(const QString &text, MqttSettings *settings, QString *error) {
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme();
    if (!url.isValid() || url.host().isEmpty() ||
        (scheme != QLatin1String("mqtt") && scheme != QLatin1String("mqtts")) || url.port() == 0) {
        *error = QStringLiteral("--mqtt: \"%1\" is not mqtt://host[:port] or mqtts://host[:port]")
                     .arg(text);
        return false;
    }
    if (!url.userInfo().isEmpty() || (!url.path().isEmpty() && url.path() != QLatin1String("/")) ||
        url.hasQuery() || url.hasFragment()) {
        // A password in the URL would show in the process list; say where it goes.
        *error =
            QStringLiteral("--mqtt: \"%1\" must be only scheme, host and port (the user "
                           "goes in --mqtt-user, the password in --mqtt-password-file or "
                           "%2)")
                .arg(url.toDisplayString(QUrl::RemoveUserInfo), QLatin1String(kPasswordVariable));
        return false;
    }
    settings->broker.tls = scheme == QLatin1String("mqtts");
    settings->broker.host = url.host();
    settings->broker.port = url.port(settings->broker.tls ? 8883 : 1883);
    settings->enabled = true;
    return true;
}

bool ReadPasswordFile(const QString &path, QByteArray *password, QString *warning, QString *error) {
    // A password is short; the bound keeps a wrong file from filling the memory.
    constexpr qint64 kMaxPasswordFileBytes = 64 * 1024;
    QByteArray text;
    if (!ReadRegularFile(path, QStringLiteral("the MQTT password file"), kMaxPasswordFileBytes,
                         &text, error))
        return false;
    const int end = text.indexOf('\n');
    QByteArray line = end < 0 ? text : text.left(end);
    while (line.endsWith('\r'))
        line.chop(1);
    *password = line;
    if (QFileInfo(path).permissions() & QFileDevice::ReadOther)
        *warning = QStringLiteral("the MQTT password file %1 is readable by other users; let "
                                  "only the gateway's user read it (chmod 600)")
                       .arg(path);
    return true;
}

} // namespace vantor::poll
