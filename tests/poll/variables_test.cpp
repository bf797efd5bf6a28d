#include "config/options.h"
#include "config/variables.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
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
    EXPECT_EQ(vars[0].order, ByteOrder::CDAB);
    EXPECT_EQ(vars[0].FirstUnit(), 100);
    EXPECT_EQ(vars[0].Units(), 4); // two 32-bit values
    EXPECT_FALSE(vars[1].stationGiven);
    EXPECT_EQ(vars[1].type, ValueType::Bool);
    EXPECT_EQ(vars[1].order, ByteOrder::ABCD);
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
        // Whole, though beyond any integer type: out of range, not undefined.
        BadFile{R"({"variables": [{"name": "a", "area": 3, "address": "0", "station": 1e68}]})",
                "key \"station\" must be between 1 and 247"},
        BadFile{R"({"variables": [{"name": "a", "area": 3, "address": "0", "count": -1e19}]})",
                "key \"count\" must be between"},
        BadFile{R"({"variables": [{"name": "a", "area": 3, "address": "0", "count": 1.5}]})",
                "key \"count\" must be a whole number"},
        BadFile{R"({"variables": [{"name": "a", "area": 3, "address": "0", "type": "int8"}]})",
                "unknown type \"int8\""},
        BadFile{R"({"variables": [{"name": "a", "area": 3, "address": "0", "type": "bool"}]})",
                "area 3 holds words"},
        BadFile{R"({"variables": [{"name": "a", "area": 0, "address": "0.0", "type": "int16"}]})",
                "area 0 holds bits"},
        BadFile{R"({"variables": [{"name": "a", "area": 3, "address": "0", "order": "big"}]})",
                "key \"order\": unknown byte order \"big\""},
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
        // Qt 5's parser would lose the memory of the array the second one
        // replaces: the ASan tree sees that leak.
        BadFile{R"({"variables": [{"name": "a", "area": 3, "address": "0"}], "variables": []})",
                "key \"variables\" given twice"},
        BadFile{R"({"variables": [{"name": "a", "n\u0061me": "b", "area": 3, "address": "0"}]})",
                "key \"name\" given twice"}));

