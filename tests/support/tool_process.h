// Running the tools as a person or a script would: as processes, with their
// exit codes, stdout and stderr; and a line for them with nobody at its end.
#ifndef VANTOR_TESTS_SUPPORT_TOOL_PROCESS_H
#define VANTOR_TESTS_SUPPORT_TOOL_PROCESS_H

#include <QtCore/QProcess>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace vantor::test {

struct ToolRun {
    int exitCode = -1;
    QString out;
    QString err;
};

inline ToolRun RunTool(const QString &program, const QStringList &args, int timeoutMs = 60000) {
    QProcess process;
    process.start(program, args);
    ToolRun run;
    if (!process.waitForStarted(timeoutMs) || !process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        ADD_FAILURE() << program.toStdString() << " did not finish";
        return run;
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    run.err = QString::fromLocal8Bit(process.readAllStandardError());
    return run;
}

// A serial device with nobody at the other end.
class SilentPty {
  public:
    SilentPty() {
        termios raw{};
        cfmakeraw(&raw);
        char name[128] = {};
        if (openpty(&master_, &slave_, name, &raw, nullptr) == 0)
            path_ = QString::fromLocal8Bit(name);
    }
    ~SilentPty() {
        close(master_);
        close(slave_);
    }
    QString Path() const { return path_; }

  private:
    int master_ = -1;
    int slave_ = -1;
    QString path_;
};

} // namespace vantor::test

#endif
