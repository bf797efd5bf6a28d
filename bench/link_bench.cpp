// Whole exchanges over pseudo-terminal pairs, where the baud rate means nothing
// and only the software path counts.
//
//   link_bench exchanges OUT.json   vantor-poll's poll loop with the driver
//       against a libmodbus master, both reading the same registers from the
//       same libmodbus RTU slave, over an openpty pair and over a socat pair,
//       and from the simulated PLC;
//       the system calls of each master's read and write path, and where its
//       time goes; and the ceiling, a bare master with no protocol code.
//   link_bench readers OUT.json     GetRegisterData from 1, 2 and 4 threads
//       while the poll loop runs flat out against the simulated PLC.
//
// Every comparison runs both sides in each repetition, one after the other,
// and the report keeps every repetition; the summary takes medians.
#include "child_process.h"
#include "syscall_tally.h"

#include "config/options.h"
#include "cyclic_run.h"
#include "engine/poll_session.h"
#include "line/driver_api.h"
#include "line/serial_line.h"

#include <modbus.h>

#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

using namespace vantor::poll;
using bench::Call;
using bench::Tally;

namespace {

using Seconds = std::chrono::duration<double>;

struct Settings {
    double seconds = 0.3; // measured time of one run
    int repetitions = 5;
    int warmUp = 200; // exchanges before the measurement starts
};

double SecondsSince(Clock::time_point start) { return Seconds(Clock::now() - start).count(); }

// ---- the driver, loaded as a host loads it, with its poll calls timed ----

DriverApi g_real;
uint64_t g_driverNs = 0;

template <typename Function> auto TimedDriverCall(Function call) {
    const Clock::time_point start = Clock::now();
    auto result = call();
    g_driverNs += uint64_t(std::chrono::nanoseconds(Clock::now() - start).count());
    return result;
}

PendingRequest *TimedComCommunication() {
    return TimedDriverCall([] { return g_real.ComCommunication(); });
}

PlcVar *TimedDataCom(const QByteArray *reply, int32_t length) {
    return TimedDriverCall([&] { return g_real.DataCom(reply, length); });
}

DriverApi TimedApi(const DriverApi &real) {
    g_real = real;
    DriverApi api = real;
    api.ComCommunication = &TimedComCommunication;
    api.DataCom = &TimedDataCom;
    return api;
}

// ---- one measured run of either master ----

struct RunResult {
    double seconds = 0;
    uint64_t exchanges = 0;
    uint64_t failed = 0;
    uint64_t driverNs = 0;
    Tally tally;

    double Rate() const { return exchanges / seconds; }
    double PerExchange(uint64_t n) const { return double(n) / double(exchanges); }
    double MicrosPerExchange(uint64_t ns) const { return ns / 1e3 / double(exchanges); }

