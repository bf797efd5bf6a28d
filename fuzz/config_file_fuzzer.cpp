// The configuration file as vantor-poll reads it: any bytes as the text of
// the file that --config names. Each reader takes the text in memory (the
// variables with their templates, the set-up writes, the "line", "mqtt" and
// "metrics" settings, and the text as a --var spec); a text that all of them
// accept then goes through ParseOptions itself, from a file beside copies of
// the shipped device templates. Besides memory safety it checks:
// - every refusal says why, and ParseOptions' in printable characters;
// - an object that holds a key twice is refused;
// - what is accepted is whole: the run's variables are the file's, each with
//   a name of its own and a value it can take; the broker and metrics
//   settings are in range.
#include "config/config_file.h"
#include "config/json_keys.h"
#include "config/options.h"
#include "config/setup_writes.h"
#include "config/typed_view.h"
#include "config/variables.h"
#include "require.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QSet>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace vantor::poll;

// A folder of the run's own with the shipped templates, and the file the
// inputs are written to.
struct Folder {
    QString path;
    QString file;

    Folder() {
        QByteArray pattern = QDir::tempPath().toLocal8Bit() + "/vantor-fuzz-config-XXXXXX";
        Require(mkdtemp(pattern.data()) != nullptr, "a folder for the inputs");
        path = QString::fromLocal8Bit(pattern);
        file = path + QStringLiteral("/plant.json");
        const QDir templates(QStringLiteral(VANTOR_TEMPLATES_SOURCE));
        for (const QString &name : templates.entryList({QStringLiteral("*.json")}, QDir::Files))
            QFile::copy(templates.filePath(name), path + QLatin1Char('/') + name);
    }
    ~Folder() { QDir(path).removeRecursively(); }

    void Write(const QByteArray &text) const {
        const int fd = ::open(QFile::encodeName(file).constData(),
                              O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        Require(fd >= 0 && ::write(fd, text.constData(), size_t(text.size())) == text.size() &&
                    ::close(fd) == 0,
                "the input is written");
    }
};

bool Printable(const QString &text) {
    for (const QChar c : text)
        if (c.category() == QChar::Other_Control)
            return false;
    return true;
}

// A variable the run would poll: named, of some units, and taking the value
// it reads from zeros.
void CheckVariable(const Variable &var) {
    Require(!var.name.isEmpty(), "a variable has a name");
    Require(var.count >= 1 && var.Units() >= 1 && var.ValueCount() >= 1,
            "a variable holds at least one value");
    const QByteArray zeros(var.IsBitArea() ? var.Units() : 2 * var.Units(), '\0');
    const QList<TypedValue> values = DecodeValues(var, zeros);
    Require(values.size() == var.ValueCount(), "a decode gives every value");
    if (!var.TakesWrites() || var.precision || var.type == ValueType::String)
        return;
    QStringList texts;
    for (const TypedValue &value : values)
        texts << value.text;
    QByteArray raw;
    QString reason;
    Require(EncodeWrite(var, texts.join(QLatin1Char(',')), &raw, &reason),
            "the value a variable reads from zeros can be written");
}

void CheckOptions(const Options &options, const QList<Variable> &vars,
                  const QList<SetupWrite> &setup) {
    Require(options.variables.size() == (vars.isEmpty() ? 1 : vars.size()),
            "the run polls the file's variables");
    Require(options.setup.size() == setup.size(), "the run makes the file's set-up writes");
    QSet<QString> names;
    for (const Variable &var : options.variables) {
        CheckVariable(var);
        Require(!names.contains(var.name), "variable names are unique");
        names.insert(var.name);
    }
    const MqttSettings &mqtt = options.mqtt;
    if (mqtt.enabled) {
        Require(!mqtt.broker.host.isEmpty() && mqtt.broker.port >= 1 && mqtt.broker.port <= 65535,
                "the broker's host and port are usable");
        Require(!mqtt.broker.clientId.isEmpty() && Printable(mqtt.broker.clientId),
                "the client id is usable");
        Require(mqtt.valueQos >= 0 && mqtt.valueQos <= 2, "the QoS is 0 to 2");
    }
    if (options.metrics.enabled)
        Require(options.metrics.port >= 0 && options.metrics.port <= 65535,
                "the metrics port is in range");
}

// The text through the command line as a run gives it: --config FILE, with
// a device when the file names none (the command line's come after the
// file's and win).
void CheckRun(const Folder &folder, const QByteArray &text, const QStringList &settings,
              const QList<Variable> &vars, const QList<SetupWrite> &setup) {
    folder.Write(text);
    QStringList args{QStringLiteral("vantor-poll"), QStringLiteral("--config"), folder.file};
    if (!settings.contains(QStringLiteral("--device")))
        args << QStringLiteral("--device") << QStringLiteral("/dev/null");
    if (vars.isEmpty())
        args << QStringLiteral("--var") << QStringLiteral("name=spare,area=3,address=0");
    Options options;
    QString error;
    if (ParseOptions(args, &options, &error) == ParseStatus::Ok)
        CheckOptions(options, vars, setup);
    else
        Require(!error.isEmpty() && Printable(error), "a refused run says why, printably");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const Folder folder;
    const QByteArray text(reinterpret_cast<const char *>(data), int(size));
    const QString origin = QStringLiteral("plant.json");

    QList<Variable> vars;
    QString error;
    const bool varsOk =
        ParseVariablesJson(text, origin, &vars, &error, TemplateDirs{folder.path, QString()});
    Require(varsOk || !error.isEmpty(), "refused variables say why");
    QString key;
    int at = -1;
    if (FindDuplicateKey(text, &key, &at))
        Require(!varsOk, "a key given twice is refused");
    if (varsOk)
        for (const Variable &var : vars)
            CheckVariable(var);

    QList<SetupWrite> setup;
    error.clear();
    const bool setupOk = ParseSetupJson(text, origin, &setup, &error);
    Require(setupOk || !error.isEmpty(), "a refused set-up says why");

    QStringList settings;
    error.clear();
    const bool settingsOk = ConfigArguments(text, origin, &settings, &error);
    Require(settingsOk || !error.isEmpty(), "refused settings say why");

    Variable spec;
    error.clear();
    if (ParseVariableOption(QString::fromUtf8(text), &spec, &error))
        CheckVariable(spec);
    else
        Require(!error.isEmpty(), "a refused --var says why");

    if (varsOk && setupOk && settingsOk)
        CheckRun(folder, text, settings, vars, setup);
    return 0;
}