// The keys of engineering values, each refused where it cannot mean
// anything, with the key named.
INSTANTIATE_TEST_SUITE_P(
    ValueKeys, BadVariablesFile,
    ::testing::Values(
        BadFile{
            R"({"variables": [{"name": "a", "area": 3, "address": "131066", "type": "int64"}]})",
            "runs past the end of area 3"},
        BadFile{R"({"variables": [{"name": "a", "area": 1, "address": "0.0", "type": "string"}]})",
                "area 1 holds bits"},
        BadFile{R"({"variables": [{"name": "a", "area": 3, "address": "0", "type": "string",
                    "order": "CDAB"}]})",
                "key \"order\": a string's bytes are given by \"byte_order\""},
        BadFile{
            R"({"variables": [{"name": "a", "area": 3, "address": "0", "byte_order": "swapped"}]})",
            "key \"byte_order\" goes with type \"string\""},
        BadFile{R"({"variables": [{"name": "a", "area": 3, "address": "0", "type": "string",
                    "byte_order": "low-first"}]})",
                "key \"byte_order\": unknown byte order \"low-first\""},
        BadFile{R"({"variables": [{"name": "a", "area": 3, "address": "0", "bit": 16}]})",
                "key \"bit\" must be between 0 and 15, not 16"},
        BadFile{R"({"variables": [{"name": "a", "area": 3, "address": "0", "bit": "3"}]})",
                "key \"bit\" must be a whole number"},
        BadFile{R"({"variables": [{"name": "a", "area": 3, "address": "0", "type": "float32",
                    "bit": 3}]})",
                "key \"bit\" picks bits of a uint16 or int16, not of a float32"},
        BadFile{R"({"variables": [{"name": "a", "area": 3, "address": "0", "type": "uint32",
                    "bit": 3}]})",
                "key \"bit\" picks bits of a uint16 or int16"},
        BadFile{R"({"variables": [{"name": "a", "area": 1, "address": "0.0", "bit": 3}]})",
                "key \"bit\" picks bits of a register, and area 1 holds single bits"},
        BadFile{R"({"variables": [{"name": "a", "area": 3, "address": "0", "bit": 3,
                    "bits": "0:2"}]})",
                "give either \"bit\" or \"bits\""},
        BadFile{R"({"variables": [{"name": "a", "area": 3, "address": "0", "bits": "4-3"}]})",
                "key \"bits\": \"4-3\" is not SHIFT:WIDTH"},
        BadFile{R"({"variables": [{"name": "a", "area": 3, "address": "0", "bits": "4:0"}]})",
                "is not SHIFT:WIDTH"},
        BadFile{R"({"variables": [{"name": "a", "area": 3, "address": "0", "bits": "10:8"}]})",
                "key \"bits\": bits 10 to 17 do not fit in a uint16"},
        BadFile{R"({"variables": [{"name": "a", "area": 3, "address": "0", "type": "int32",
                    "bits": "30:3"}]})",
                "bits 30 to 32 do not fit in a int32"},
        BadFile{R"({"variables": [{"name": "a", "area": 3, "address": "0", "type": "uint64",
                    "bits": "0:8"}]})",
                "key \"bits\" picks bits of a 16- or 32-bit integer type, not of a uint64"},
        BadFile{R"({"variables": [{"name": "a", "area": 3, "address": "0",
                    "writable_bit": true}]})",
                "key \"writable_bit\" goes with \"bit\" or \"bits\""},
        BadFile{R"({"variables": [{"name": "a", "area": 3, "address": "0", "bit": 1,
                    "writable_bit": 1}]})",
                "key \"writable_bit\" must be true or false"},
        BadFile{R"({"variables": [{"name": "a", "area": 3, "address": "0", "scale": 0}]})",
                "key \"scale\" must not be 0"},
        BadFile{R"({"variables": [{"name": "a", "area": 3, "address": "0", "scale": "0.1"}]})",
                "key \"scale\" must be a number"},
        BadFile{R"({"variables": [{"name": "a", "area": 3, "address": "0", "offset": true}]})",
                "key \"offset\" must be a number"},
        BadFile{R"({"variables": [{"name": "a", "area": 3, "address": "0", "precision": 16}]})",
                "key \"precision\" must be between 0 and 15"},
        BadFile{R"({"variables": [{"name": "a", "area": 3, "address": "0", "precision": 1.5}]})",
                "key \"precision\" must be a whole number"},
        BadFile{R"({"variables": [{"name": "a", "area": 3, "address": "0", "type": "string",
                    "scale": 2}]})",
                "key \"scale\" goes with numbers, not with a string"},
        BadFile{R"({"variables": [{"name": "a", "area": 3, "address": "0", "bit": 2,
                    "offset": 1}]})",
                "key \"offset\" goes with numbers, not with a bit"},
        BadFile{R"({"variables": [{"name": "a", "area": 1, "address": "0.0", "precision": 1}]})",
                "key \"precision\" goes with numbers, not with a bit"},
        BadFile{R"({"variables": [{"name": "a", "area": 3, "address": "0", "unit": ""}]})",
                "key \"unit\" must be a non-empty text without control characters"},
        BadFile{R"({"variables": [{"name": "a", "area": 3, "address": "0", "unit": "\u001b[1m"}]})",
                "key \"unit\" must be a non-empty text"},
        BadFile{R"({"variables": [{"name": "a", "area": 3, "address": "0", "device_class": 4}]})",
                "key \"device_class\" must be a text"},
        BadFile{R"({"variables": [{"name": "a", "area": 3, "address": "0", "state_class": ""}]})",
                "key \"state_class\" must be a non-empty text"}));