    QJsonObject Json() const {
        QJsonObject calls;
        QJsonObject waits;
        for (size_t i = 0; i < size_t(Call::kCount); ++i) {
            calls.insert(QLatin1String(bench::kCallNames[i]), PerExchange(tally.calls[i]));
            waits.insert(QLatin1String(bench::kCallNames[i]),
                         MicrosPerExchange(tally.nanoseconds[i]));
        }
        const uint64_t waitingNs = tally.Nanoseconds(Call::Poll) + tally.Nanoseconds(Call::Select);
        const uint64_t sleepingNs = tally.Nanoseconds(Call::Sleep);
        uint64_t callNs = 0;
        for (uint64_t ns : tally.nanoseconds)
            callNs += ns;
        const uint64_t totalNs = uint64_t(seconds * 1e9);
        const uint64_t readWrite = tally.Calls(Call::Read) + tally.Calls(Call::Write) +
                                   tally.Calls(Call::Poll) + tally.Calls(Call::Select);
        return QJsonObject{
            {"exchanges_per_s", Rate()},
            {"exchanges", double(exchanges)},
            {"failed", double(failed)},
            {"read_write_calls_per_exchange", PerExchange(readWrite)},
            {"flush_per_exchange", PerExchange(tally.Calls(Call::Flush))},
            {"drain_per_exchange", PerExchange(tally.Calls(Call::Drain))},
            {"sleeps_per_exchange", PerExchange(tally.Calls(Call::Sleep))},
            {"calls_per_exchange", calls},
            {"us_in_call_per_exchange", waits},
            {"us_per_exchange",
             QJsonObject{
                 {"total", MicrosPerExchange(totalNs)},
                 {"waiting_for_reply", MicrosPerExchange(waitingNs)},
                 {"sleeping", MicrosPerExchange(sleepingNs)},
                 {"other_system_calls", MicrosPerExchange(callNs - waitingNs - sleepingNs)},
                 {"driver", MicrosPerExchange(driverNs)},
                 {"host_code", MicrosPerExchange(totalNs - callNs - driverNs)},
             }},
        };
    }
};

Options PollOptions(const QString &device, std::chrono::microseconds silence) {
    Options options;
    options.link.device = device;
    options.link.baud = 115200;
    options.link.parity = Parity::None;
    options.link.silence = silence;
    options.link.replyTimeout = std::chrono::seconds(1);
    options.maxUnits = 125;
    return options;
}

Variable Words(const QString &name, int byteOffset, int count) {
    Variable var;
    var.name = name;
    var.area = 3;
    var.addressText = QString::number(byteOffset);
    var.count = count;
    return var;
}

// Runs vantor-poll's poll loop: PollSession::Step over SerialLine, the
// driver loaded from its file. Counts only the exchanges after the warm-up.
class PollLoop {
  public:
    PollLoop(const DriverApi &api, const Options &options) : options_(options) {
        QString error;
        if (!line_.Open(options_.link, &error))
            throw std::runtime_error(error.toStdString());
        session_ = std::make_unique<PollSession>(api, line_, options_.variables,
                                                 SessionSettingsOf(options_));
        if (!session_->Setup(&error))
            throw std::runtime_error(error.toStdString());
        session_->StartCyclicPolling();
    }

    RunResult Run(const Settings &settings, const std::atomic<bool> *stop = nullptr) {
        for (int i = 0; i < settings.warmUp; ++i)
            session_->Step();
        const RunStats before = session_->TakeSnapshot().stats;
        RunResult result;
        g_driverNs = 0;
        bench::CountOnThisThread(&result.tally);
        const Clock::time_point start = Clock::now();
        while (stop ? !stop->load(std::memory_order_relaxed)
                    : SecondsSince(start) < settings.seconds) {
            if (session_->Step().lineLost)
                throw std::runtime_error("the poll loop lost the line");
        }
        result.seconds = SecondsSince(start);
        bench::CountOnThisThread(nullptr);
        result.driverNs = g_driverNs;
        const RunStats after = session_->TakeSnapshot().stats;
        result.exchanges = after.requests - before.requests;
        result.failed = result.exchanges - (after.goodReplies - before.goodReplies);
        return result;
    }

