#include "config/options.h"

#include <gtest/gtest.h>

namespace vantor::poll {
namespace {

QStringList Args(const QString &line) {
    return QStringList{QStringLiteral("vantor-poll")} +
           line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

TEST(Options, EverySettingIsTaken) {
    Options o;
    QString error;
    ASSERT_EQ(
        ParseOptions(Args(QStringLiteral(
                         "--device /dev/ttyUSB0 --baud 9600 --parity none --data-bits 7 "
                         "--stop-bits 2 --timeout 500 --silence 4.5 --late-guard 0 --retries 5 "
                         "--variant sum "
                         "--multi-station --station 3 --max-units 16 "
                         "--var name=a,area=3,address=0,station=7 --var name=b,area=1,address=0.0 "
                         "--read a --write b=1 --duration 2.5 --interval 100 --json --trace "
                         "--library /tmp/lib.so --no-split --offline-after 5 --probe-first 200 "
                         "--probe-max 9000 --commands --char-margin 40")),
                     &o, &error),
        ParseStatus::Ok)
        << error.toStdString();
    EXPECT_EQ(o.link.device, QStringLiteral("/dev/ttyUSB0"));
    EXPECT_EQ(o.link.baud, 9600);
    EXPECT_EQ(o.link.parity, Parity::None);
    EXPECT_EQ(o.link.dataBits, 7);
    EXPECT_EQ(o.link.stopBits, 2);
    EXPECT_EQ(o.link.replyTimeout.count(), 500000);
    EXPECT_EQ(o.link.silence.count(), 4500);
    EXPECT_EQ(o.link.lateGuard.count(), 0);
    EXPECT_EQ(o.link.characterMargin, 40);
    EXPECT_EQ(o.retryLimit, 5);
    EXPECT_TRUE(o.sumVariant);
    EXPECT_TRUE(o.multiStation);
    EXPECT_EQ(o.station, 3);
    EXPECT_EQ(o.maxUnits, 16);
    ASSERT_EQ(o.variables.size(), 2);
    EXPECT_EQ(o.variables[0].station, 7);
    EXPECT_EQ(o.variables[1].station, 3); // names none: the default station
    EXPECT_EQ(o.reads, QStringList{QStringLiteral("a")});
    ASSERT_EQ(o.writes.size(), 1);
    EXPECT_EQ(o.writes[0].text, QStringLiteral("1"));
    EXPECT_EQ(o.durationSeconds, 2.5);
    EXPECT_EQ(o.intervalMs, 100);
    EXPECT_TRUE(o.json);
    EXPECT_TRUE(o.trace);
    EXPECT_EQ(o.libraryPath, QStringLiteral("/tmp/lib.so"));
    EXPECT_FALSE(o.split);
    EXPECT_EQ(o.offlineAfter, 5);
    EXPECT_EQ(o.probeFirstMs, 200);
    EXPECT_EQ(o.probeMaxMs, 9000);
    EXPECT_TRUE(o.commands);
}

TEST(Options, DefaultsSuitAModbusRtuLine) {
    Options o;
    QString error;
    ASSERT_EQ(ParseOptions(
                  Args(QStringLiteral("--device /dev/ttyS0 --var name=a,area=3,address=0 --once")),
                  &o, &error),
              ParseStatus::Ok)
        << error.toStdString();
    EXPECT_EQ(o.link.baud, 19200);
    EXPECT_EQ(o.link.parity, Parity::Even);
    EXPECT_LT(o.link.silence.count(), 0);   // derived from the character time
    EXPECT_LT(o.link.lateGuard.count(), 0); // one more reply time-out
    EXPECT_EQ(o.link.characterMargin, 4);
    EXPECT_FALSE(o.sumVariant);
    EXPECT_FALSE(o.multiStation);
    EXPECT_EQ(o.cycles, 1);
    EXPECT_TRUE(o.split);
    EXPECT_EQ(o.offlineAfter, 3);
    EXPECT_EQ(o.probeFirstMs, 1000);
    EXPECT_EQ(o.probeMaxMs, 60000);
    EXPECT_FALSE(o.commands);
}

// --timeout auto starts every station at the default time-out and learns
// each one's up to --timeout-max; the first one is never longer than that.
struct TimeoutLine {
    const char *args;
    bool learn;
    int firstMs; // the line's time-out, a learnt one's first
    int maxMs;
    bool noted; // the first one was cut to the max, and standard error says so
};

class TimeoutOptions : public ::testing::TestWithParam<TimeoutLine> {};

TEST_P(TimeoutOptions, AreTakenWithTheirBound) {
    const TimeoutLine &c = GetParam();
    Options o;
    QString error;
    ASSERT_EQ(
        ParseOptions(Args(QStringLiteral("--device /dev/ttyS0 --var name=a,area=3,address=0 ") +
                          QLatin1String(c.args)),
                     &o, &error),
        ParseStatus::Ok)
        << error.toStdString();
    EXPECT_EQ(o.learnTimeouts, c.learn);
    EXPECT_EQ(o.link.replyTimeout, std::chrono::milliseconds(c.firstMs));
    EXPECT_EQ(o.timeoutMaxMs, c.maxMs);
    EXPECT_EQ(o.notes.join(QLatin1Char('\n')).contains(QLatin1String("--timeout-max")), c.noted)
        << o.notes.join(QLatin1Char('\n')).toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TimeoutOptions,
    ::testing::Values(TimeoutLine{"", false, 200, 1000, false},
                      TimeoutLine{"--timeout 350", false, 350, 1000, false},
                      TimeoutLine{"--timeout auto", true, 200, 1000, false},
                      TimeoutLine{"--timeout auto --timeout-max 5000", true, 200, 5000, false},
                      TimeoutLine{"--timeout auto --timeout-max 200", true, 200, 200, false},
                      TimeoutLine{"--timeout auto --timeout-max 50", true, 50, 50, true}));

TEST(Options, HelpNeedsNothingElse) {
    Options o;
    QString error;
    ASSERT_EQ(ParseOptions(Args(QStringLiteral("--help")), &o, &error), ParseStatus::Ok);
    EXPECT_TRUE(o.help);
    EXPECT_TRUE(HelpText().contains(QLatin1String("--device")));
}

struct BadLine {
    const char *args;
    const char *message;
};

class BadCommandLine : public ::testing::TestWithParam<BadLine> {};

TEST_P(BadCommandLine, IsRefusedNamingTheOption) {
    Options o;
    QString error;
    const QString base = QStringLiteral("--device /dev/ttyS0 --var name=a,area=3,address=0 ");
    EXPECT_EQ(ParseOptions(Args(base + QString::fromLatin1(GetParam().args)), &o, &error),
              ParseStatus::Error);
    EXPECT_TRUE(error.contains(QLatin1String(GetParam().message))) << error.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadCommandLine,
    ::testing::Values(
        BadLine{"--bogus", "Unknown option 'bogus'"},
        BadLine{"--baud", "Missing value after '--baud'"},
        BadLine{"--baud fast", "--baud: \"fast\" is not a number"},
        BadLine{"--parity mark", "--parity: \"mark\" is not one of none|odd|even"},
        BadLine{"--data-bits 9", "--data-bits: 9 is out of range (5 to 8)"},
        BadLine{"--stop-bits 3", "--stop-bits: 3 is out of range"},
        BadLine{"--timeout 0", "--timeout: 0 is out of range"},
        BadLine{"--timeout soon", "--timeout: \"soon\" is not a number"},
        BadLine{"--timeout auto --timeout-max 0", "--timeout-max: 0 is out of range"},
        BadLine{"--timeout auto --timeout-max 60001", "--timeout-max: 60001 is out of range"},
        BadLine{"--timeout auto --timeout-max later", "--timeout-max: \"later\" is not a number"},
        BadLine{"--timeout-max 500", "--timeout-max bounds a learnt time-out"},
        BadLine{"--timeout 300 --timeout-max 500", "it goes with --timeout auto"},
        BadLine{"--char-margin -1", "--char-margin: -1 is out of range"},
        BadLine{"--silence soon", "--silence: \"soon\" is not a number"},
        BadLine{"--silence nan", "--silence: nan is out of range"},
        BadLine{"--duration nan", "--duration: nan is out of range"},
        BadLine{"--variant ascii", "--variant: \"ascii\" is not one of crc|sum"},
        BadLine{"--station 0", "--station: 0 is out of range"},
        BadLine{"--max-units 124", "--max-units: 124 is out of range"},
        BadLine{"--cycles 0", "--cycles: 0 is out of range"},
        BadLine{"--once --cycles 3", "--once polls one cycle"},
        BadLine{"--once --commands", "it does not go with --commands"},
        BadLine{"--offline-after 0", "--offline-after: 0 is out of range"},
        BadLine{"--probe-first 5000 --probe-max 1000",
                "--probe-max: 1000 ms is less than --probe-first (5000 ms)"},
        BadLine{"--var name=p,area=3,address=2,period_ms=0", "period_ms"},
        BadLine{"stray", "unexpected argument \"stray\""},
        BadLine{"--read b", "--read: no variable named \"b\""},
        BadLine{"--write a", "--write: \"a\" is not name=value"},
        BadLine{"--write b=1", "--write: no variable named \"b\""},
        BadLine{"--write a=70000", "\"70000\" is not a uint16 value"},
        BadLine{"--var name=i,area=0,address=0.0 --write i=1", "is in area 0, which is read-only"},
        BadLine{"--var name=r,input_register=5 --write r=1",
                "\"r\" is an input register, which is read-only"},
        BadLine{"--var name=d,discrete_input=5 --write d=1",
                "is a discrete input, which is read-only"},
        BadLine{"--variant sum --var name=h,holding_register=5",
                "variable \"h\" names a Modbus table (\"holding_register\"), which --variant sum "
                "cannot reach: sum frames carry no Modbus function"},
        BadLine{"--var name=a,area=3,address=2", "variable \"a\" is defined twice"},
        BadLine{"--var name=s,area=3,address=2,station=2",
                "names station 2, but single-station mode polls station 1 only"},
        BadLine{"--vars /nonexistent.json", "cannot read variables file /nonexistent.json"},
        BadLine{"--vars a.json --vars b.json", "--vars given 2 times"},
        BadLine{"--var name=b,area=3,address=2,\x1b[2J=1", "unknown key \"\\x1b[2J\""}));

struct DeviceForm {
    const char *device;
    LinkKind kind;
    const char *host; // nullptr: the device is refused
    int port;
};

class DeviceForms : public ::testing::TestWithParam<DeviceForm> {};

TEST_P(DeviceForms, AreReadOrRefusedNamingTheForm) {
    const DeviceForm &c = GetParam();
    DeviceAddress address;
    QString error;
    const bool read = ParseDevice(QString::fromLatin1(c.device), &address, &error);
    ASSERT_EQ(read, c.host != nullptr) << error.toStdString();
    if (!read) {
        EXPECT_TRUE(error.contains(QLatin1String(c.device))) << error.toStdString();
        return;
    }
    EXPECT_EQ(address.kind, c.kind);
    if (c.kind == LinkKind::Serial) {
        EXPECT_EQ(address.path, QLatin1String(c.device));
        return;
    }
    EXPECT_EQ(address.host, QLatin1String(c.host));
    EXPECT_EQ(address.port, c.port);
}

INSTANTIATE_TEST_SUITE_P(
    PathsAndUrls, DeviceForms,
    ::testing::Values(
        DeviceForm{"/dev/serial/by-id/usb-x", LinkKind::Serial, "", 0},
        DeviceForm{"tcp://10.0.0.5:4001", LinkKind::RtuOverTcp, "10.0.0.5", 4001},
        DeviceForm{"tcp://[fe80::1]:4001", LinkKind::RtuOverTcp, "fe80::1", 4001},
        DeviceForm{"tcp://gw.plant:20108", LinkKind::RtuOverTcp, "gw.plant", 20108},
        DeviceForm{"modbus-tcp://10.0.0.5", LinkKind::ModbusTcp, "10.0.0.5", 502},
        DeviceForm{"modbus-tcp://[::1]", LinkKind::ModbusTcp, "::1", 502},
        DeviceForm{"modbus-tcp://[::1]:1502", LinkKind::ModbusTcp, "::1", 1502},
        DeviceForm{"tcp://10.0.0.5", LinkKind::RtuOverTcp, nullptr, 0}, // no default port
        DeviceForm{"tcp://10.0.0.5:", LinkKind::RtuOverTcp, nullptr, 0},
        DeviceForm{"tcp://10.0.0.5:0", LinkKind::RtuOverTcp, nullptr, 0},
        DeviceForm{"tcp://10.0.0.5:65536", LinkKind::RtuOverTcp, nullptr, 0},
        DeviceForm{"tcp://fe80::1:4001", LinkKind::RtuOverTcp, nullptr, 0}, // IPv6 needs brackets
        DeviceForm{"tcp://[::1", LinkKind::RtuOverTcp, nullptr, 0},
        DeviceForm{"tcp://:4001", LinkKind::RtuOverTcp, nullptr, 0},
        DeviceForm{"modbus-tcp://h:x", LinkKind::ModbusTcp, nullptr, 0},
        DeviceForm{"udp://10.0.0.5:502", LinkKind::Serial, nullptr, 0}));

TEST(Options, TcpLinksTakeTheirLatencyAndModbusTcpRefusesTheSumVariant) {
    const QString vars = QStringLiteral(" --var name=a,area=3,address=0");
    Options o;
    QString error;
    ASSERT_EQ(
        ParseOptions(Args(QStringLiteral("--device tcp://127.0.0.1:9 --link-latency 120") + vars),
                     &o, &error),
        ParseStatus::Ok)
        << error.toStdString();
    EXPECT_EQ(o.link.linkLatency.count(), 120000);
    Options d;
    ASSERT_EQ(
        ParseOptions(Args(QStringLiteral("--device modbus-tcp://127.0.0.1") + vars), &d, &error),
        ParseStatus::Ok);
    EXPECT_EQ(d.link.linkLatency.count(), 50000);
    // RTU over TCP passes any frame through; Modbus TCP has a function code.
    Options sum;
    EXPECT_EQ(ParseOptions(Args(QStringLiteral("--device tcp://127.0.0.1:9 --variant sum") + vars),
                           &sum, &error),
              ParseStatus::Ok);
    EXPECT_EQ(
        ParseOptions(Args(QStringLiteral("--device modbus-tcp://127.0.0.1 --variant sum") + vars),
                     &sum, &error),
        ParseStatus::Error);
    EXPECT_TRUE(error.contains(QLatin1String("--variant sum cannot go over modbus-tcp://")))
        << error.toStdString();
}

// A sum frame holds at most 116 words of a write: larger blocks are capped,
// and a value the user gave is named in a note.
TEST(Options, SumVariantCapsMaxUnits) {
    const struct {
        const char *args;
        int maxUnits;
        bool noted;
    } cases[] = {
        {"--variant sum", 116, false},
        {"--variant sum --max-units 123", 116, true},
        {"--variant sum --max-units 116", 116, false},
        {"--variant sum --max-units 50", 50, false},
        {"--max-units 123", 123, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        Options o;
        QString error;
        ASSERT_EQ(ParseOptions(Args(QStringLiteral("--device /dev/ttyS0 --var "
                                                   "name=a,area=3,address=0 ") +
                                    QLatin1String(c.args)),
                               &o, &error),
                  ParseStatus::Ok)
            << error.toStdString();
        EXPECT_EQ(o.maxUnits, c.maxUnits);
        EXPECT_EQ(o.notes.size(), c.noted ? 1 : 0);
    }
}

TEST(Options, DeviceAndVariablesAreRequired) {
    Options o;
    QString error;
    EXPECT_EQ(ParseOptions(Args(QStringLiteral("--var name=a,area=3,address=0")), &o, &error),
              ParseStatus::Error);
    EXPECT_TRUE(error.contains(QLatin1String("no device given"))) << error.toStdString();
    EXPECT_EQ(ParseOptions(Args(QStringLiteral("--device /dev/ttyS0")), &o, &error),
              ParseStatus::Error);
    EXPECT_TRUE(error.contains(QLatin1String("no variables to poll"))) << error.toStdString();
}

} // namespace
} // namespace vantor::poll
