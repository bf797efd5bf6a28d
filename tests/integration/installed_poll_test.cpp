// vantor-poll as installed: it must load the library installed with it and
// carry no path of the build it came from. A path compiled in would be looked
// for on every machine the program reaches, where whoever can create it gets
// code run in every run, root's included.
#include "support/tool_process.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>

namespace vantor::test {
namespace {

// The file of the first mapping of the driver library in process `pid`, or
// nothing while it has none.
QString MappedDriverLibrary(qint64 pid) {
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    if (!maps.open(QIODevice::ReadOnly))
        return QString();
    for (const QByteArray &line : maps.readAll().split('\n')) {
        const int path = line.indexOf('/');
        if (path >= 0 && line.contains("/libvantorcore9.so"))
            return QString::fromLocal8Bit(line.mid(path));
    }
    return QString();
}

TEST(InstalledPoll, LoadsTheLibraryInstalledWithItAndHoldsNoBuildPath) {
    QTemporaryDir prefix;
    // Stripped, as the package installs it: debug information names the
    // build, but nothing at run time reads it.
    const ToolRun install =
        RunTool(QStringLiteral(VANTOR_CMAKE),
                {QStringLiteral("--install"), QStringLiteral(VANTOR_BUILD_TREE),
                 QStringLiteral("--prefix"), prefix.path(), QStringLiteral("--strip")});
    ASSERT_EQ(install.exitCode, 0) << install.err.toStdString();
    const QString program = prefix.filePath(QStringLiteral("bin/vantor-poll"));
    QFile binary(program);
    ASSERT_TRUE(binary.open(QIODevice::ReadOnly));
    const QByteArray bytes = binary.readAll();
    // Qt keeps literal texts as UTF-16, so the path is looked for in both forms.
    const QString buildTree = QStringLiteral(VANTOR_BUILD_TREE);
    EXPECT_FALSE(bytes.contains(buildTree.toLocal8Bit()));
    EXPECT_FALSE(bytes.contains(
        QByteArray(reinterpret_cast<const char *>(buildTree.utf16()), 2 * buildTree.size())));

    // Nobody answers, so the run goes on until it is stopped.
    SilentPty pty;
    QProcess poll;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("LD_LIBRARY_PATH"));
    poll.setProcessEnvironment(environment);
    poll.start(program, {QStringLiteral("--device"), pty.Path(), QStringLiteral("--var"),
                         QStringLiteral("name=a,area=3,address=0"), QStringLiteral("--timeout"),
                         QStringLiteral("20")});
    ASSERT_TRUE(poll.waitForStarted());
    QString mapped;
    const QDeadlineTimer giveUp(60000);
    while (mapped.isEmpty() && poll.state() == QProcess::Running && !giveUp.hasExpired()) {
        mapped = MappedDriverLibrary(poll.processId());
        poll.waitForFinished(10);
    }
    poll.terminate();
    poll.waitForFinished();
    const QString installed =
        QFileInfo(prefix.filePath(QStringLiteral(VANTOR_INSTALL_LIBDIR "/libvantorcore9.so.1")))
            .canonicalFilePath();
    EXPECT_EQ(mapped.toStdString(), installed.toStdString())
        << poll.readAllStandardError().toStdString();

    // The example templates are installed, and found by name from a file
    // anywhere: the variables are good, so the run gets as far as the device.
    QTemporaryDir elsewhere;
    const QString vars = elsewhere.filePath(QStringLiteral("plant.json"));
    QFile file(vars);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"({"variables": [{"device": "meter", "template": "energy-meter.json"},
                                 {"device": "drive", "template": "drive.json"},
                                 {"device": "plc", "template": "vantor-sim.json"}]})");
    file.close();
    const ToolRun run =
        RunTool(program, {QStringLiteral("--device"), QStringLiteral("/dev/ttyNOSUCH7"),
                          QStringLiteral("--vars"), vars});
    EXPECT_EQ(run.exitCode, 3) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QLatin1String("/dev/ttyNOSUCH7 does not exist")))
        << run.err.toStdString();
}

} // namespace
} // namespace vantor::test