  private:
    Options options_;
    SerialLine line_;
    std::unique_ptr<PollSession> session_;
};

// The request the driver sends for a block, so that libmodbus asks for the
// very same registers with the very same function.
struct ModbusRead {
    int function;
    int address;
    int count;
};

ModbusRead RequestOf(const QByteArray &frame) {
    const auto byte = [&](int i) { return int(uint8_t(frame.at(i))); };
    return {byte(1), byte(2) << 8 | byte(3), byte(4) << 8 | byte(5)};
}

RunResult LibmodbusRun(const QString &device, const ModbusRead &read, const Settings &settings) {
    const QByteArray path = device.toLocal8Bit();
    modbus_t *ctx = modbus_new_rtu(path.constData(), 115200, 'N', 8, 1);
    if (ctx == nullptr || modbus_set_slave(ctx, 1) != 0 || modbus_connect(ctx) != 0)
        throw std::runtime_error("libmodbus cannot open " + path.toStdString());
    modbus_set_response_timeout(ctx, 1, 0);
    std::vector<uint16_t> registers(size_t(read.count));
    const auto once = [&] {
        return read.function == 4
                   ? modbus_read_input_registers(ctx, read.address, read.count, registers.data())
                   : modbus_read_registers(ctx, read.address, read.count, registers.data());
    };
    for (int i = 0; i < settings.warmUp; ++i)
        once();
    RunResult result;
    bench::CountOnThisThread(&result.tally);
    const Clock::time_point start = Clock::now();
    while (SecondsSince(start) < settings.seconds) {
        result.failed += once() != read.count;
        ++result.exchanges;
    }
    result.seconds = SecondsSince(start);
    bench::CountOnThisThread(nullptr);
    modbus_close(ctx);
    modbus_free(ctx);
    return result;
}

// The least a master can do: write the request, wait, read the reply, with no
// protocol code at all. Its rate is the ceiling that the peer and the kernel
// leave to any master on this link.
RunResult BareMasterRun(const QString &device, const QByteArray &request, int replyLength,
                        const Settings &settings) {
    const int fd = open(device.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios raw{};
    if (fd < 0 || tcgetattr(fd, &raw) != 0)
        throw std::runtime_error("cannot open " + device.toStdString());
    cfmakeraw(&raw);
    tcsetattr(fd, TCSANOW, &raw);
    std::vector<char> reply(size_t(replyLength) + 256);
    const auto once = [&] {
        if (write(fd, request.constData(), size_t(request.size())) != request.size())
            return false;
        int got = 0;
        while (got < replyLength) {
            pollfd in{fd, POLLIN, 0};
            if (poll(&in, 1, 1000) != 1)
                return false;
            const ssize_t n = read(fd, reply.data() + got, reply.size() - size_t(got));
            if (n <= 0)
                return false;
            got += int(n);
        }
        return got == replyLength;
    };
    for (int i = 0; i < settings.warmUp; ++i)
        once();
    RunResult result;
    bench::CountOnThisThread(&result.tally);
    const Clock::time_point start = Clock::now();
    while (SecondsSince(start) < settings.seconds) {
        result.failed += !once();
        ++result.exchanges;
    }
    result.seconds = SecondsSince(start);
    bench::CountOnThisThread(nullptr);
    close(fd);
    return result;
}

// ---- the links ----

struct Peers {
    std::string slave = VANTOR_BENCH_SLAVE; // bench-rtu-slave
    std::string sim = VANTOR_BENCH_SIM;     // vantor-sim
};

// The peer behind the device a master opens: "openpty", bench-rtu-slave on
// an openpty pair; "socat", bench-rtu-slave behind a socat pair; "vantor-sim",
// the simulated PLC on its own openpty pair, which takes a whole request in
// one read.
class SlaveLink {
  public:
    SlaveLink(const std::string &kind, const Peers &peers) {
        if (kind == "openpty") {
            slave_ = std::make_unique<bench::ChildProcess>(
                std::vector<std::string>{peers.slave, "--pty"});
            device_ = slave_->WaitUntilReady();
            return;
        }
        char dirTemplate[] = "/tmp/vantor-bench-XXXXXX";
        if (mkdtemp(dirTemplate) == nullptr)
            throw std::runtime_error("cannot make a scratch directory");
        dir_ = dirTemplate;
        if (kind == "vantor-sim") {
            slave_ = std::make_unique<bench::ChildProcess>(std::vector<std::string>{
                peers.sim, "--pty", dir_ + "/link", "--static", "--quiet"});
            device_ = slave_->WaitUntilReady();
            return;
        }
        const std::string slaveEnd = dir_ + "/slave";
        device_ = dir_ + "/master";
        socat_ = std::make_unique<bench::ChildProcess>(std::vector<std::string>{
            "socat", "pty,raw,echo=0,link=" + slaveEnd, "pty,raw,echo=0,link=" + device_});
        bench::WaitForPath(slaveEnd);
        bench::WaitForPath(device_);
        slave_ = std::make_unique<bench::ChildProcess>(
            std::vector<std::string>{peers.slave, "--device", slaveEnd});
        slave_->WaitUntilReady();
    }
    ~SlaveLink() {
        slave_.reset();
        socat_.reset();
        if (!dir_.empty())
            rmdir(dir_.c_str());
    }

    QString Device() const { return QString::fromStdString(device_); }

  private:
    std::unique_ptr<bench::ChildProcess> socat_;
    std::unique_ptr<bench::ChildProcess> slave_;
    std::string dir_;
    std::string device_;
};

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

QJsonArray RunsJson(const std::vector<RunResult> &runs) {
    QJsonArray array;
    for (const RunResult &run : runs)
        array.append(run.Json());
    return array;
}

std::vector<double> Rates(const std::vector<RunResult> &runs) {
    std::vector<double> rates;
    for (const RunResult &run : runs)
        rates.push_back(run.Rate());
    return rates;
}

// The run whose rate is the median, for its call counts and time split.
const RunResult &MedianRun(const std::vector<RunResult> &runs) {
    std::vector<size_t> order(runs.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return runs[a].Rate() < runs[b].Rate(); });
    return runs[order[order.size() / 2]];
}

QJsonObject CompareOnLink(const DriverApi &api, const std::string &kind, const Peers &peers,
                          int words, const Settings &settings) {
    SlaveLink link(kind, peers);
    Options options = PollOptions(link.Device(), std::chrono::microseconds(0));
    options.variables << Words(QStringLiteral("block"), 0, words);
    std::vector<RunResult> ours, theirs, oursBare, bare;
    std::vector<double> ratio, bareRatio, ceilingRatio;
    for (int r = 0; r < settings.repetitions; ++r) {
        QByteArray frame;
        int replyLength = 0;
        {
            PollLoop loop(api, options);
            ours.push_back(loop.Run(settings));
            const PendingRequest *next = api.ComCommunication();
            frame = next->frame.left(next->frameLength);
            replyLength = next->replyLength;
        }
        theirs.push_back(LibmodbusRun(link.Device(), RequestOf(frame), settings));
        bare.push_back(BareMasterRun(link.Device(), frame, replyLength, settings));
        ceilingRatio.push_back(bare.back().Rate() / theirs.back().Rate());
        // What the host would reach without flushing and draining the line,
        // which a pseudo-terminal does not need.
        bench::SkipFlushAndDrain(true);
        oursBare.push_back(PollLoop(api, options).Run(settings));
        bench::SkipFlushAndDrain(false);
        ratio.push_back(ours.back().Rate() / theirs.back().Rate());
        bareRatio.push_back(oursBare.back().Rate() / theirs.back().Rate());
    }
    // With the usual inter-frame silence at 115200 baud: the most a real line
    // would allow from the host's side.
    Options silent = options;
    silent.link.silence = std::chrono::microseconds(-1);
    Settings fewer = settings;
    fewer.warmUp = 20;
    const RunResult withSilence = PollLoop(api, silent).Run(fewer);

    return QJsonObject{
        {"link", QString::fromStdString(kind)},
        {"words", words},
        {"vantor_per_s", Median(Rates(ours))},
        {"libmodbus_per_s", Median(Rates(theirs))},
        {"ratio", Median(ratio)},
        {"vantor_without_flush_drain_per_s", Median(Rates(oursBare))},
        {"ratio_without_flush_drain", Median(bareRatio)},
        {"bare_master_per_s", Median(Rates(bare))},
        {"bare_master_ratio", Median(ceilingRatio)},
        {"vantor_with_silence_per_s", withSilence.Rate()},
        {"vantor_median_run", MedianRun(ours).Json()},
        {"libmodbus_median_run", MedianRun(theirs).Json()},
        {"vantor_without_flush_drain_median_run", MedianRun(oursBare).Json()},
        {"vantor_with_silence_run", withSilence.Json()},
        {"bare_master_median_run", MedianRun(bare).Json()},
        {"vantor_runs", RunsJson(ours)},
        {"libmodbus_runs", RunsJson(theirs)},
    };
}

QJsonObject Exchanges(const DriverApi &api, const Peers &peers, const Settings &settings) {
    QJsonArray comparisons;
    for (const std::string kind : {"openpty", "socat", "vantor-sim"})
        for (int words : {1, 125})
            comparisons.append(CompareOnLink(api, kind, peers, words, settings));
    return QJsonObject{{"comparisons", comparisons}};
}

// ---- readers beside the poll loop ----

// A cache line each: the readers append to their own lists after every read,
// and lists side by side would make them contend where the driver does not.
struct alignas(64) ReaderLatencies {
    std::vector<float> ns;
};

// Reads 8 words of the polled block until told to stop: as fast as it can,
// or one read every `pace`, spinning in between (a sleep would wake late and
// measure the scheduler).
void Read(const DriverApi &api, const std::atomic<bool> &stop, std::chrono::nanoseconds pace,
          ReaderLatencies &out) {
    const QString unused;
    const QString text = QStringLiteral("40");
    QByteArray value;
    out.ns.reserve(1 << 22);
    Clock::time_point next = Clock::now();
    while (!stop.load(std::memory_order_relaxed)) {
        if (pace.count() > 0) {
            next += pace;
            while (Clock::now() < next) {
            }
        }
        const Clock::time_point start = Clock::now();
        api.GetRegisterData(unused, 3, text, 1, value, 8);
        out.ns.push_back(float(std::chrono::nanoseconds(Clock::now() - start).count()));
    }
}

struct Percentiles {
    double p50 = 0, p99 = 0, calls = 0;
};

Percentiles Summarise(std::vector<ReaderLatencies> &readers, double seconds) {
    std::vector<float> all;
    for (const ReaderLatencies &r : readers)
        all.insert(all.end(), r.ns.begin(), r.ns.end());
    if (all.empty())
        return {};
    const auto at = [&](double share) {
        auto nth = all.begin() + long(share * double(all.size() - 1));
        std::nth_element(all.begin(), nth, all.end());
        return double(*nth);
    };
    return {at(0.5), at(0.99), all.size() / seconds};
}

// `readers` threads read while the poll loop runs (or, with `poll` false,
// while it stands still) for the run's time.
struct ReadersResult {
    double pollPerSecond = 0;
    double driverUsPerExchange = 0; // inside ComCommunication and DataCom
    Percentiles reads;
};

// How the host reads: the number of threads, and a read every `pace` each
// (0: flat out).
struct ReaderLoad {
    int readers;
    std::chrono::nanoseconds pace{0};
};

ReadersResult ReadersRun(const DriverApi &api, const Options &options, ReaderLoad load, bool poll,
                         const Settings &settings) {
    std::atomic<bool> stop{false};
    std::vector<ReaderLatencies> latencies(static_cast<size_t>(load.readers));
    std::vector<std::thread> threads;
    PollLoop loop(api, options);
    for (ReaderLatencies &out : latencies)
        threads.emplace_back(Read, std::cref(api), std::cref(stop), load.pace, std::ref(out));
    ReadersResult result;
    const Clock::time_point start = Clock::now();
    if (poll) {
        const RunResult run = loop.Run(settings);
        result.pollPerSecond = run.Rate();
        result.driverUsPerExchange = run.MicrosPerExchange(run.driverNs);
    } else {
        std::this_thread::sleep_for(Seconds(settings.seconds));
    }
    stop = true;
    for (std::thread &t : threads)
        t.join();
    result.reads = Summarise(latencies, SecondsSince(start));
    return result;
}

// Each repetition measures the uncontended read (one reader, no polling) and,
// for each load, the readers without polling, then the poll loop alone right
// before the poll loop with the readers, so that every slowdown compares
// neighbouring runs. The last load is four readers at 100,000 reads a second
// each, still far more than a host shows on screens.
QJsonObject ReadersOfOneStore(const DriverApi &api, const Options &options,
                              const Settings &settings) {
    const std::vector<ReaderLoad> loads = {{1}, {2}, {4}, {4, std::chrono::microseconds(10)}};
    std::vector<double> uncontendedP50, uncontendedP99;
    std::map<size_t, std::vector<double>> p50, p99, slowdown, pollAlone, pollBeside, readRate,
        readersOnlyP99, driverAlone, driverBeside;
    for (int r = 0; r < settings.repetitions; ++r) {
        const ReadersResult quiet = ReadersRun(api, options, {1}, false, settings);
        uncontendedP50.push_back(quiet.reads.p50);
        uncontendedP99.push_back(quiet.reads.p99);
        for (size_t i = 0; i < loads.size(); ++i) {
            // The readers among themselves, to tell their own contention
            // from the poll loop's.
            readersOnlyP99[i].push_back(
                ReadersRun(api, options, loads[i], false, settings).reads.p99);
            const ReadersResult alone = ReadersRun(api, options, {0}, true, settings);
            const ReadersResult beside = ReadersRun(api, options, loads[i], true, settings);
            driverAlone[i].push_back(alone.driverUsPerExchange);
            driverBeside[i].push_back(beside.driverUsPerExchange);
            pollAlone[i].push_back(alone.pollPerSecond);
            pollBeside[i].push_back(beside.pollPerSecond);
            slowdown[i].push_back(1 - beside.pollPerSecond / alone.pollPerSecond);
            p50[i].push_back(beside.reads.p50);
            p99[i].push_back(beside.reads.p99);
            readRate[i].push_back(beside.reads.calls);
        }
    }
    const double quietP99 = Median(uncontendedP99);
    QJsonArray byReaders;
    for (size_t i = 0; i < loads.size(); ++i)
        byReaders.append(QJsonObject{
            {"readers", loads[i].readers},
            {"pace_ns", double(loads[i].pace.count())},
            {"read_p50_ns", Median(p50[i])},
            {"read_p99_ns", Median(p99[i])},
            {"p99_ratio", Median(p99[i]) / quietP99},
            {"readers_only_p99_ns", Median(readersOnlyP99[i])},
            {"reads_per_s", Median(readRate[i])},
            {"poll_alone_per_s", Median(pollAlone[i])},
            {"poll_beside_readers_per_s", Median(pollBeside[i])},
            {"poll_slowdown", Median(slowdown[i])},
            {"driver_us_per_exchange_alone", Median(driverAlone[i])},
            {"driver_us_per_exchange_beside_readers", Median(driverBeside[i])},
        });
    return QJsonObject{{"multi_station", options.multiStation},
                       {"uncontended_read_p50_ns", Median(uncontendedP50)},
                       {"uncontended_read_p99_ns", quietP99},
                       {"by_readers", byReaders}};
}

// The same measurements with the image in each of its two stores: the flat
// arrays of one station, and the cells of several.
QJsonObject Readers(const DriverApi &api, const Peers &peers, const Settings &settings) {
    char linkTemplate[] = "/tmp/vantor-bench-sim-XXXXXX";
    if (mkdtemp(linkTemplate) == nullptr)
        throw std::runtime_error("cannot make a scratch directory");
    const std::string dir = linkTemplate;
    QJsonArray stores;
    {
        bench::ChildProcess sim({peers.sim, "--pty", dir + "/link", "--static", "--quiet"});
        const QString device = QString::fromStdString(sim.WaitUntilReady());
        Options options = PollOptions(device, std::chrono::microseconds(0));
        options.variables << Words(QStringLiteral("words"), 0, 100);
        Variable bits;
        bits.name = QStringLiteral("bits");
        bits.area = 1;
        bits.addressText = QStringLiteral("0.0");
        bits.count = 64;
        bits.type = ValueType::Bool;
        options.variables << bits;
        for (bool multiStation : {false, true}) {
            options.multiStation = multiStation;
            stores.append(ReadersOfOneStore(api, options, settings));
        }
    }
    rmdir(dir.c_str());
    return QJsonObject{{"stores", stores}};
}

int Usage() {
    std::fprintf(stderr, "usage: link_bench exchanges|readers OUT.json [SECONDS REPETITIONS]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3 && argc != 5)
        return Usage();
    const std::string what = argv[1];
    Settings settings;
    if (argc == 5) {
        settings.seconds = std::atof(argv[3]);
        settings.repetitions = std::atoi(argv[4]);
    }
    try {
        DriverLibrary library;
        QString error;
        if (!library.Load(DefaultLibraryPath(), &error))
            throw std::runtime_error(error.toStdString());
        const DriverApi api = TimedApi(library.Api());
        QJsonObject report;
        if (what == "exchanges")
            report = Exchanges(api, Peers(), settings);
        else if (what == "readers")
            report = Readers(api, Peers(), settings);
        else
            return Usage();
        QFile out(QString::fromLocal8Bit(argv[2]));
        if (!out.open(QIODevice::WriteOnly) || out.write(QJsonDocument(report).toJson()) < 0)
            throw std::runtime_error(std::string("cannot write ") + argv[2]);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "link_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