TEST(VariablesFile, ReadsTheKeysOfEngineeringValues) {
    const QByteArray text = R"({"variables": [
        {"name": "flow", "holding_register": 100, "type": "float64", "order": "DCBA",
         "scale": 3.6, "offset": -1, "precision": 2, "unit": "m³/h", "device_class": "volume_flow_rate",
         "state_class": "measurement"},
        {"name": "run", "area": 3, "address": "8", "bit": 15, "writable_bit": true},
        {"name": "mode", "area": 3, "address": "8", "type": "uint32", "bits": "4:3"},
        {"name": "serial", "area": 3, "address": "20", "type": "string", "count": 8,
         "byte_order": "swapped"},
        {"name": "total", "area": 3, "address": "40", "type": "uint64", "order": "BADC"}
    ]})";
    QList<Variable> vars;
    QString error;
    ASSERT_TRUE(ParseVariablesJson(text, QStringLiteral("f.json"), &vars, &error))
        << error.toStdString();
    ASSERT_EQ(vars.size(), 5);
    const Variable &flow = vars[0];
    EXPECT_EQ(flow.type, ValueType::Float64);
    EXPECT_EQ(flow.order, ByteOrder::DCBA);
    EXPECT_EQ(flow.Units(), 4);
    EXPECT_EQ(flow.scale, 3.6);
    EXPECT_EQ(flow.offset, -1);
    EXPECT_EQ(flow.precision, 2);
    EXPECT_EQ(flow.unit, QStringLiteral("m³/h"));
    EXPECT_EQ(flow.deviceClass, QStringLiteral("volume_flow_rate"));
    EXPECT_EQ(flow.stateClass, QStringLiteral("measurement"));
    EXPECT_FALSE(flow.field);
    EXPECT_TRUE(flow.TakesWrites());

    const Variable &run = vars[1];
    ASSERT_TRUE(run.field);
    EXPECT_EQ(run.type, ValueType::UInt16);
    EXPECT_EQ(run.field->shift, 15);
    EXPECT_EQ(run.field->width, 1);
    EXPECT_TRUE(run.field->single);
    EXPECT_TRUE(run.TakesWrites());
    EXPECT_EQ(TypeText(run), QStringLiteral("uint16/bit15"));

    const Variable &mode = vars[2];
    ASSERT_TRUE(mode.field);
    EXPECT_EQ(mode.Units(), 2);
    EXPECT_FALSE(mode.field->single);
    EXPECT_FALSE(mode.TakesWrites()); // no writable_bit
    EXPECT_EQ(TypeText(mode), QStringLiteral("uint32/bits4:3"));

    const Variable &serial = vars[3];
    EXPECT_EQ(serial.Units(), 8); // registers
    EXPECT_EQ(serial.ValueCount(), 1);
    EXPECT_TRUE(serial.stringSwapped);
    EXPECT_EQ(vars[4].order, ByteOrder::BADC);
    EXPECT_EQ(vars[4].Units(), 4);
    EXPECT_FALSE(vars[4].Scaled());
}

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

// A variables file's directory and the installed templates', with the
// files a case writes into them.
class Templates : public ::testing::Test {
  protected:
    QString Beside() const { return root.filePath(QStringLiteral("site")); }
    QString Installed() const { return root.filePath(QStringLiteral("share")); }
    static void Write(const QString &dir, const QString &name, const QByteArray &text) {
        const QString path = QDir(dir).filePath(name);
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }
    bool Parse(const QByteArray &text, QList<Variable> *vars, QString *error) const {
        return ParseVariablesJson(text, QStringLiteral("plant.json"), vars, error,
                                  TemplateDirs{Beside(), Installed()});
    }

    QTemporaryDir root;
};

// Each instance makes the template's variables under its device's name, at
// its station or else at the default one, with the template's model.
TEST_F(Templates, EveryInstanceMakesTheVariablesUnderItsDevice) {
    Write(Beside(), QStringLiteral("meter.json"), R"({"model": "meter M1", "variables": [
        {"name": "voltage", "input_register": 0, "scale": 0.1, "unit": "V"},
        {"name": "phase/current", "area": 3, "address": "2", "type": "float32"},
        {"name": "running", "area": 3, "address": "6", "bit": 2}]})");
    Write(Beside(), QStringLiteral("pump.json"),
          R"({"variables": [{"name": "on", "area": 1, "address": "0.0"}]})");
    QList<Variable> vars;
    QString error;
    ASSERT_TRUE(Parse(R"({"variables": [
        {"device": "meter3", "template": "meter.json", "station": 3},
        {"name": "alone", "area": 3, "address": "100"},
        {"device": "meter4", "template": "meter.json"},
        {"device": "pump", "template": "pump.json", "station": 9}]})",
                      &vars, &error))
        << error.toStdString();
    const struct {
        const char *name;
        int station; // 0: not given
        const char *device;
        const char *model;
    } expected[] = {
        {"meter3/voltage", 3, "meter3", "meter M1"},
        {"meter3/phase/current", 3, "meter3", "meter M1"},
        {"meter3/running", 3, "meter3", "meter M1"},
        {"alone", 0, "", ""},
        {"meter4/voltage", 0, "meter4", "meter M1"},
        {"meter4/phase/current", 0, "meter4", "meter M1"},
        {"meter4/running", 0, "meter4", "meter M1"},
        {"pump/on", 9, "pump", "pump"}, // no model: the file's name
    };
    ASSERT_EQ(vars.size(), static_cast<int>(std::size(expected)));
    for (int i = 0; i < vars.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(vars[i].name.toStdString(), expected[i].name);
        EXPECT_EQ(vars[i].stationGiven, expected[i].station != 0);
        if (expected[i].station != 0) {
            EXPECT_EQ(vars[i].station, expected[i].station);
        }
        EXPECT_EQ(vars[i].device.toStdString(), expected[i].device);
        EXPECT_EQ(vars[i].model.toStdString(), expected[i].model);
    }
    // The keys mean in a template what they mean in the file.
    EXPECT_EQ(vars[0].table, ModbusTable::InputRegisters);
    EXPECT_EQ(vars[0].tableNumber, 0);
    EXPECT_EQ(vars[0].scale, 0.1);
    EXPECT_EQ(vars[1].type, ValueType::Float32);
    EXPECT_TRUE(vars[2].field && vars[2].field->single);
}

