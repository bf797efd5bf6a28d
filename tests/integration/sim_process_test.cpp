// Both tools as processes: vantor-poll driving the library against vantor-sim
// over a pseudo-terminal pair, in both frame variants and station modes, with
// and without injected faults; and vantor-sim's own bad input.
#include "support/modbus_pty_slave.h"
#include "support/poll_on_sim.h"

#include <QtCore/QFile>
#include <QtCore/QJsonArray>

#include <csignal>

namespace vantor::test {
namespace {

struct Mode {
    const char *options;
    int station;
};

class RoundTrip : public ::testing::TestWithParam<Mode> {};

TEST_P(RoundTrip, EveryAreaWrittenAndReadBackThroughTheSimulator) {
    SimProcess sim(SimOptions("--stations 1,2 --static"));
    const QString s = QString::number(GetParam().station);
    QStringList args = Split(GetParam().options);
    for (const char *var :
         {"name=word,area=3,address=40", "name=pair,area=3,address=60,count=2,type=int32",
          "name=coil,area=1,address=2.3", "name=flag,area=2,address=1.1",
          // area 2 bits are read at discrete input 10065 + b, area 0 bit 64 + b
          "name=input,area=0,address=9.1"})
        args << QStringLiteral("--var")
             << QString::fromLatin1(var) + QStringLiteral(",station=") + s;
    args << Split("--write word=4660 --write pair=-5,70000 --write coil=1 --write flag=on")
         << Split("--read word --read pair --read coil --read flag --read input");
    const ToolRun run = PollOn(sim, args);
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(run.out.toStdString(), "wrote word = 4660 (0x1234)\n"
                                     "wrote pair = -5, 70000 (0xFFFFFFFB 0x00011170)\n"
                                     "wrote coil = 1 (0x1)\n"
                                     "wrote flag = 1 (0x1)\n"
                                     "word = 4660 (0x1234)\n"
                                     "pair = -5, 70000 (0xFFFFFFFB 0x00011170)\n"
                                     "coil = 1 (0x1)\n"
                                     "flag = 1 (0x1)\n"
                                     "input = 1 (0x1)\n");
}

INSTANTIATE_TEST_SUITE_P(BothVariantsAndStationModes, RoundTrip,
                         ::testing::Values(Mode{"", 1}, Mode{"--variant sum", 1},
                                           Mode{"--multi-station", 2},
                                           Mode{"--variant sum --multi-station", 2}));

// With --json a script reads standard output as one JSON object a line, the
// one-shot requests' answers too, failed ones included.
TEST(OneShots, AreJsonLinesWithJson) {
    SimProcess sim(SimOptions("--static --stations 1"));
    const ToolRun run = PollOn(sim, Split("--json --multi-station --timeout 20 --retries 0 "
                                          "--var name=word,area=3,address=40 "
                                          "--var name=gone,area=3,address=40,station=9 "
                                          "--write word=7 --write gone=1 --read word"));
    EXPECT_EQ(run.exitCode, 5) << run.err.toStdString();
    const QList<QJsonObject> answers = JsonLines(run.out);
    ASSERT_EQ(answers.size(), 3) << run.out.toStdString();
    EXPECT_EQ(answers[0].value(QLatin1String("command")).toString(), QStringLiteral("write"));
    EXPECT_TRUE(answers[0].value(QLatin1String("ok")).toBool());
    EXPECT_EQ(answers[1].value(QLatin1String("name")).toString(), QStringLiteral("gone"));
    EXPECT_FALSE(answers[1].value(QLatin1String("ok")).toBool());
    EXPECT_FALSE(answers[1].value(QLatin1String("failure")).toString().isEmpty());
    EXPECT_EQ(answers[2].value(QLatin1String("command")).toString(), QStringLiteral("read"));
    EXPECT_EQ(answers[2].value(QLatin1String("values")).toArray(), QJsonArray{7});
    EXPECT_EQ(answers[2].value(QLatin1String("status")).toString(), QStringLiteral("good"));
}

// Requests at the ends of what one frame can carry: a sum-variant write
// larger than one frame holds, a write across holding register 65535 into 0
// and a read across input register 65535 into 0, each cut by the driver;
// and a holding register by its own number, read with 03, which the
// combined tables answer from the word written.
TEST(FrameLimits, WritesAndReadsAtTheEndsArriveWhole) {
    SimProcess sim(SimOptions("--static"));
    QStringList values;
    for (int i = 1; i <= 123; ++i)
        values << QString::number(i);
    const ToolRun large = PollOn(
        sim, Split("--variant sum --max-units 123 --var name=big,area=3,address=1000,count=123") +
                 QStringList{QStringLiteral("--write"),
                             QStringLiteral("big=") + values.join(QLatin1Char(',')),
                             QStringLiteral("--read"), QStringLiteral("big")});
    ASSERT_EQ(large.exitCode, 0) << large.err.toStdString();
    EXPECT_TRUE(large.err.contains(QLatin1String("--max-units 123 is more than a sum-variant "
                                                 "frame holds; using 116")))
        << large.err.toStdString();
    EXPECT_TRUE(large.out.contains(QLatin1String("\nbig = ") + values.join(QStringLiteral(", ")) +
                                   QLatin1String(" (")))
        << large.out.toStdString();

    const ToolRun wrap = PollOn(sim, Split("--var name=wrap,area=3,address=51034,count=4 "
                                           "--write wrap=1,2,3,4 --read wrap"));
    ASSERT_EQ(wrap.exitCode, 0) << wrap.err.toStdString();
    EXPECT_TRUE(wrap.out.contains(QLatin1String("\nwrap = 1, 2, 3, 4 (")))
        << wrap.out.toStdString();

    const ToolRun edge = PollOn(
        sim,
        Split("--var name=edge,area=3,address=71036,count=2 --var "
              "name=hr0,holding_register=0 --write edge=7,8 --write hr0=42 --read edge --once"));
    ASSERT_EQ(edge.exitCode, 0) << edge.err.toStdString();
    EXPECT_TRUE(edge.out.contains(QLatin1String("\nedge = 7, 8 ("))) << edge.out.toStdString();
    EXPECT_TRUE(edge.out.contains(QLatin1String("\nedge station=1 address=3:71036 uint16=7, 8 ")))
        << edge.out.toStdString();
    EXPECT_TRUE(edge.out.contains(QLatin1String(" read=04:65535-0 write=16:9999-10000 age=")));
    EXPECT_TRUE(
        edge.out.contains(QLatin1String("\nhr0 station=1 address=holding_register:0 uint16=42 ")))
        << edge.out.toStdString();
    EXPECT_TRUE(edge.out.contains(QLatin1String(" read=03:0 write=06:0 age=")));
}

TEST(LivePolling, OneJsonObjectPerCycleThenASummary) {
    SimProcess sim(SimOptions());
    const ToolRun run = PollOn(sim, Split("--vars " EXAMPLE_VARS " --cycles 3 --json"));
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    const QList<QJsonObject> cycles = JsonLines(run.out);
    ASSERT_EQ(cycles.size(), 4);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Int(cycles[i], "cycle"), i + 1);
    EXPECT_TRUE(cycles.last().value(QLatin1String("summary")).toBool());
    for (const QJsonObject &cycle : cycles)
        ExpectCountersAddUp(cycle);
    const QJsonObject station = StationOf(cycles.last(), 1);
    EXPECT_EQ(station.value(QLatin1String("state")).toString(), QStringLiteral("online"));
    EXPECT_TRUE(station.contains(QLatin1String("latency_p99_ms")));
    for (const QJsonValue &value : cycles.last().value(QLatin1String("values")).toArray())
        EXPECT_FALSE(value.toObject().value(QLatin1String("age_ms")).isNull())
            << value.toObject().value(QLatin1String("name")).toString().toStdString();
}

// One station's block of 123 words against another's one word: --once
// --json gives the least time a cycle of these two blocks takes on the wire
// (8N1 at the line's rate, 1.75 ms of silence after each frame) and each
// block's share of it; every station and value shows its share of the line.
TEST(BusLoad, OnceWithJsonGivesTheLeastCycleAndEachBlocksShare) {
    SimProcess sim(SimOptions("--stations 1,2"));
    const ToolRun run = PollOn(sim, Split("--multi-station --once --json "
                                          "--var name=big,station=1,area=3,address=0,count=123 "
                                          "--var name=small,station=2,area=3,address=0"));
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    const QList<QJsonObject> lines = JsonLines(run.out);
    ASSERT_FALSE(lines.isEmpty());
    const QJsonObject plan = lines.first().value(QLatin1String("plan")).toObject();
    const auto wireMs = [](int characters) {
        return characters * 10 * 1000.0 / QString::fromLatin1(kLineBaud).toInt() + 2 * 1.75;
    };
    const double big = wireMs(8 + 5 + 2 * 123);
    const double small = wireMs(8 + 7);
    EXPECT_NEAR(plan.value(QLatin1String("cycle_min_ms")).toDouble(), big + small, 0.001);
    const QJsonArray blocks = plan.value(QLatin1String("blocks")).toArray();
    ASSERT_EQ(blocks.size(), 2);
    const QJsonObject first = blocks[0].toObject();
    EXPECT_EQ(first.value(QLatin1String("read")).toString(), QStringLiteral("04:30017-30139"));
    EXPECT_EQ(Int(first, "reply_bytes"), 5 + 2 * 123);
    EXPECT_NEAR(first.value(QLatin1String("share")).toDouble(), big / (big + small), 1e-4);
    EXPECT_NEAR(blocks[1].toObject().value(QLatin1String("share")).toDouble(),
                small / (big + small), 1e-4);
    for (const QJsonValue &value : lines.first().value(QLatin1String("values")).toArray())
        EXPECT_GT(value.toObject()
                      .value(QLatin1String("bus_load"))
                      .toObject()
                      .value(QLatin1String("1m"))
                      .toDouble(),
                  0);
    EXPECT_GT(StationOf(lines.first(), 1)
                  .value(QLatin1String("bus_load"))
                  .toObject()
                  .value(QLatin1String("1m"))
                  .toDouble(),
              StationOf(lines.first(), 2)
                  .value(QLatin1String("bus_load"))
                  .toObject()
                  .value(QLatin1String("1m"))
                  .toDouble());
}

TEST(LivePolling, PlainLinesWithOnce) {
    SimProcess sim(SimOptions());
    const ToolRun run = PollOn(sim, Split("--vars " EXAMPLE_VARS " --once"));
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_TRUE(run.out.startsWith(QLatin1String("cycle 1: cycles 1  requests ")))
        << run.out.toStdString();
    EXPECT_TRUE(run.out.contains(QLatin1String("\ncounter station=1 address=3:0 uint16=")));
    EXPECT_TRUE(run.out.contains(QLatin1String("summary after ")));
}

TEST(LivePolling, TraceShowsEveryFrameInHex) {
    SimProcess sim(SimOptions("--static"));
    const ToolRun run = PollOn(sim, Split("--var name=a,area=3,address=0 --once --trace"));
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QLatin1String(" tx st1 01 04 75 41 00 01 7B D2")))
        << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QLatin1String(" rx st1 01 04 02 00 00 B9 30")))
        << run.err.toStdString();
}

