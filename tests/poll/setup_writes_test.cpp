// A variables file's "setup" list: each write's table, number, value and
// name as they are taken, stations given to them as to variables, and what
// is refused, naming the entry and the key.
#include "config/options.h"
#include "config/setup_writes.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace vantor::poll {
namespace {

QList<SetupWrite> SetupOf(const char *text) {
    QList<SetupWrite> writes;
    QString error;
    EXPECT_TRUE(ParseSetupJson(text, QStringLiteral("f.json"), &writes, &error))
        << error.toStdString();
    return writes;
}

TEST(SetupList, TakesEachWriteInOrderWithItsTableNumberAndValue) {
    const QList<SetupWrite> writes = SetupOf(R"({"setup": [
        {"holding_register": 100, "value": 3, "name": "mode"},
        {"coil": 7, "value": true, "station": 2},
        {"holding_register": 10, "value": -2, "type": "int16"},
        {"holding_register": 20, "value": 1.5, "type": "float32", "order": "CDAB"}
    ], "variables": []})");
    ASSERT_EQ(writes.size(), 4);
    EXPECT_EQ(writes[0].target.name, QStringLiteral("mode"));
    EXPECT_EQ(writes[0].target.table, ModbusTable::HoldingRegisters);
    EXPECT_EQ(writes[0].target.tableNumber, 100);
    EXPECT_EQ(writes[0].raw,
              QByteArray::fromHex("0300")); // host encoding: each register low byte first
    EXPECT_FALSE(writes[0].target.stationGiven);
    EXPECT_EQ(writes[1].target.table, ModbusTable::Coils);
    EXPECT_EQ(writes[1].target.name, QStringLiteral("coil 7")); // named by its place
    EXPECT_EQ(writes[1].target.station, 2);
    EXPECT_EQ(writes[1].raw, QByteArray(1, '\1'));
    EXPECT_EQ(writes[1].text, QStringLiteral("1"));
    EXPECT_EQ(writes[2].raw, QByteArray::fromHex("FEFF"));
    EXPECT_EQ(writes[3].raw, QByteArray::fromHex("0000C03F")); // 1.5 with the low word first
    for (const SetupWrite &write : writes)
        EXPECT_TRUE(write.target.writeOnly);
}

TEST(SetupList, IsEmptyWithoutTheKey) { EXPECT_TRUE(SetupOf(R"({"variables": []})").isEmpty()); }

struct BadSetup {
    const char *list;
    const char *message;
};

class BadSetupList : public ::testing::TestWithParam<BadSetup> {};

TEST_P(BadSetupList, IsRefusedNamingTheEntryAndKey) {
    QList<SetupWrite> writes;
    QString error;
    const QByteArray text = QByteArray(R"({"variables": [], "setup": )") + GetParam().list + "}";
    EXPECT_FALSE(ParseSetupJson(text, QStringLiteral("f.json"), &writes, &error));
    EXPECT_TRUE(error.contains(QLatin1String(GetParam().message))) << error.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadSetupList,
    ::testing::Values(
        BadSetup{R"({"holding_register": 1, "value": 1})", "f.json: setup: expected a list"},
        BadSetup{R"([3])", "f.json: setup[0]: expected an object"},
        BadSetup{R"([{"holding_register": 1}])", "f.json: setup[0]: key \"value\" is missing"},
        BadSetup{R"([{"value": 1}])", "give one of \"holding_register\" and \"coil\""},
        BadSetup{R"([{"coil": 1, "holding_register": 1, "value": 1}])", "give one of"},
        BadSetup{R"([{"input_register": 1, "value": 1}])", "unknown key \"input_register\""},
        BadSetup{R"([{"area": 3, "address": "0", "value": 1}])", "unknown key \"address\""},
        BadSetup{R"([{"holding_register": 1, "value": 1}, {"holding_register": 2, "value": "x"}])",
                 "f.json: setup[1]: key \"value\" must be a number"},
        BadSetup{R"([{"holding_register": 1, "value": 70000}])",
                 "key \"value\": \"70000\" is not a uint16 value"},
        BadSetup{R"([{"holding_register": 70000, "value": 1}])",
                 "key \"holding_register\" must be between 0 and 65535"},
        BadSetup{R"([{"coil": 1, "value": 2}])", "key \"value\": "},
        BadSetup{R"([{"holding_register": 1, "value": 1, "name": "a=b"}])",
                 "key \"name\" must be a non-empty text"}));

QStringList Args(const QString &line) {
    return QStringList{QStringLiteral("vantor-poll")} +
           line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

class SetupOptions : public ::testing::Test {
  protected:
    ParseStatus Parse(const char *json, const QString &more, Options *o, QString *error) {
        const QString path = dir_.filePath(QStringLiteral("vars.json"));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(json);
        file.close();
        return ParseOptions(
            Args(QStringLiteral("--device /dev/ttyS0 --vars %1 %2").arg(path, more)), o, error);
    }
    QTemporaryDir dir_;
};

// A write without a station goes to --station, as a variable does.
TEST_F(SetupOptions, TheWritesGetTheirStationsAsTheVariablesDo) {
    Options o;
    QString error;
    ASSERT_EQ(Parse(R"({"setup": [{"holding_register": 1, "value": 1},
                                  {"coil": 2, "value": 0, "station": 4}],
                       "variables": [{"name": "a", "holding_register": 1},
                                     {"name": "b", "holding_register": 1, "station": 4}]})",
                    "--station 3 --multi-station", &o, &error),
              ParseStatus::Ok)
        << error.toStdString();
    ASSERT_EQ(o.setup.size(), 2);
    EXPECT_EQ(o.setup[0].target.station, 3);
    EXPECT_EQ(o.setup[1].target.station, 4);
}

TEST_F(SetupOptions, AreRefusedWhereTheyCouldNotGo) {
    const struct {
        const char *json;
        const char *more;
        const char *message;
    } cases[] = {
        {R"({"setup": [{"holding_register": 1, "value": 1, "station": 2}],
             "variables": [{"name": "a", "holding_register": 1}]})",
         "", "setup write \"holding_register 1\" names station 2, but single-station mode"},
        {R"({"setup": [{"holding_register": 1, "value": 1, "station": 2}],
             "variables": [{"name": "a", "holding_register": 1}]})",
         "--multi-station", "names station 2, which has no variables to poll"},
        {R"({"setup": [{"holding_register": 1, "value": 1}],
             "variables": [{"name": "a", "area": 3, "address": "0"}]})",
         "--variant sum",
         "setup write \"holding_register 1\" names a Modbus table, which "
         "--variant sum cannot reach"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        Options o;
        QString error;
        EXPECT_EQ(Parse(c.json, QLatin1String(c.more), &o, &error), ParseStatus::Error);
        EXPECT_TRUE(error.contains(QLatin1String(c.message))) << error.toStdString();
    }
}

} // namespace
} // namespace vantor::poll