// A relative name is looked for beside the variables file first, then among
// the installed templates; an absolute one where it says. The model tells
// which file was read.
TEST_F(Templates, AreLookedForBesideTheFileThenAmongTheInstalledOnes) {
    const QString elsewhere = root.filePath(QStringLiteral("elsewhere"));
    const struct {
        QString dir;
        const char *name;
        const char *model;
    } files[] = {
        {Beside(), "both.json", "beside"},
        {Installed(), "both.json", "installed"},
        {Installed(), "only.json", "installed"},
        {Beside(), "templates/sub.json", "beside"},
        {Installed(), "kinds/sub.json", "installed"},
        {elsewhere, "abs.json", "absolute"},
    };
    for (const auto &f : files)
        Write(f.dir, QLatin1String(f.name),
              QByteArray(R"({"model": ")") + f.model +
                  R"(", "variables": [{"name": "v", "area": 3, "address": "0"}]})");
    const struct {
        QString name;
        const char *model;
    } cases[] = {
        {QStringLiteral("both.json"), "beside"},
        {QStringLiteral("only.json"), "installed"},
        {QStringLiteral("templates/sub.json"), "beside"},
        {QStringLiteral("kinds/sub.json"), "installed"},
        {QStringLiteral("../share/only.json"), "installed"}, // beside, by its own path
        {QDir(elsewhere).filePath(QStringLiteral("abs.json")), "absolute"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        QList<Variable> vars;
        QString error;
        ASSERT_TRUE(Parse(QByteArray(R"({"variables": [{"device": "d", "template": ")") +
                              c.name.toUtf8() + R"("}]})",
                          &vars, &error))
            << error.toStdString();
        ASSERT_EQ(vars.size(), 1);
        EXPECT_EQ(vars[0].model.toStdString(), c.model);
    }
    // Nowhere: both places are named.
    QList<Variable> vars;
    QString error;
    EXPECT_FALSE(
        Parse(R"({"variables": [{"device": "d", "template": "abs.json"}]})", &vars, &error));
    EXPECT_EQ(error.toStdString(),
              QStringLiteral("plant.json: variables[0] (device \"d\"): key \"template\": no "
                             "template \"abs.json\" (looked for %1/abs.json and %2/abs.json)")
                  .arg(Beside(), Installed())
                  .toStdString());
}

struct TemplateRefusal {
    const char *name;
    const char *templateText; // written to site/t.json
    const char *vars;         // the variables file
    const char *message;      // the whole message after "plant.json: variables[...]"
};

class RefusedTemplates : public Templates, public ::testing::WithParamInterface<TemplateRefusal> {};

// A fault in a template or an instance is refused at start with the file
// and the key named; in a message "TEMPLATE" stands for the template's path,
// "SITE" for the variables file's directory.
TEST_P(RefusedTemplates, AreNamedByFileAndKey) {
    const TemplateRefusal &c = GetParam();
    Write(Beside(), QStringLiteral("t.json"), c.templateText);
    QList<Variable> vars;
    QString error;
    EXPECT_FALSE(Parse(c.vars, &vars, &error));
    QString expected = QString::fromUtf8(c.message).replace(
        QLatin1String("TEMPLATE"), QDir(Beside()).filePath(QStringLiteral("t.json")));
    expected.replace(QLatin1String("SITE"), Beside());
    EXPECT_EQ(error.toStdString(), ("plant.json: " + expected).toStdString());
}

constexpr const char *kOneVariable =
    R"({"model": "m", "variables": [{"name": "a", "area": 3, "address": "0"}]})";