TEST(LivePolling, CtrlCStopsCleanlyWithASummary) {
    SimProcess sim(SimOptions());
    QProcess poll;
    poll.start(kPoll, QStringList{QStringLiteral("--device"), LinkOf(sim), QStringLiteral("--vars"),
                                  QStringLiteral(EXAMPLE_VARS), QStringLiteral("--interval"),
                                  QStringLiteral("20")});
    QString out;
    while (!out.contains(QLatin1String("cycle 2:")) && poll.waitForReadyRead(10000))
        out += QString::fromLocal8Bit(poll.readAllStandardOutput());
    ASSERT_TRUE(out.contains(QLatin1String("cycle 2:"))) << out.toStdString();
    ::kill(static_cast<pid_t>(poll.processId()), SIGINT);
    ASSERT_TRUE(poll.waitForFinished(10000));
    out += QString::fromLocal8Bit(poll.readAllStandardOutput());
    EXPECT_EQ(poll.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(poll.exitCode(), 0);
    EXPECT_TRUE(out.contains(QLatin1String("summary after "))) << out.toStdString();
}

// The simulator's template, found by name among the installed ones as a
// file anywhere names it: two instances at two stations, each variable
// under its device's name, written and read back.
TEST(Templates, TheSimulatorsTemplateByNameAtTwoStations) {
    SimProcess sim(SimOptions("--stations 1,2"));
    QTemporaryDir dir;
    const QString vars = dir.filePath(QStringLiteral("plant.json"));
    QFile file(vars);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"({"variables": [
        {"device": "plc1", "template": "vantor-sim.json", "station": 1},
        {"device": "plc2", "template": "vantor-sim.json", "station": 2}]})");
    file.close();
    const ToolRun run =
        PollOn(sim, QStringList{QStringLiteral("--vars"), vars} +
                        Split("--multi-station --write plc1/setpoint=21.5 --write plc2/setpoint=7 "
                              "--read plc1/setpoint --read plc2/setpoint --once"));
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_TRUE(run.out.startsWith(QStringLiteral("wrote plc1/setpoint = 21.5 °C (0x41AC0000)\n"
                                                  "wrote plc2/setpoint = 7 °C (0x40E00000)\n"
                                                  "plc1/setpoint = 21.5 °C (0x41AC0000)\n"
                                                  "plc2/setpoint = 7 °C (0x40E00000)\n")))
        << run.out.toStdString();
    for (const char *line : {"\nplc1/counter station=1 address=3:0 uint16=",
                             "\nplc2/sine station=2 address=3:2 int16=",
                             "\nplc2/pump_on station=2 address=1:0.0 bool="})
        EXPECT_TRUE(run.out.contains(QLatin1String(line))) << line << "\n" << run.out.toStdString();
}

