// How statuses read wherever a value or a station is shown.
#include "console/report.h"
#include "engine/snapshot_json.h"
#include "engine/table_rewrite.h"
#include "variable_specs.h"

#include <gtest/gtest.h>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>

namespace vantor::poll {
namespace {

struct StatusCase {
    ValueStatus status;
    int exceptionCode;
    bool read; // has an age
    const char *text;
    const char *json;
};

class ValueStatusText : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ValueStatusText, ReadsTheSameInTextAndJson) {
    const StatusCase &c = GetParam();
    Variable var;
    var.name = QStringLiteral("v");
    var.addressText = QStringLiteral("0");
    ValueSnapshot value;
    value.var = &var;
    value.raw = QByteArray(2, '\0');
    value.status = c.status;
    value.exceptionCode = c.exceptionCode;
    if (c.read)
        value.age = std::chrono::milliseconds(1500);
    EXPECT_EQ(StatusText(value), QLatin1String(c.text));
    const QJsonObject o = ValueObject(value);
    EXPECT_EQ(o.value(QLatin1String("status")).toString(), QLatin1String(c.json));
    EXPECT_EQ(o.value(QLatin1String("age_ms")).isNull(), !c.read);
    EXPECT_EQ(o.contains(QLatin1String("exception")), c.status == ValueStatus::BadAddress);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, ValueStatusText,
    ::testing::Values(
        StatusCase{ValueStatus::Good, 0, true, "good", "good"},
        StatusCase{ValueStatus::None, 0, false, "no value yet", "none"},
        StatusCase{ValueStatus::BadAddress, 2, false, "bad address (exception 02)", "bad-address"},
        StatusCase{ValueStatus::BadAddress, 3, true, "bad address (exception 03)", "bad-address"},
        // The last value stays shown, with its age.
        StatusCase{ValueStatus::Offline, 0, true, "station offline", "offline"}));

TEST(StationStateText, OfflineSaysWhenTheNextProbeGoesOut) {
    StationHealth h;
    h.state = StationState::Retrying;
    EXPECT_EQ(StationStateText(h), QStringLiteral("retrying"));
    h.state = StationState::Offline;
    h.offlineFor = std::chrono::seconds(3);
    h.nextProbeIn = std::chrono::milliseconds(7200);
    EXPECT_EQ(StationStateText(h), QStringLiteral("offline, next probe in 8 s"));
    h.nextProbeIn = std::chrono::milliseconds(400);
    EXPECT_EQ(StationStateText(h), QStringLiteral("offline, next probe in 0.4 s"));
}

// A lost link takes every station offline: the table says why, not when a
// probe goes, and the JSON gives the reason and how long since.
TEST(StationStateText, OfflineForALostLinkSaysSo) {
    StationHealth h;
    h.state = StationState::Offline;
    h.reason = QStringLiteral("link lost");
    h.offlineFor = std::chrono::milliseconds(2500);
    h.nextProbeIn = std::chrono::milliseconds(400); // of a demotion kept meanwhile
    EXPECT_EQ(StationStateText(h), QStringLiteral("offline: link lost"));
    const QJsonObject o = StationJson(3, h);
    EXPECT_EQ(o.value(QLatin1String("state")).toString(), QStringLiteral("offline"));
    EXPECT_EQ(o.value(QLatin1String("reason")).toString(), QStringLiteral("link lost"));
    EXPECT_EQ(o.value(QLatin1String("since_ms")).toDouble(), 2500);
}

// A station whose set-up failed answers, but stays retrying until it went
// through: the table says why and when it is tried again, the JSON too.
TEST(StationStateText, RetryingSaysThatTheSetUpFailedAndWhenItIsTriedAgain) {
    StationHealth h;
    h.state = StationState::Retrying;
    h.reason = QStringLiteral("setup failed");
    h.setupFailure = QStringLiteral("set-up write \"mode\" failed: exception 2");
    h.nextSetupIn = std::chrono::milliseconds(1500);
    h.setupFailures = 2;
    EXPECT_EQ(StationStateText(h), QStringLiteral("retrying: setup failed, next set-up in 2 s"));
    const QJsonObject o = StationJson(1, h);
    EXPECT_EQ(o.value(QLatin1String("state")).toString(), QStringLiteral("retrying"));
    EXPECT_EQ(o.value(QLatin1String("reason")).toString(), QStringLiteral("setup failed"));
    EXPECT_EQ(o.value(QLatin1String("setup_failure")).toString(), h.setupFailure);
    EXPECT_EQ(o.value(QLatin1String("next_setup_ms")).toDouble(), 1500);
    EXPECT_EQ(o.value(QLatin1String("setup_failures")).toDouble(), 2);
    EXPECT_FALSE(StationJson(1, StationHealth{}).contains(QLatin1String("reason")));
}

// With --timeout auto the health gives the station's time-out, whether it
// is learnt, and how long ago a learnt one last changed; without, nothing.
TEST(StationJson, GivesTheLearntTimeOutAndItsAge) {
    const struct {
        std::optional<TimeoutHealth> timeout;
        QJsonValue ms, learnt, ago; // undefined: not in the health
    } cases[] = {
        {std::nullopt, QJsonValue::Undefined, QJsonValue::Undefined, QJsonValue::Undefined},
        {TimeoutHealth{std::chrono::milliseconds(200), false, std::nullopt}, 200, false,
         QJsonValue::Undefined},
        {TimeoutHealth{std::chrono::microseconds(13078), true, std::chrono::milliseconds(2500)},
         13.078, true, 2500},
    };
    for (const auto &c : cases) {
        StationHealth h;
        h.timeout = c.timeout;
        const QJsonObject o = StationJson(1, h);
        EXPECT_EQ(o.value(QLatin1String("timeout_ms")), c.ms);
        EXPECT_EQ(o.value(QLatin1String("timeout_learnt")), c.learnt);
        EXPECT_EQ(o.value(QLatin1String("timeout_changed_ms_ago")), c.ago);
    }
}

TEST(SetupLine, NamesTheStationTheWriteItsPlaceAndValueAndTheOutcome) {
    SetupWrite write;
    write.target = Vars({"name=mode,holding_register=100"}).first();
    write.text = QStringLiteral("3");
    SetupNote note{2, &write, true, QString()};
    EXPECT_EQ(SetupLine(note), QStringLiteral("station 2: set-up write \"mode\" "
                                              "(holding_register:100 = 3) acknowledged"));
    note.ok = false;
    note.failure = QStringLiteral("gave up on station 2 after 3 tries (no reply)");
    EXPECT_EQ(SetupLine(note), QStringLiteral("station 2: set-up write \"mode\" "
                                              "(holding_register:100 = 3) failed: gave up on "
                                              "station 2 after 3 tries (no reply)"));
}

Snapshot SnapshotOf(const QList<Variable> &vars) {
    Snapshot snapshot;
    for (const Variable &var : vars) {
        ValueSnapshot value;
        value.var = &var;
        value.raw = QByteArray(var.IsBitArea() ? var.Units() : 2 * var.Units(), '\0');
        value.readPlace = WireReadText(var);
        value.writePlace = WireWriteText(var, 123);
        snapshot.values << value;
    }
    snapshot.stations[1].state = StationState::Online;
    return snapshot;
}

// A two-register variable's read/write range is the longest entry of its
// column; every column after it must still start where its header does.
TEST(LiveTable, EveryColumnStartsWhereItsHeaderDoes) {
    const QList<Variable> vars =
        Vars({"name=short,area=3,address=0",
              "name=a_much_longer_name_than_usual,area=3,address=20,type=uint32",
              "name=table,holding_register=100,type=uint32"});
    const QStringList lines = RenderTable(SnapshotOf(vars), QStringLiteral("title")).split('\n');
    const QString header = lines[2];
    for (int row : {3, 4, 5})
        for (const char *column : {"area:address", "type", "hex", "status"}) {
            const int at = header.indexOf(QLatin1String(column));
            ASSERT_GT(at, 0) << column;
            EXPECT_EQ(lines[row][at - 1], QLatin1Char(' ')) << column << " in " << row;
            EXPECT_NE(lines[row][at], QLatin1Char(' ')) << column << " in " << row;
        }
    EXPECT_TRUE(lines[4].contains(QLatin1String(" 3:20 ")));
    EXPECT_TRUE(lines[4].contains(QLatin1String(" 04:30027-30028 16:40027-40028 ")));
    EXPECT_TRUE(lines[5].contains(QLatin1String(" holding_register:100 ")));
    EXPECT_TRUE(lines[5].contains(QLatin1String(" 03:100-101 16:100-101 ")));
}

// Plain lines and JSON name a variable's place with the keys it was given by.
TEST(PlainLines, NameTheTableAndWhereTheRequestsGo) {
    const QList<Variable> vars =
        Vars({"name=w,area=3,address=20", "name=c,coil=7", "name=i,input_register=3,count=2"});
    const Snapshot snapshot = SnapshotOf(vars);
    const QStringList lines = RenderPlainValues(snapshot).split('\n');
    EXPECT_TRUE(lines[0].startsWith(QLatin1String("w station=1 address=3:20 uint16=0 hex=0x0000 "
                                                  "read=04:30027 write=06:40027 ")))
        << lines[0].toStdString();
    EXPECT_TRUE(lines[1].startsWith(QLatin1String("c station=1 address=coil:7 bool=0 hex=0x0 "
                                                  "read=01:7 write=05:7 ")))
        << lines[1].toStdString();
    EXPECT_TRUE(lines[2].contains(QLatin1String(" address=input_register:3 ")));
    EXPECT_TRUE(lines[2].contains(QLatin1String(" read=04:3-4 write=- ")));

    const QJsonObject area = ValueObject(snapshot.values[0]);
    EXPECT_EQ(area.value(QLatin1String("area")).toInt(), 3);
    EXPECT_EQ(area.value(QLatin1String("address")).toString(), QStringLiteral("20"));
    const QJsonObject coil = ValueObject(snapshot.values[1]);
    EXPECT_EQ(coil.value(QLatin1String("coil")).toInt(-1), 7);
    EXPECT_FALSE(coil.contains(QLatin1String("area")));
    EXPECT_FALSE(coil.contains(QLatin1String("address")));
}

// Every door shows the same engineering value: the one-shot line, the plain
// lines, the table and the JSON, which keeps the raw number too.
TEST(EngineeringValues, ReadTheSameInEveryOutput) {
    const struct {
        const char *spec;
        const char *rawHex;
        const char *oneShot;
        const char *plain; // a part of the plain line
        const char *json;  // "values", "raw" and "unit" as written out
    } cases[] = {
        {"name=t,area=3,address=0,type=int16,scale=0.1,offset=-40,unit=C", "6702",
         "t = 21.5 C (0x0267)", " int16=21.5 unit=C hex=0x0267 ",
         R"("raw":[615],"unit":"C","values":[21.5])"},
        {"name=f,area=3,address=0,type=float32", "cc3dcdcc", "f = 0.1 (0x3DCCCCCD)",
         " float32=0.1 hex=0x3DCCCCCD ", R"("raw":[0.1],"values":[0.1])"},
        {"name=r,area=3,address=0,bit=3", "0800", "r = 1 (0x0008)", " uint16/bit3=1 hex=0x0008 ",
         R"("raw":[1],"values":[1])"},
        {"name=s,area=3,address=0,type=string,count=3", "45484c4c004f",
         R"(s = "HELLO" (0x48454C4C4F00))", R"( string="HELLO" hex=0x48454C4C4F00 )",
         R"("values":["HELLO"])"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.spec);
        const QList<Variable> vars = Vars({c.spec});
        ValueSnapshot value;
        value.var = &vars[0];
        value.raw = QByteArray::fromHex(c.rawHex);
        Snapshot snapshot;
        snapshot.values << value;
        EXPECT_EQ(OneShotLine(vars[0], value.raw).toStdString(), c.oneShot);
        EXPECT_TRUE(RenderPlainValues(snapshot).contains(QLatin1String(c.plain)))
            << RenderPlainValues(snapshot).toStdString();
        QJsonObject shown;
        const QJsonObject o = ValueObject(value);
        for (const char *key : {"raw", "unit", "values"})
            if (o.contains(QLatin1String(key)))
                shown.insert(QLatin1String(key), o.value(QLatin1String(key)));
        const QByteArray json = QJsonDocument(shown).toJson(QJsonDocument::Compact);
        EXPECT_EQ(json.mid(1, json.size() - 2).toStdString(), c.json);
    }
    const QList<Variable> vars = Vars({cases[0].spec});
    ValueSnapshot value;
    value.var = &vars[0];
    value.raw = QByteArray::fromHex(cases[0].rawHex);
    Snapshot snapshot;
    snapshot.values << value;
    const QStringList lines = RenderTable(snapshot, QStringLiteral("title")).split('\n');
    EXPECT_TRUE(lines[2].contains(QLatin1String(" value unit ")));
    EXPECT_TRUE(lines[3].contains(QLatin1String(" 21.5 C "))) << lines[3].toStdString();
}

// The share of the line over the last minute, as each output shows it: a
// percentage in the table's "bus %" columns, a fraction by window in JSON.
TEST(BusLoadShown, InTheTableAsAPercentageAndInJsonByWindow) {
    const QList<Variable> vars = Vars({"name=big,area=3,address=0", "name=small,area=3,address=2"});
    Snapshot snapshot = SnapshotOf(vars);
    snapshot.values[0].busLoad.shares = {0.6, 0.5, 0.25};
    snapshot.values[1].busLoad.shares = {0.0125, 0, 0};
    snapshot.stations[1].busLoad.shares = {0.6125, 0.5, 0.25};
    snapshot.stats.busLoad.shares = {0.6125, 0.5, 0.25};

    const QStringList lines = RenderTable(snapshot, QStringLiteral("title")).split('\n');
    const int column = lines[2].indexOf(QLatin1String("bus %"));
    ASSERT_GT(column, 0);
    // Numbers stand right-aligned under the header's end.
    const int end = column + int(QStringLiteral("bus %").size());
    EXPECT_EQ(lines[3].mid(end - 4, 4), QStringLiteral("60.0"));
    EXPECT_EQ(lines[4].mid(end - 3, 3), QStringLiteral("1.3"));
    const QString stations = StationLines(snapshot);
    EXPECT_TRUE(stations.split('\n')[0].contains(QLatin1String("bus %")));
    EXPECT_TRUE(stations.split('\n')[1].contains(QLatin1String(" 61.3 ")));
    EXPECT_TRUE(StatsLine(snapshot).endsWith(QLatin1String("bus 61.3 %")));

    const QJsonObject json = CycleJson(snapshot);
    const QJsonObject big = json.value(QLatin1String("values")).toArray()[0].toObject();
    const QJsonObject load = big.value(QLatin1String("bus_load")).toObject();
    EXPECT_EQ(load.value(QLatin1String("1m")).toDouble(), 0.6);
    EXPECT_EQ(load.value(QLatin1String("5m")).toDouble(), 0.5);
    EXPECT_EQ(load.value(QLatin1String("15m")).toDouble(), 0.25);
    const QJsonObject station = json.value(QLatin1String("stations")).toArray()[0].toObject();
    EXPECT_EQ(station.value(QLatin1String("bus_load")).toObject().value(QLatin1String("1m")),
              0.6125);
    EXPECT_EQ(json.value(QLatin1String("bus_load")).toObject().value(QLatin1String("15m")), 0.25);
}

TEST(PlanJson, GivesTheCyclesLeastWireTimeAndEachBlocksShare) {
    Snapshot snapshot;
    snapshot.cycleBlocks << CycleBlock{1,   QStringLiteral("03:0-122"),    8,
                                       251, std::chrono::milliseconds(30), {QStringLiteral("a")}}
                         << CycleBlock{2, QStringLiteral("04:5"),        8,
                                       7, std::chrono::milliseconds(10), {QStringLiteral("b")}};
    const QJsonObject plan = PlanJson(snapshot);
    EXPECT_EQ(plan.value(QLatin1String("cycle_min_ms")).toDouble(), 40);
    const QJsonArray blocks = plan.value(QLatin1String("blocks")).toArray();
    ASSERT_EQ(blocks.size(), 2);
    EXPECT_EQ(blocks[0].toObject().value(QLatin1String("share")).toDouble(), 0.75);
    EXPECT_EQ(blocks[0].toObject().value(QLatin1String("read")).toString(),
              QStringLiteral("03:0-122"));
    EXPECT_EQ(blocks[1].toObject().value(QLatin1String("share")).toDouble(), 0.25);
    EXPECT_EQ(blocks[1].toObject().value(QLatin1String("min_ms")).toDouble(), 10);
}

} // namespace
} // namespace vantor::poll
