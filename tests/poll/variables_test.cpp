#include "config/options.h"
#include "config/variables.h"

#include <gtest/gtest.h>

#include <QtCore/QTemporaryDir>
#include <QtCore/QTemporaryFile>

#include <sys/stat.h>

namespace vantor::poll {
namespace {

TEST(VariablesFile, ReadsEveryKeyAndAppliesDefaults) {
    const QByteArray text = R"({"variables": [
        {"name": "speed", "station": 4, "area": 3, "address": "200", "count": 2,
         "type": "float32", "order": "low-first"},
        {"name": "door", "area": 1, "address": "3.6"}
    ]})";
    QList<Variable> vars;
    QString error;
    ASSERT_TRUE(ParseVariablesJson(text, QStringLiteral("f.json"), &vars, &error))
        << error.toStdString();
    ASSERT_EQ(vars.size(), 2);
    EXPECT_EQ(vars[0].name, QStringLiteral("speed"));
    EXPECT_EQ(vars[0].station, 4);
    EXPECT_TRUE(vars[0].stationGiven);
    EXPECT_EQ(vars[0].type, ValueType::Float32);
    EXPECT_EQ(vars[0].order, WordOrder::LowFirst);
    EXPECT_EQ(vars[0].FirstUnit(), 100);
    EXPECT_EQ(vars[0].Units(), 4); // two 32-bit values
    EXPECT_FALSE(vars[1].stationGiven);
    EXPECT_EQ(vars[1].type, ValueType::Bool);
    EXPECT_EQ(vars[1].order, WordOrder::HighFirst);
    EXPECT_EQ(vars[1].FirstUnit(), 30);
    EXPECT_EQ(vars[1].Units(), 1);
}

struct BadFile {
    const char *text;
    const char *message; // a part the error must contain
};

class BadVariablesFile : public ::testing::TestWithParam<BadFile> {};

TEST_P(BadVariablesFile, IsRefusedNamingTheLineOrKey) {
    QList<Variable> vars;
    QString error;
    EXPECT_FALSE(ParseVariablesJson(GetParam().text, QStringLiteral("f.json"), &vars, &error));
    EXPECT_TRUE(error.startsWith(QLatin1String("f.json: "))) << error.toStdString();
    EXPECT_TRUE(error.contains(QLatin1String(GetParam().message))) << error.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadVariablesFile,
    ::testing::Values(
        BadFile{"{\"variables\": [\n  {\"name\": \"a\",\n   \"area\": 3 \"address\": \"0\"}]}",
                "line 3, column"},
        BadFile{"", "line 1, column 1"},
        BadFile{"[]", "expected an object with a \"variables\" array"},
        BadFile{R"({"variables": [], "device": "x"})", "unknown key \"device\""},
        BadFile{R"({"variables": [7]})", "variables[0]: expected an object"},
        BadFile{R"({"variables": [{"name": "a", "area": 3}]})",
                "variables[0] (\"a\"): key \"address\" is missing"},
        BadFile{R"({"variables": [{"name": "a", "area": 3, "address": "0", "adress": "2"}]})",
                "unknown key \"adress\""},
        BadFile{R"({"variables": [{"name": "a", "area": 4, "address": "0"}]})",
                "key \"area\" must be between 0 and 3, not 4"},
        BadFile{R"({"variables": [{"name": "a", "area": 3, "address": 200}]})",
                "key \"address\" must be a text"},
        BadFile{R"({"variables": [{"name": "a", "area": 3, "address": "201"}]})", "\"201\" is odd"},
        BadFile{R"({"variables": [{"name": "a", "area": 3, "address": "x1"}]})",
                "not a word address"},
        BadFile{R"({"variables": [{"name": "a", "area": 1, "address": "5"}]})",
                "not a bit address of the form byte.bit"},
        BadFile{R"({"variables": [{"name": "a", "area": 2, "address": "1.8"}]})",
                "not a bit address"},
        BadFile{
            R"({"variables": [{"name": "a", "area": 3, "address": "131070", "type": "int32"}]})",
            "runs past the end of area 3"},
        BadFile{R"({"variables": [{"name": "a", "area": 3, "address": "0", "station": 0}]})",
                "key \"station\" must be between 1 and 247"},
        BadFile{R"({"variables": [{"name": "a", "area": 3, "address": "0", "count": 1.5}]})",
                "key \"count\" must be a whole number"},
        BadFile{R"({"variables": [{"name": "a", "area": 3, "address": "0", "type": "int8"}]})",
                "unknown type \"int8\""},
        BadFile{R"({"variables": [{"name": "a", "area": 3, "address": "0", "type": "bool"}]})",
                "area 3 holds words"},
        BadFile{R"({"variables": [{"name": "a", "area": 0, "address": "0.0", "type": "int16"}]})",
                "area 0 holds bits"},
        BadFile{R"({"variables": [{"name": "a", "area": 3, "address": "0", "order": "big"}]})",
                "unknown word order \"big\""},
        BadFile{R"({"variables": [{"name": "", "area": 3, "address": "0"}]})",
                "key \"name\" must be a non-empty text"},
        BadFile{R"({"variables": [{"name": "a", "area": 3, "coil": 4}]})",
                "give either \"area\" and \"address\" or one of"},
        BadFile{R"({"variables": [{"name": "a", "coil": 4, "input_register": 4}]})", "give either"},
        // A key given twice would be taken as its last value, silently.
        BadFile{R"({"variables": [{"name": "a", "area": 3, "address": "0", "area": 1}]})",
                "line 1, column 57: key \"area\" given twice"},
        BadFile{"{\"line\": {\"device\": \"/dev/ttyS0\",\n  \"device\": \"/dev/ttyS1\"},\n"
                "\"variables\": []}",
                "line 2, column 3: key \"device\" given twice"},
        BadFile{R"({"variables": [], "variables": []})", "key \"variables\" given twice"},
        BadFile{R"({"variables": [{"name": "a", "n\u0061me": "b", "area": 3, "address": "0"}]})",
                "key \"name\" given twice"}));