// With a share of the replies damaged or missing, the values in the image
// are only ever the simulator's, never a rejected reply's.
TEST(FaultInjection, RetriesGiveUpsAndNoValueFromARejectedReply) {
    SimProcess sim(SimOptions("--static --drop 0.15 --corrupt 0.15 --truncate 0.1 --exception 0.1 "
                              "--exception-code 4 --seed 7"));
    const QStringList vars = Split("--var name=a,area=3,address=0 --var name=b,area=3,address=400 "
                                   "--timeout 30");
    // A patient write first: every request is tried until it is answered.
    const ToolRun write =
        PollOn(sim, vars + Split("--write a=777 --write b=888 --read a --read b --retries 50"));
    ASSERT_EQ(write.exitCode, 0) << write.err.toStdString();
    EXPECT_TRUE(write.out.contains(QLatin1String("\na = 777 (0x0309)\nb = 888 (0x0378)\n")))
        << write.out.toStdString();

    const ToolRun run = PollOn(sim, vars + Split("--cycles 40 --json --retries 1"));
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    const QList<QJsonObject> cycles = JsonLines(run.out);
    ASSERT_EQ(cycles.size(), 41);
    for (const QJsonObject &cycle : cycles) {
        ExpectCountersAddUp(cycle);
        for (const QJsonValue &value : cycle.value(QLatin1String("values")).toArray()) {
            const QJsonObject v = value.toObject();
            const double shown = v.value(QLatin1String("values")).toArray().at(0).toDouble();
            const double written =
                v.value(QLatin1String("name")).toString() == QLatin1String("a") ? 777 : 888;
            if (v.value(QLatin1String("age_ms")).isNull())
                EXPECT_EQ(shown, 0) << "never read, so still the image's zero";
            else
                EXPECT_EQ(shown, written);
        }
    }
    const QJsonObject station = StationOf(cycles.last(), 1);
    EXPECT_GT(Int(station, "retries"), 0);
    EXPECT_GT(Int(station, "give_ups"), 0);
    EXPECT_GT(Int(station, "timeouts"), 0);
    EXPECT_GT(Int(station, "crc_errors"), 0);
    EXPECT_GT(Int(station, "length_errors"), 0);
    EXPECT_GT(Int(station.value(QLatin1String("exceptions")).toObject(), "4"), 0);
}