constexpr const char *kInstance = R"({"variables": [{"device": "d", "template": "t.json"}]})";

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedTemplates,
    ::testing::Values(
        TemplateRefusal{"UnknownKeyInATemplatesVariable",
                        R"({"variables": [{"name": "a", "area": 3, "address": "0", "colour": 1}]})",
                        kInstance,
                        "variables[0] (device \"d\"): TEMPLATE: variables[0] (\"a\"): unknown key "
                        "\"colour\""},
        TemplateRefusal{
            "StationInATemplate",
            R"({"variables": [{"name": "a", "area": 3, "address": "0"},
                {"name": "b", "area": 3, "address": "2", "station": 2}]})",
            kInstance,
            "variables[0] (device \"d\"): TEMPLATE: variables[1] (\"b\"): key \"station\": a "
            "template's variables are at the station of each instance"},
        TemplateRefusal{"EmptyNameInATemplate",
                        R"({"variables": [{"name": " ", "area": 3, "address": "0"}]})", kInstance,
                        "variables[0] (device \"d\"): TEMPLATE: variables[0] (\" \"): key \"name\" "
                        "must be a non-empty text without \"=\""},
        TemplateRefusal{"UnknownKeyOfATemplate", R"({"device": "x", "variables": []})", kInstance,
                        "variables[0] (device \"d\"): TEMPLATE: unknown key \"device\" (a template "
                        "holds \"model\" and \"variables\")"},
        TemplateRefusal{"EmptyModel", R"({"model": "", "variables": []})", kInstance,
                        "variables[0] (device \"d\"): TEMPLATE: key \"model\" must be a non-empty "
                        "text without control characters"},
        TemplateRefusal{
            "TemplateIsNoJson", "{\"variables\": [", kInstance,
            "variables[0] (device \"d\"): TEMPLATE: line 1, column 16: unterminated array"},
        TemplateRefusal{"TemplateIsADirectory", kOneVariable,
                        R"({"variables": [{"device": "d", "template": "."}]})",
                        "variables[0] (device \"d\"): template SITE is not a regular file"},
        TemplateRefusal{"UnknownKeyOfAnInstance", kOneVariable,
                        R"({"variables": [{"device": "d", "template": "t.json", "name": "n"}]})",
                        "variables[0] (device \"d\"): unknown key \"name\" (an instance of a "
                        "template takes \"device\", \"template\" and \"station\")"},
        TemplateRefusal{"InstanceWithoutTemplate", kOneVariable,
                        R"({"variables": [{"device": "d", "station": 2}]})",
                        "variables[0] (device \"d\"): key \"template\" is missing"},
        TemplateRefusal{"InstanceWithoutDevice", kOneVariable,
                        R"({"variables": [{"template": "t.json"}]})",
                        "variables[0]: key \"device\" is missing"},
        TemplateRefusal{"DeviceWithALevel", kOneVariable,
                        R"({"variables": [{"device": "hall/d", "template": "t.json"}]})",
                        "variables[0] (device \"hall/d\"): key \"device\" must be a non-empty "
                        "text without control characters, \"/\", \"+\", \"#\" or \"=\""},
        TemplateRefusal{"StationZero", kOneVariable,
                        R"({"variables": [{"device": "d", "template": "t.json", "station": 0}]})",
                        "variables[0] (device \"d\"): key \"station\" must be between 1 and 247, "
                        "not 0"},
        TemplateRefusal{"OneDeviceTwice", kOneVariable,
                        R"({"variables": [{"device": "d", "template": "t.json"},
                            {"device": "d", "template": "t.json", "station": 2}]})",
                        "variables[1] (device \"d\"): key \"device\": device \"d\" is given "
                        "twice, also by variables[0]"},
        TemplateRefusal{"AVariableNamedAsAnInstancesOne", kOneVariable,
                        R"({"variables": [{"device": "d", "template": "t.json"},
                            {"name": "d/a", "area": 3, "address": "8"}]})",
                        "variables[1] (\"d/a\"): key \"name\": variable \"d/a\" is defined "
                        "twice, also by variables[0]"},
        TemplateRefusal{"AnInstanceMakingAVariablesName", kOneVariable,
                        R"({"variables": [{"name": "d/a", "area": 3, "address": "8"},
                            {"device": "d", "template": "t.json"}]})",
                        "variables[1] (device \"d\"): key \"device\": variable \"d/a\" is "
                        "defined twice, also by variables[0]"},
        TemplateRefusal{"OneNameTwiceInATemplate",
                        R"({"variables": [{"name": "a", "area": 3, "address": "0"},
                            {"name": "a", "area": 3, "address": "2"}]})",
                        kInstance,
                        "variables[0] (device \"d\"): key \"device\": variable \"d/a\" is "
                        "defined twice, also by variables[0]"}),
    [](const ::testing::TestParamInfo<TemplateRefusal> &info) { return info.param.name; });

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
    ::testing::Values(
        OptionCase{"name=speed,area=3,address=200,type=float32", ""},
        OptionCase{"name=d, area=1, address=0.1, station=9, count=3", ""},
        OptionCase{"name=speed,area=three,address=200", "key \"area\" must be a whole number"},
        OptionCase{"name=speed,area=3", "key \"address\" is missing"},
        OptionCase{"name=a,area=3,address=0,area=3", "key \"area\" given twice"},
        OptionCase{"name=a,area=3,address", "\"address\" is not key=value"},
        OptionCase{"name=a,area=3,address=0,colour=red", "unknown key \"colour\""},
        OptionCase{"name=t,area=3,address=0,type=int16,scale=0.1,offset=-40,"
                   "precision=2,unit=C,device_class=temperature,state_class=measurement",
                   ""},
        OptionCase{"name=r,area=3,address=0,bit=3,writable_bit=true", ""},
        OptionCase{"name=m,area=3,address=0,bits=4:3", ""},
        OptionCase{"name=s,area=3,address=0,type=string,count=4,byte_order=swapped", ""},
        OptionCase{"name=a,area=3,address=0,scale=tenth", "key \"scale\" must be a number"},
        OptionCase{"name=a,area=3,address=0,bit=x", "key \"bit\" must be a whole number"},
        OptionCase{"name=a,area=3,address=0,bit=1,writable_bit=yes",
                   "key \"writable_bit\" must be true or false"}));

