// The adapter's latency timer in a sysfs tree made for the test: found for a
// USB serial port wherever the kernel shows it, lowered where it may be,
// and a message that says what was done or what to do.
#include "line/usb_latency.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace vantor::poll {
namespace {

using std::chrono::milliseconds;

class FakeSysfs : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(root_.isValid());
        // Readable by the user without rights that some cases run as.
        QFile::setPermissions(root_.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                QFile::ReadOther | QFile::ExeOther);
    }

    QString Sysfs() const { return root_.filePath(QStringLiteral("sys")); }

    // A device node stand-in; the tty's name is what counts.
    QString Device(const QString &tty) {
        QDir().mkpath(root_.filePath(QStringLiteral("dev")));
        const QString path = root_.filePath(QStringLiteral("dev/") + tty);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        return path;
    }

    // The timer file at `place` below the tree, holding `text`.
    QString Timer(const QString &place, const QByteArray &text) {
        const QString path = Sysfs() + QLatin1Char('/') + place;
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
        return path;
    }

    static QByteArray Contents(const QString &path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray();
    }

    QTemporaryDir root_;
};

struct TimerCase {
    const char *name;
    const char *tty;
    const char *place; // of the timer file below the tree; "" for none
    const char *value;
    int timerAfter; // -1: none could be read
    const char *fileAfter;
    const char *told; // in the message; "" for no message
};

void PrintTo(const TimerCase &c, std::ostream *os) { *os << c.name; }

class AdapterTimer : public FakeSysfs, public ::testing::WithParamInterface<TimerCase> {};

TEST_P(AdapterTimer, IsReadAndLoweredWhereItMayBe) {
    const TimerCase &c = GetParam();
    const QString tty = QString::fromLatin1(c.tty);
    QString file;
    if (*c.place)
        file = Timer(QString::fromLatin1(c.place).arg(tty), c.value);
    const LatencyTimer timer = TuneAdapterLatency(Device(tty), Sysfs());
    EXPECT_EQ(timer.timer.value_or(milliseconds(-1)), milliseconds(c.timerAfter));
    EXPECT_EQ(Contents(file), QByteArray(c.fileAfter));
    const bool told =
        *c.told ? timer.message.contains(QLatin1String(c.told)) : timer.message.isEmpty();
    EXPECT_TRUE(told) << timer.message.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Trees, AdapterTimer,
    ::testing::Values(TimerCase{"usb_serial_port", "ttyUSB0",
                                "bus/usb-serial/devices/%1/latency_timer", "16", 1, "1",
                                "ttyUSB0: set the USB adapter's latency timer from 16 ms to 1 ms"},
                      TimerCase{"through_the_tty_class", "ttyUSB3",
                                "class/tty/%1/device/latency_timer", "16\n", 1, "1",
                                "from 16 ms to 1 ms"},
                      TimerCase{"already_low", "ttyUSB0", "bus/usb-serial/devices/%1/latency_timer",
                                "1", 1, "1", ""},
                      TimerCase{"acm_port_without_a_timer", "ttyACM0", "", "", -1, "", ""},
                      TimerCase{"not_a_usb_port", "ttyS0", "class/tty/%1/device/latency_timer",
                                "16", -1, "16", ""},
                      TimerCase{"unreadable_value", "ttyUSB0",
                                "bus/usb-serial/devices/%1/latency_timer", "fast", -1, "fast", ""}),
    [](const auto &info) { return std::string(info.param.name); });

// A port named through a link, as /dev/serial/by-id names them, is the tty
// the link leads to.
TEST_F(FakeSysfs, APortNamedThroughALinkIsTheTtyItLeadsTo) {
    const QString file =
        Timer(QStringLiteral("bus/usb-serial/devices/ttyUSB1/latency_timer"), "16");
    const QString link = root_.filePath(QStringLiteral("usb-adapter-if00-port0"));
    ASSERT_TRUE(QFile::link(Device(QStringLiteral("ttyUSB1")), link));
    EXPECT_EQ(TuneAdapterLatency(link, Sysfs()).timer, milliseconds(1));
    EXPECT_EQ(Contents(file), QByteArray("1"));
}

// What a user without the right to write the timer is told, found in a
// child that runs as such a user (root may write any file).
std::string ToldWithoutRights(const QString &device, const QString &sysfs, int *timerMs) {
    int out[2];
    if (pipe(out) != 0)
        return "no pipe";
    const pid_t child = fork();
    if (child == 0) {
        close(out[0]);
        constexpr uid_t kNobody = 65534;
        if (geteuid() == 0 && (setgid(kNobody) != 0 || setuid(kNobody) != 0))
            _exit(2);
        const LatencyTimer timer = TuneAdapterLatency(device, sysfs);
        const QByteArray text = QByteArray::number(timer.timer ? int(timer.timer->count()) : -1) +
                                ' ' + timer.message.toUtf8();
        const bool written = write(out[1], text.constData(), size_t(text.size())) == text.size();
        _exit(written ? 0 : 3);
    }
    close(out[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, size_t(n));
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "the child failed";
    *timerMs = std::stoi(text);
    return text.substr(text.find(' ') + 1);
}

TEST_F(FakeSysfs, AUserWhoMayNotSetTheTimerIsToldHow) {
    const QString file =
        Timer(QStringLiteral("bus/usb-serial/devices/ttyUSB0/latency_timer"), "16");
    QFile::setPermissions(file, QFile::ReadOwner | QFile::ReadOther);
    for (const char *dir : {"sys", "sys/bus", "sys/bus/usb-serial", "sys/bus/usb-serial/devices",
                            "sys/bus/usb-serial/devices/ttyUSB0", "dev"}) {
        QDir().mkpath(root_.filePath(QLatin1String(dir)));
        QFile::setPermissions(root_.filePath(QLatin1String(dir)),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                  QFile::ReadOther | QFile::ExeOther);
    }
    const QString device = Device(QStringLiteral("ttyUSB0"));
    QFile::setPermissions(device, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
    int timerMs = 0;
    const std::string told = ToldWithoutRights(device, Sysfs(), &timerMs);
    EXPECT_EQ(timerMs, 16);
    EXPECT_EQ(Contents(file), QByteArray("16"));
    for (const char *part : {"ttyUSB0: the USB adapter holds", "up to 16 ms",
                             "60-vantor-usb-serial-latency.rules", "echo 1 > "})
        EXPECT_NE(told.find(part), std::string::npos) << part << " in: " << told;
    EXPECT_NE(told.find(file.toStdString()), std::string::npos) << told;
}

} // namespace
} // namespace vantor::poll