// Replies that come after their time-out must not be taken for the answer
// to a later request: the two blocks hold different values. They come 70 ms
// after a request, within the host's 50 ms time-out plus its late guard.
TEST(FaultInjection, LateRepliesAreDiscarded) {
    SimProcess sim(SimOptions("--static --delay 0.3 --delay-ms 70 --seed 3"));
    const QStringList vars = Split("--var name=a,area=3,address=0 --var name=b,area=3,address=400 "
                                   "--timeout 50");
    ASSERT_EQ(PollOn(sim, vars + Split("--write a=1 --write b=2 --retries 50")).exitCode, 0);
    const ToolRun run = PollOn(sim, vars + Split("--cycles 20 --json --retries 0"));
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    for (const QJsonObject &cycle : JsonLines(run.out)) {
        for (const QJsonValue &value : cycle.value(QLatin1String("values")).toArray()) {
            const QJsonObject v = value.toObject();
            if (v.value(QLatin1String("age_ms")).isNull())
                continue;
            const double shown = v.value(QLatin1String("values")).toArray().at(0).toDouble();
            EXPECT_EQ(shown,
                      v.value(QLatin1String("name")).toString() == QLatin1String("a") ? 1 : 2);
        }
    }
}

// Values as the plant reads them, through the simulator's registers: each
// type and order written and read back, the words on the device seen
// through plain uint16 variables at the same place, and a bit field's write
// merged with its register as read.
TEST(EngineeringValues, WrittenAndReadBackThroughTheSimulator) {
    SimProcess sim(SimOptions("--static"));
    QTemporaryDir dir;
    const QString vars = dir.filePath(QStringLiteral("plant.json"));
    QFile file(vars);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"({"variables": [
        {"name": "temp", "area": 3, "address": "100", "type": "int16", "scale": 0.1,
         "offset": -40, "unit": "°C"},
        {"name": "label", "area": 3, "address": "110", "type": "string", "count": 4},
        {"name": "tag", "area": 3, "address": "120", "type": "string", "count": 2,
         "byte_order": "swapped"},
        {"name": "word", "area": 3, "address": "130"},
        {"name": "run", "area": 3, "address": "130", "bit": 0, "writable_bit": true},
        {"name": "mode", "area": 3, "address": "130", "bits": "4:4", "writable_bit": true},
        {"name": "energy", "area": 3, "address": "140", "type": "uint64", "order": "DCBA"},
        {"name": "ratio", "area": 3, "address": "150", "type": "float64", "order": "CDAB"},
        {"name": "level", "area": 3, "address": "160", "type": "float32", "order": "BADC"},
        {"name": "words", "area": 3, "address": "110", "count": 30}
    ]})");
    file.close();
    const QStringList fromFile = {QStringLiteral("--vars"), vars};
    const ToolRun run = PollOn(
        sim, fromFile +
                 Split("--write temp=21.5 --write label=PUMP-7 --write tag=AB --write word=0x00F0 "
                       "--write run=1 --write mode=10 --write energy=1234567890123 "
                       "--write ratio=0.1 --write level=0.1 --read temp --read label --read tag "
                       "--read word --read run --read mode --read energy --read ratio "
                       "--read level --read words"));
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    const QStringList lines = run.out.split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 20) << run.out.toStdString();
    EXPECT_EQ(lines.mid(0, 18).join(QLatin1Char('\n')).toStdString(),
              "wrote temp = 21.5 °C (0x0267)\n"
              "wrote label = \"PUMP-7\" (0x50554D502D370000)\n"
              "wrote tag = \"AB\" (0x42410000)\n"
              "wrote word = 240 (0x00F0)\n"
              "wrote run = 1 (0x00F1)\n"   // merged with 0x00F0 as read
              "wrote mode = 10 (0x00A1)\n" // and with 0x00F1
              "wrote energy = 1234567890123 (0x0000011F71FB04CB)\n"
              "wrote ratio = 0.1 (0x3FB999999999999A)\n"
              "wrote level = 0.1 (0x3DCCCCCD)\n"
              "temp = 21.5 °C (0x0267)\n"
              "label = \"PUMP-7\" (0x50554D502D370000)\n"
              "tag = \"AB\" (0x42410000)\n"
              "word = 161 (0x00A1)\n"
              "run = 1 (0x00A1)\n"
              "mode = 10 (0x00A1)\n"
              "energy = 1234567890123 (0x0000011F71FB04CB)\n"
              "ratio = 0.1 (0x3FB999999999999A)\n"
              "level = 0.1 (0x3DCCCCCD)");
    // The registers as the device holds them, from word 55 on: the string
    // high byte first, the swapped one low byte first, the uint64 DCBA, the
    // float64 CDAB, the float32 BADC.
    const QStringList words = lines[18].mid(lines[18].indexOf(QLatin1Char('(')) + 1).split(' ');
    ASSERT_EQ(words.size(), 30) << lines[18].toStdString();
    const auto at = [&words](int word, int count) {
        return words.mid(word - 55, count).join(QLatin1Char(' ')).toStdString();
    };
    EXPECT_EQ(at(55, 4), "0x5055 0x4D50 0x2D37 0x0000");
    EXPECT_EQ(at(60, 2), "0x4241 0x0000");
    EXPECT_EQ(at(70, 4), "0xCB04 0xFB71 0x1F01 0x0000");
    EXPECT_EQ(at(75, 4), "0x999A 0x9999 0x9999 0x3FB9");
    EXPECT_EQ(at(80, 2), "0xCC3D 0xCDCC");

    // A cycle's plain lines and JSON show the engineering value; JSON keeps
    // the raw number, and a float32 reads 0.1 there too.
    const ToolRun once = PollOn(sim, fromFile + Split("--once"));
    ASSERT_EQ(once.exitCode, 0) << once.err.toStdString();
    EXPECT_TRUE(once.out.contains(QStringLiteral(
        "\ntemp station=1 address=3:100 int16=21.5 unit=°C hex=0x0267 read=04:30067 ")))
        << once.out.toStdString();
    EXPECT_TRUE(
        once.out.contains(QLatin1String("\nmode station=1 address=3:130 uint16/bits4:4=10 ")));
    const ToolRun json = PollOn(sim, fromFile + Split("--cycles 1 --json"));
    ASSERT_EQ(json.exitCode, 0) << json.err.toStdString();
    EXPECT_TRUE(json.out.contains(
        QLatin1String(R"("name":"level","raw":[0.1],"station":1,"status":"good","type":"float32",)"
                      R"("values":[0.1]})")))
        << json.out.toStdString();
    EXPECT_TRUE(json.out.contains(
        QStringLiteral(R"("name":"temp","raw":[615],"station":1,"status":"good","type":"int16",)"
                       R"("unit":"°C","values":[21.5]})")))
        << json.out.toStdString();
}