// The device's own numbering: each key names a table and the number of the
// variable's first register or bit in it, kept apart from area and address.
TEST(TableKeys, NameTheTableAndTheNumber) {
    const struct {
        const char *spec;
        ModbusTable table;
        int area; // whose requests carry it
        int number;
        int units;
        bool writable;
    } cases[] = {
        {"holding_register=0", ModbusTable::HoldingRegisters, 3, 0, 1, true},
        {"holding_register=65534,type=float32", ModbusTable::HoldingRegisters, 3, 65534, 2, true},
        {"input_register=30017,count=3", ModbusTable::InputRegisters, 3, 30017, 3, false},
        {"coil=0,count=8", ModbusTable::Coils, 1, 0, 8, true},
        {"coil=65535", ModbusTable::Coils, 1, 65535, 1, true},
        {"discrete_input=65528,count=8", ModbusTable::DiscreteInputs, 0, 65528, 8, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.spec);
        Variable var;
        QString error;
        ASSERT_TRUE(
            ParseVariableOption(QStringLiteral("name=v,") + QLatin1String(c.spec), &var, &error))
            << error.toStdString();
        EXPECT_EQ(var.table, c.table);
        EXPECT_EQ(var.area, c.area);
        EXPECT_EQ(var.tableNumber, c.number);
        EXPECT_EQ(var.Units(), c.units);
        EXPECT_EQ(var.AreaTakesWrites(), c.writable);
        EXPECT_TRUE(var.addressText.isEmpty());
    }
}

// A table ends at 65535, and holds bits or words only.
TEST(TableKeys, WhatTheTableCannotHoldIsRefused) {
    const struct {
        const char *spec;
        const char *message;
    } cases[] = {
        {"input_register=65536", "key \"input_register\" must be between 0 and 65535"},
        {"coil=-1", "key \"coil\" must be between 0 and 65535"},
        {"holding_register=65535,count=2",
         "key \"holding_register\": 65535 to 65536 run past 65535, the last of the holding "
         "registers"},
        {"input_register=65535,type=int32", "65535 to 65536 run past 65535"},
        {"coil=65530,count=7", "65530 to 65536 run past 65535, the last of the coils"},
        {"coil=3,type=uint16", "key \"type\": coils hold bits, so its type is bool"},
        {"holding_register=3,type=bool", "holding registers hold words, so bool does not fit"},
        {"holding_register=3,area=3", "give either \"area\" and \"address\" or one of"},
        {"coil=1,discrete_input=2", "give either"},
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
