#include "variables.h"

#include <gtest/gtest.h>

#include <QtCore/QTemporaryFile>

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
                "key \"name\" must be a non-empty text"}));

TEST(VariablesFile, UnreadableFileIsNamed) {
    QList<Variable> vars;
    QString error;
    EXPECT_FALSE(LoadVariablesFile(QStringLiteral("/nonexistent/vars.json"), &vars, &error));
    EXPECT_TRUE(error.contains(QLatin1String("cannot read variables file /nonexistent/vars.json")))
        << error.toStdString();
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