// ---- --tables separate ----

// The simulator with separate tables answers every request as libmodbus's
// own slave does with four tables of its own, each from 0: byte for byte,
// for a sequence of writes through each function and reads of every table,
// at the numbers written and at those that are their twins in combined tables.
TEST(SeparateTables, TheSimulatorAnswersAsLibmodbusWithFourTablesOfItsOwn) {
    SimProcess sim(SimOptions("--static --tables separate"));
    ModbusPtySlave peer({1}, false, SlaveTables::FromZero);
    RawLine simLine(sim.Link());
    RawLine peerLine(peer.DevicePath().toStdString());
    const struct {
        const char *what;
        const char *request; // without the CRC
        size_t replyLength;
    } steps[] = {
        {"06 holding register 100", "01 06 00 64 12 34", 8},
        {"16 holding registers 5-6", "01 10 00 05 00 02 04 00 07 00 08", 8},
        {"05 coil 70", "01 05 00 46 FF 00", 8},
        {"15 coils 65-66", "01 0F 00 41 00 02 01 03", 8},
        {"03 holding registers 99-101", "01 03 00 63 00 03", 11},
        {"04 input registers 99-101", "01 04 00 63 00 03", 11},
        {"04 input registers 55541-55542, twins of 5-6", "01 04 D8 F5 00 02", 9},
        {"03 holding register 40100", "01 03 9C A4 00 01", 7},
        {"01 coils 64-71", "01 01 00 40 00 08", 6},
        {"02 discrete inputs 64-71", "01 02 00 40 00 08", 6},
        {"02 discrete inputs 10064-10071, twins of 64-71", "01 02 27 50 00 08", 6},
        {"03 of 126 registers", "01 03 00 00 00 7E", 5},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.what);
        const Bytes request = WithCrc(FromHex(step.request));
        const Bytes fromPeer = peerLine.Exchange(request, step.replyLength);
        ASSERT_EQ(fromPeer.size(), step.replyLength) << ToHex(fromPeer);
        EXPECT_EQ(ToHex(simLine.Exchange(request, step.replyLength)), ToHex(fromPeer));
    }
}

