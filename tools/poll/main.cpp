// vantor-poll: a reference host for the Vantor-Core9 driver. It loads the
// library, hands it a ComInfo record and a callback, registers variables and
// runs the poll loop on a serial device or a TCP link. This file only parses, opens,
// loads and hands over to the run.
#include "config/options.h"
#include "console/output.h"
#include "cyclic_run.h"
#include "engine/poll_session.h"
#include "line/driver_api.h"
#include "line/make_link.h"
#include "mqtt/mqtt_gateway.h"

#include <cstring>

using namespace vantor::poll;

static int ParseOpenLoadRun(int argc, char **argv) {
    QStringList args;
    for (int i = 0; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    Options options;
    QString error;
    if (ParseOptions(args, &options, &error) != ParseStatus::Ok)
        return Fail(kBadInput, error + QStringLiteral(" (see --help)"));
    for (const QString &note : options.notes)
        Print(stderr, QStringLiteral("vantor-poll: note: %1\n").arg(note));
    if (options.help) {
        Print(stdout, HelpText());
        return kDone;
    }
    if (options.version) {
        Print(stdout, QStringLiteral("vantor-poll %1\n").arg(QStringLiteral(VANTOR_VERSION)));
        return kDone;
    }

    if (options.mqtt.enabled && !MqttGateway::CheckTopics(options.mqtt, options.variables, &error))
        return Fail(kBadInput, error);

    // The device first: its errors are the ones a user can act on, and a run
    // that cannot reach the device has no use for the library.
    const std::unique_ptr<Link> link = MakeLink(options.link);
    if (!link->Open(options.link, &error))
        return Fail(kDeviceError, error);
    DriverLibrary library;
    const QString path = options.libraryPath.isEmpty() ? DefaultLibraryPath() : options.libraryPath;
    if (!library.Load(path, &error))
        return Fail(kLibraryError, error);
    PollSession session(library.Api(), *link, options.variables, SessionSettingsOf(options));
    if (!session.Setup(&error))
        return Fail(kBadInput, error);
    return RunPolling(session, *link, options);
}

int main(int argc, char **argv) {
    const int code = KeepStandardDescriptors() ? ParseOpenLoadRun(argc, argv) : kOutputError;
    if (OutputError() != 0)
        return Fail(kOutputError, QStringLiteral("cannot write to standard output: %1")
                                      .arg(QString::fromLocal8Bit(std::strerror(OutputError()))));
    return code;
}
