// The simulator as a user starts and stops it.

#include "support/sim_process.h"

#include <gtest/gtest.h>
#include <modbus.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <thread>

namespace vantor::test {
namespace {

struct BadOptions {
    const char *name;
    std::vector<std::string> args;
    const char *message;
};

void PrintTo(const BadOptions &c, std::ostream *os) { *os << c.name; }

class RefusedCommandLine : public testing::TestWithParam<BadOptions> {};

TEST_P(RefusedCommandLine, NamesTheProblemAndExitsWith2) {
    const Finished finished = RunSimulator(GetParam().args);
    EXPECT_EQ(finished.exitCode, 2);
    EXPECT_NE(finished.err.find(GetParam().message), std::string::npos) << finished.err;
    EXPECT_EQ(finished.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Options, RefusedCommandLine,
    testing::Values(
        BadOptions{"no_line",
                   {"--stations", "1"},
                   "give --pty LINK, --device PATH, --tcp PORT or --modbus-tcp PORT"},
        BadOptions{"both_lines", {"--pty", "a", "--device", "b"}, "exclude each other"},
        BadOptions{"unknown", {"--pty", "a", "--frobnicate"}, "unknown option '--frobnicate'"},
        BadOptions{"missing_value", {"--pty", "a", "--drop"}, "--drop needs a value"},
        BadOptions{"option_for_a_value", {"--pty", "--stations", "1"}, "--pty needs a value"},
        BadOptions{"share_above_1", {"--pty", "a", "--drop", "1.5"}, "--drop: 1.5 is not a share"},
        BadOptions{"share_not_a_number",
                   {"--pty", "a", "--corrupt=lots"},
                   "--corrupt: 'lots' is not a number"},
        BadOptions{"shares_above_1",
                   {"--pty", "a", "--drop", "0.6", "--delay", "0.6"},
                   "add up to more than 1"},
        BadOptions{
            "station_0", {"--pty", "a", "--stations", "0"}, "--stations: 0 is out of range 1..247"},
        BadOptions{"station_248", {"--pty", "a", "--stations", "1,248"}, "248 is out of range"},
        BadOptions{"station_list_gap",
                   {"--pty", "a", "--stations", "1,,2"},
                   "--stations: '' is not a whole number"},
        BadOptions{"baud", {"--pty", "a", "--baud", "9601"}, "9601 is not a standard baud rate"},
        BadOptions{"parity", {"--pty", "a", "--parity", "X"}, "--parity: 'X' is not N, E or O"},
        BadOptions{"exception_code",
                   {"--pty", "a", "--exception-code", "0"},
                   "--exception-code: 0 is out of range 1..255"},
        BadOptions{"busy_neither_queue_nor_drop",
                   {"--pty", "a", "--busy", "sometimes"},
                   "--busy: 'sometimes' is not queue or drop"},
        BadOptions{"delay_range_backwards",
                   {"--pty", "a", "--delay-ms", "2000-300"},
                   "--delay-ms: '2000-300' ends before it begins"},
        BadOptions{"delay_range_of_three",
                   {"--pty", "a", "--delay-ms", "1-2-3"},
                   "--delay-ms: '1-2-3' is not N or MIN-MAX"},
        BadOptions{"delay_range_open",
                   {"--pty", "a", "--delay-ms", "300-"},
                   "--delay-ms: '' is not a whole number"},
        BadOptions{"delay_range_beyond_a_minute",
                   {"--pty", "a", "--delay-ms", "300-60001"},
                   "--delay-ms: 60001 is out of range 0..60000"},
        BadOptions{"corrupt_over_modbus_tcp",
                   {"--modbus-tcp", "0", "--corrupt", "0.1"},
                   "--corrupt and --truncate do not go with --modbus-tcp"},
        BadOptions{"truncate_over_modbus_tcp",
                   {"--modbus-tcp", "0", "--truncate", "0.1"},
                   "--corrupt and --truncate do not go with --modbus-tcp"},
        BadOptions{"flag_with_value", {"--pty", "a", "--static=1"}, "--static takes no value"},
        BadOptions{"quiet_and_verbose",
                   {"--pty", "a", "--quiet", "--verbose"},
                   "--quiet and --verbose exclude each other"},
        BadOptions{"tables",
                   {"--pty", "a", "--tables", "apart"},
                   "--tables: 'apart' is not combined or separate"},
        BadOptions{"hole_without_area",
                   {"--pty", "a", "--hole", "1:100"},
                   "--hole: '1:100' is not STATION:AREA:FIRST[-LAST]"},
        BadOptions{"hole_in_area_4", {"--pty", "a", "--hole", "1:4:0"}, "4 is out of range 0..3"},
        BadOptions{"hole_backwards", {"--pty", "a", "--hole", "1:3:9-2"}, "ends before it begins"},
        BadOptions{"hole_beyond_the_table",
                   {"--pty", "a", "--hole", "1:3:65536"},
                   "65536 is out of range 0..65535"},
        BadOptions{"hole_of_a_station_not_served",
                   {"--pty", "a", "--stations", "1,2", "--hole", "3:3:0"},
                   "--hole: station 3 is not served"},
        BadOptions{"down_without_window_end",
                   {"--pty", "a", "--down", "1:5"},
                   "--down: '1:5' is not STATION[:FROM-TO]"},
        BadOptions{"down_backwards", {"--pty", "a", "--down", "1:5-2"}, "ends before it begins"},
        BadOptions{"down_negative", {"--pty", "a", "--down", "1:-1-2"}, "is not STATION[:FROM-TO]"},
        BadOptions{"down_seconds_not_a_number",
                   {"--pty", "a", "--down", "1:soon-later"},
                   "'soon' is not a number of seconds"},
        BadOptions{"down_of_a_station_not_served",
                   {"--pty", "a", "--down", "7"},
                   "--down: station 7 is not served"},
        BadOptions{"usb_latency_without_wire_timing",
                   {"--pty", "a", "--usb-latency", "16"},
                   "--usb-latency needs --wire-timing"},
        BadOptions{"usb_packet_without_latency",
                   {"--pty", "a", "--wire-timing", "--usb-packet", "62"},
                   "--usb-packet needs --usb-latency"},
        BadOptions{"usb_latency_beyond_an_adapter_timer",
                   {"--pty", "a", "--wire-timing", "--usb-latency", "256"},
                   "--usb-latency: 256 is out of range 1..255"},
        BadOptions{"pty_mode_not_octal",
                   {"--pty", "a", "--pty-mode", "680"},
                   "--pty-mode: '680' is not an octal mode"},
        BadOptions{"pty_mode_too_wide",
                   {"--pty", "a", "--pty-mode", "1777"},
                   "--pty-mode: '1777' is not an octal mode from 0 to 777"},
        BadOptions{"pty_group_without_a_pty",
                   {"--tcp", "0", "--pty-group", "dialout"},
                   "--pty-group and --pty-mode go with --pty"},
        BadOptions{
            "pty_group_empty", {"--pty", "a", "--pty-group="}, "--pty-group needs a group"}));

struct BadLine {
    const char *name;
    std::vector<std::string> args;
    const char *message;
};

void PrintTo(const BadLine &c, std::ostream *os) { *os << c.name; }

class UnusableLine : public testing::TestWithParam<BadLine> {};

TEST_P(UnusableLine, NamesTheDeviceAndExitsWith1) {
    const Finished finished = RunSimulator(GetParam().args);
    EXPECT_EQ(finished.exitCode, 1);
    EXPECT_NE(finished.err.find(GetParam().message), std::string::npos) << finished.err;
}

const std::string kNotALink = testing::TempDir() + "vantor-sim-not-a-link";

INSTANTIATE_TEST_SUITE_P(
    Lines, UnusableLine,
    testing::Values(
        BadLine{
            "missing_device", {"--device", "/nonexistent/ttyX"}, "/nonexistent/ttyX: cannot open"},
        BadLine{"not_a_serial_device", {"--device", "/dev/null"}, "/dev/null: not a serial device"},
        BadLine{"link_over_a_file", {"--pty", kNotALink}, "exists and is not a symlink"},
        BadLine{"link_in_missing_directory",
                {"--pty", "/nonexistent/dir/link"},
                "cannot create the symlink"},
        BadLine{"pty_group_unknown",
                {"--pty", kNotALink + "-pty", "--pty-group", "no-such-group-here"},
                "--pty-group: no group 'no-such-group-here'"}));

// The pty's device goes to the group and mode asked for, so that a host in
// that group (dialout, as the service runs) can open it; by number or name.
struct Sharing {
    const char *name;
    std::string group; // "": the test's own group, by number
    const char *mode;
    mode_t bits;
};

void PrintTo(const Sharing &c, std::ostream *os) { *os << c.name; }

class PtySharing : public testing::TestWithParam<Sharing> {};

TEST_P(PtySharing, GivesTheDeviceToTheGroupWithTheMode) {
    const Sharing &c = GetParam();
    std::string group = c.group.empty() ? std::to_string(getgid()) : c.group;
    gid_t gid = getgid();
    if (!c.group.empty()) {
        const struct group *found = getgrnam(c.group.c_str());
        if (!found)
            GTEST_SKIP() << "no group " << c.group << " here";
        if (geteuid() != 0)
            GTEST_SKIP() << "giving a device to another group takes root";
        gid = found->gr_gid;
    }
    SimProcess sim({"--static", "--pty-group", group, "--pty-mode", c.mode});
    struct stat st {};
    ASSERT_EQ(stat(sim.Link().c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, gid);
    EXPECT_EQ(st.st_mode & 0777, c.bits);
}

INSTANTIATE_TEST_SUITE_P(Groups, PtySharing,
                         testing::Values(Sharing{"own_group_by_number", "", "660", 0660},
                                         Sharing{"dialout_by_name", "dialout", "0660", 0660},
                                         Sharing{"read_only_for_the_group", "", "640", 0640}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(CommandLine, HelpDescribesTheMemoryAndTheLiveValues) {
    const Finished finished = RunSimulator({"--help"});
    EXPECT_EQ(finished.exitCode, 0);
    for (const char *text :
         {"Usage: vantor-sim", "30017", "40017", "10065", "--exception-code", "counter", "sine",
          "--hole", "--down", "SIGUSR1", "--wire-timing", "word 20000", "word 20800"})
        EXPECT_NE(finished.out.find(text), std::string::npos) << text;
}

TEST(CommandLine, AFileInThePlaceOfTheLinkIsLeftAlone) {
    std::ofstream(kNotALink) << "keep me";
    RunSimulator({"--pty", kNotALink});
    std::ifstream file(kNotALink);
    std::string content;
    std::getline(file, content);
    EXPECT_EQ(content, "keep me");
}

// An existing serial device: here the slave of a pty pair that the test
// holds the master of.
class ExistingDevice : public testing::Test {
  protected:
    void SetUp() override {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        device = ptsname(master);
    }
    void TearDown() override {
        if (master >= 0)
            close(master);
    }

    Bytes Exchange(const Bytes &request, size_t expected) {
        EXPECT_EQ(write(master, request.data(), request.size()), ssize_t(request.size()));
        Bytes got;
        uint8_t chunk[64];
        pollfd pfd{master, POLLIN, 0};
        while (got.size() < expected && poll(&pfd, 1, int(kPatience.count())) > 0) {
            const ssize_t n = read(master, chunk, sizeof chunk);
            if (n <= 0)
                break;
            got.insert(got.end(), chunk, chunk + n);
        }
        return got;
    }

    int master = -1;
    std::string device;
};

TEST_F(ExistingDevice, ServesOnIt) {
    SimProcess sim({"--static", "--baud", "19200", "--parity", "E"}, device);
    EXPECT_EQ(ToHex(Exchange(FromHex("01 06 9C 51 00 07 B7 89"), 8)), "01 06 9C 51 00 07 B7 89");
    EXPECT_EQ(ToHex(Exchange(FromHex("01 04 75 41 00 01 7B D2"), 7)),
              ToHex(WithCrc(FromHex("01 04 02 00 07"))));
}

// Without options it keeps vantor-poll's line: 19200 baud (a pseudo-terminal
// keeps the speed, but forces 8 data bits without parity, so the even parity
// is not seen here).
TEST_F(ExistingDevice, TakesTheHostsRateWithoutOptions) {
    SimProcess sim({"--static"}, device);
    termios tio{};
    ASSERT_EQ(tcgetattr(master, &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), speed_t(B19200));
}

TEST_F(ExistingDevice, ADeviceThatGoesAwayEndsTheRunWithExitCode1) {
    SimProcess sim({"--static"}, device);
    close(master);
    master = -1;
    const Finished finished = sim.Stop(0); // signal 0: only wait for the exit
    EXPECT_EQ(finished.exitCode, 1);
    EXPECT_NE(finished.err.find(device), std::string::npos) << finished.err;
}

class Stopping : public testing::TestWithParam<int> {};

TEST_P(Stopping, SignalStopsCleanlyRemovesTheLinkAndSummarises) {
    SimProcess sim({"--static"});
    const std::string link = sim.Link();
    struct stat st {};
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    ASSERT_TRUE(S_ISLNK(st.st_mode));

    const Finished finished = sim.Stop(GetParam());
    EXPECT_EQ(finished.exitCode, 0);
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "the link is gone";
    EXPECT_NE(finished.err.find("vantor-sim: frames 0"), std::string::npos) << finished.err;
}

INSTANTIATE_TEST_SUITE_P(Signals, Stopping, testing::Values(SIGINT, SIGTERM));

TEST(CommandLine, QuietStopsWithoutSummary) {
    SimProcess sim({"--static", "--quiet"});
    const Finished finished = sim.Stop(SIGTERM);
    EXPECT_EQ(finished.exitCode, 0);
    EXPECT_EQ(finished.err, "");
}

// Without --static the live words change by themselves, and the other words
// still keep what a host writes.
TEST(LiveValues, CounterRunsAndOtherWordsKeepWrites) {
    SimProcess sim({"--stations", "1"});
    modbus_t *master = modbus_new_rtu(sim.Link().c_str(), 19200, 'E', 8, 1);
    ASSERT_EQ(modbus_connect(master), 0);
    modbus_set_slave(master, 1);
    modbus_set_response_timeout(master, 1, 0);

    ASSERT_EQ(modbus_write_register(master, 40027, 0x5A5A), 1);
    uint16_t first[4], later[4], kept = 0;
    ASSERT_EQ(modbus_read_input_registers(master, 30017, 4, first), 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // three counter steps
    ASSERT_EQ(modbus_read_input_registers(master, 30017, 4, later), 4);
    ASSERT_EQ(modbus_read_input_registers(master, 30027, 1, &kept), 1);
    modbus_close(master);
    modbus_free(master);

    EXPECT_GE(uint16_t(later[0] - first[0]), 3) << "counter " << first[0] << " -> " << later[0];
    for (const uint16_t *words : {first, later}) {
        const int sine = int16_t(words[1]);
        EXPECT_GE(sine, -1000);
        EXPECT_LE(sine, 1000);
    }
    EXPECT_EQ(kept, 0x5A5A);
}

} // namespace
} // namespace vantor::test