// A name goes to the terminal as it stands, so a control character in it is
// refused, and the message names the variable by its place instead.
TEST(VariablesFile, NamesWithControlCharactersAreRefusedByPosition) {
    for (const char *name : {"a\\u001b[2J", "a\\u0000b", "\\u009b31m", "tab\\there"}) {
        SCOPED_TRACE(name);
        const QByteArray text =
            QByteArray(R"({"variables": [{"name": "ok", "area": 3, "address": "0"}, {"name": ")") +
            name + R"(", "area": 3, "address": "2"}]})";
        QList<Variable> vars;
        QString error;
        EXPECT_FALSE(ParseVariablesJson(text, QStringLiteral("f.json"), &vars, &error));
        EXPECT_EQ(error.toStdString(),
                  "f.json: variables[1]: key \"name\" holds a control character");
    }
}

TEST(VariablesFile, UnreadableFileIsNamed) {
    QList<Variable> vars;
    QString error;
    EXPECT_FALSE(LoadVariablesFile(QStringLiteral("/nonexistent/vars.json"), &vars, &error));
    EXPECT_TRUE(error.contains(QLatin1String("cannot read variables file /nonexistent/vars.json")))
        << error.toStdString();
}

// Only a regular file of a sane size is read: a device never ends, a FIFO
// without a writer would block the open. The command line reads the file
// for its settings first, and is held to the same rule.
TEST(VariablesFile, AnythingButASaneRegularFileIsRefused) {
    QTemporaryDir dir;
    const QString fifo = dir.filePath(QStringLiteral("fifo"));
    ASSERT_EQ(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString huge = dir.filePath(QStringLiteral("huge.json"));
    QFile hugeFile(huge);
    ASSERT_TRUE(hugeFile.open(QIODevice::WriteOnly));
    ASSERT_TRUE(hugeFile.resize(64 * 1024 * 1024 + 1)); // sparse: takes no disk space
    hugeFile.close();
    const struct {
        QString path;
        const char *message;
    } cases[] = {
        {QStringLiteral("/dev/zero"), "is not a regular file"},
        {fifo, "is not a regular file"},
        {dir.path(), "is not a regular file"},
        {huge, "is larger than 64 MiB"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        QList<Variable> vars;
        QString error;
        EXPECT_FALSE(LoadVariablesFile(c.path, &vars, &error));
        EXPECT_TRUE(error.startsWith(QLatin1String("variables file ") + c.path))
            << error.toStdString();
        EXPECT_TRUE(error.contains(QLatin1String(c.message))) << error.toStdString();
        for (const char *option : {"--vars", "--config"}) {
            Options options;
            QString refusal;
            EXPECT_EQ(ParseOptions({QStringLiteral("vantor-poll"), QStringLiteral("--device"),
                                    QStringLiteral("/dev/null"), QLatin1String(option), c.path},
                                   &options, &refusal),
                      ParseStatus::Error)
                << option;
            EXPECT_TRUE(refusal.contains(QLatin1String(c.message))) << refusal.toStdString();
        }
    }
}

TEST(VariablesFile, LoadsFromDisk) {
    QTemporaryFile file;
    ASSERT_TRUE(file.open());
    file.write(R"({"variables": [{"name": "a", "area": 0, "address": "0.7"}]})");
    file.close();
    QList<Variable> vars;
    QString error;
    ASSERT_TRUE(LoadVariablesFile(file.fileName(), &vars, &error)) << error.toStdString();
    EXPECT_EQ(vars.value(0).FirstUnit(), 7);
}

struct OptionCase {
    const char *spec;
    const char *message; // empty: accepted
};

class VariableOption : public ::testing::TestWithParam<OptionCase> {};

TEST_P(VariableOption, UsesTheKeysOfTheFile) {
    Variable var;
    QString error;
    const bool ok = ParseVariableOption(QString::fromLatin1(GetParam().spec), &var, &error);
    const QString message = QString::fromLatin1(GetParam().message);
    EXPECT_EQ(ok, message.isEmpty()) << error.toStdString();
    if (!message.isEmpty()) {
        EXPECT_TRUE(error.contains(message)) << error.toStdString();
        EXPECT_TRUE(error.startsWith(QLatin1String("--var \""))) << error.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VariableOption,
    ::testing::Values(OptionCase{"name=speed,area=3,address=200,type=float32", ""},
                      OptionCase{"name=d, area=1, address=0.1, station=9, count=3", ""},
                      OptionCase{"name=speed,area=three,address=200",
                                 "key \"area\" must be a whole number"},
                      OptionCase{"name=speed,area=3", "key \"address\" is missing"},
                      OptionCase{"name=a,area=3,address=0,area=3", "key \"area\" given twice"},
                      OptionCase{"name=a,area=3,address", "\"address\" is not key=value"},
                      OptionCase{"name=a,area=3,address=0,colour=red", "unknown key \"colour\""}));

// The device's own numbering: each key names the unit whose requests go to
// that number (the read for input registers, coils and discrete inputs, the
// write for holding registers), and the output shows both ends.
TEST(DeviceNumbering, KeysBecomeTheDriversAddressText) {
    const struct {
        const char *spec;
        int area;
        const char *addressText;
        const char *read;
        const char *write;
    } cases[] = {
        {"input_register=0", 3, "71038", "ir:0", "hr:10000"},
        {"input_register=30017,type=float32", 3, "0", "ir:30017-30018", "hr:40017-40018"},
        {"input_register=30016", 3, "131070", "ir:30016", "hr:40016"},
        {"holding_register=0,count=3", 3, "51038", "ir:55536-55538", "hr:0-2"},
        {"holding_register=40017", 3, "0", "ir:30017", "hr:40017"},
        {"coil=1,count=8", 1, "0.0", "co:1-8", "co:1-8"},
        {"coil=65528", 1, "8190.7", "co:65528", "co:65528"},
        {"coil=20", 1, "2.3", "co:20", "co:20"},
        {"discrete_input=10001", 0, "0.0", "di:10001", "-"},
        {"discrete_input=3", 0, "6942.2", "di:3", "-"},
        {"area=2,address=0.0", 2, "0.0", "di:10065", "co:65"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.spec);
        Variable var;
        QString error;
        ASSERT_TRUE(
            ParseVariableOption(QStringLiteral("name=v,") + QLatin1String(c.spec), &var, &error))
            << error.toStdString();
        EXPECT_EQ(var.area, c.area);
        EXPECT_EQ(var.addressText.toStdString(), c.addressText);
        EXPECT_EQ(ModbusReadRange(var).toStdString(), c.read);
        EXPECT_EQ(ModbusWriteRange(var).toStdString(), c.write);
    }
}

// Numbers the area cannot reach as one variable are refused with the reason.
TEST(DeviceNumbering, NumbersTheAreaCannotReachAreRefused) {
    const struct {
        const char *spec;
        const char *message;
    } cases[] = {
        {"input_register=65536", "key \"input_register\" must be between 0 and 65535"},
        {"coil=-1", "key \"coil\" must be between 0 and 65535"},
        {"input_register=65535,count=2", "65535 to 0 are not neighbours in area 3"},
        {"input_register=30016,count=2", "30016 to 30017 are not neighbours in area 3"},
        {"holding_register=40016,type=int32", "40016 to 40017 are not neighbours"},
        {"coil=0", "key \"coil\": 0 cannot be read: bits are read in whole bytes"},
        {"coil=65530", "65530 cannot be read"},
        {"coil=65520,count=10", "65529 cannot be read"},
        {"discrete_input=0", "0 cannot be read"},
        {"coil=3,type=uint16", "area 1 holds bits"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.spec);
        Variable var;
        QString error;
        EXPECT_FALSE(
            ParseVariableOption(QStringLiteral("name=v,") + QLatin1String(c.spec), &var, &error));
        EXPECT_TRUE(error.contains(QLatin1String(c.message))) << error.toStdString();
    }
}

TEST(VariableSet, DuplicateNamesAreRefused) {
    Variable a;
    a.name = QStringLiteral("x");
    QString error;
    EXPECT_TRUE(CheckVariableSet({a}, &error));
    EXPECT_FALSE(CheckVariableSet({a, a}, &error));
    EXPECT_TRUE(error.contains(QLatin1String("\"x\" is defined twice")));
}

} // namespace
} // namespace vantor::poll