// vantor-poll through the simulator: a holding register is written with 06
// and read with 03 at its own number; the input register of that number is
// another one, and a Modbus master finds the value in the holding register.
TEST(SeparateTables, AHoldingRegisterIsWrittenAndReadAtItsOwnNumber) {
    SimProcess sim(SimOptions("--static --tables separate"));
    const ToolRun run =
        PollOn(sim, Split("--var name=setpoint,holding_register=100 --var "
                          "name=other,input_register=100 --write setpoint=4660 --read setpoint "
                          "--once --trace"));
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_TRUE(run.out.startsWith(QLatin1String("wrote setpoint = 4660 (0x1234)\n"
                                                 "setpoint = 4660 (0x1234)\n")))
        << run.out.toStdString();
    EXPECT_TRUE(run.out.contains(QLatin1String(
        "\nsetpoint station=1 address=holding_register:100 uint16=4660 hex=0x1234 read=03:100 "
        "write=06:100 age=")))
        << run.out.toStdString();
    EXPECT_TRUE(run.out.contains(QLatin1String(
        "\nother station=1 address=input_register:100 uint16=0 hex=0x0000 read=04:100 write=- ")))
        << run.out.toStdString();
    EXPECT_TRUE(run.err.contains(QLatin1String(" tx st1 01 06 00 64 12 34 ")))
        << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QLatin1String(" tx st1 01 03 00 64 00 01 ")))
        << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QLatin1String(" rx st1 01 03 02 12 34 ")))
        << run.err.toStdString();

    RawLine line(sim.Link());
    EXPECT_EQ(ToHex(line.Exchange(WithCrc(FromHex("01 03 00 64 00 01")), 7)),
              ToHex(WithCrc(FromHex("01 03 02 12 34"))));
}

struct SimBadInput {
    const char *args;
    int exitCode;
    const char *message;
};

class SimulatorBadInput : public ::testing::TestWithParam<SimBadInput> {};

TEST_P(SimulatorBadInput, GetsAMessageAndItsExitCode) {
    const Finished run = RunSimulator(Words(GetParam().args));
    EXPECT_EQ(run.exitCode, GetParam().exitCode) << run.err;
    EXPECT_EQ(run.err.rfind("vantor-sim: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(GetParam().message), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, SimulatorBadInput,
                         ::testing::Values(SimBadInput{"", 2, "--pty"},
                                           SimBadInput{"--pty /tmp/x --bogus", 2, "--bogus"},
                                           SimBadInput{"--pty /tmp/x --drop 2", 2, "--drop"},
                                           SimBadInput{"--pty /tmp/x --baud 12345", 2, "--baud"},
                                           SimBadInput{"--pty /nonexistent/dir/link", 1,
                                                       "/nonexistent/dir/link"}));

} // namespace
} // namespace vantor::test
