#include "mqtt/mqtt_gateway.h"

#include "config/typed_view.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QSet>

#include <mosquitto.h>

#include <algorithm>
#include <cmath>
#include <set>

namespace vantor::poll {
namespace {

// Requests waiting for the poll loop, by number and by their payloads'
// bytes; beyond either bound a flood is refused with a result instead of
// growing without bound.
constexpr int kIncomingLimit = 10000;
constexpr qsizetype kIncomingBytesLimit = 4 * 1024 * 1024;

// The longest set payload a variable takes: room for the longest text of
// each of its values (a float's "-3.4028235e+38", spaces, a comma).
int PayloadLimit(const Variable &var) { return std::max(1024, 32 * var.count); }

bool Writable(const Variable &var) { return var.writable && var.TakesWrites(); }

QByteArray Compact(const QJsonObject &object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QByteArray ValueText(const QList<TypedValue> &values) {
    QStringList parts;
    for (const TypedValue &v : values)
        parts << v.text;
    return parts.join(QLatin1Char(',')).toUtf8();
}

// The engineering values, or with `raw` the device's numbers before scale
// and offset: one, or an array of several.
QJsonValue ValueJson(const QList<TypedValue> &values, bool raw = false) {
    if (values.size() == 1)
        return raw ? values.first().raw : values.first().json;
    QJsonArray array;
    for (const TypedValue &v : values)
        array.append(raw ? v.raw : v.json);
    return array;
}

QString IsoTime(std::chrono::system_clock::time_point at) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs);
}

// Home Assistant's ids allow letters, digits, '_' and '-'.
QString IdOf(const QString &text) {
    QString id;
    for (const QChar c : text)
        id += (c.isLetterOrNumber() && c.unicode() < 128) || c == QLatin1Char('-')
                  ? c
                  : QLatin1Char('_');
    return id;
}

// Home Assistant's entity ids: lower-case letters and digits, one '_'
// between their words.
QString EntityIdOf(const QString &text) {
    QString id;
    for (const QChar c : text.toLower()) {
        if (c.isLetterOrNumber() && c.unicode() < 128)
            id += c;
        else if (!id.isEmpty() && !id.endsWith(QLatin1Char('_')))
            id += QLatin1Char('_');
    }
    while (id.endsWith(QLatin1Char('_')))
        id.chop(1);
    return id;
}

// Home Assistant's finest step of a number.
constexpr double kFinestStep = 0.001;

// What Home Assistant may send: the engineering range, in the variable's steps.
void NumberRange(const Variable &var, QJsonObject &config) {
    const ValueRange range = EngineeringRange(var);
    config.insert(QStringLiteral("min"), range.low);
    config.insert(QStringLiteral("max"), range.high);
    config.insert(QStringLiteral("step"), std::max(range.step, kFinestStep));
    config.insert(QStringLiteral("mode"), QStringLiteral("box"));
}

QString ComponentOf(const Variable &var) {
    if (var.ValueCount() > 1 || var.type == ValueType::String)
        return QStringLiteral("sensor"); // several values or a text: shown as their text
    if (var.type == ValueType::Bool || (var.field && var.field->single))
        return Writable(var) ? QStringLiteral("switch") : QStringLiteral("binary_sensor");
    return Writable(var) ? QStringLiteral("number") : QStringLiteral("sensor");
}

// The unit and classes, where Home Assistant reads them: a text, or a
// sensor of several values, has none. A numeric sensor with a unit is a
// measurement unless the variable says otherwise, which gives it line charts
// and long-term statistics.
void Classes(const Variable &var, const QString &component, QJsonObject &config) {
    const bool numericSensor = component == QLatin1String("sensor") && var.ValueCount() == 1 &&
                               var.type != ValueType::String;
    const bool numeric = numericSensor || component == QLatin1String("number");
    if (numeric && !var.unit.isEmpty())
        config.insert(QStringLiteral("unit_of_measurement"), var.unit);
    if (!var.deviceClass.isEmpty() && (numeric || component != QLatin1String("sensor")))
        config.insert(QStringLiteral("device_class"), var.deviceClass);
    const QString stateClass = !var.stateClass.isEmpty() ? var.stateClass
                               : !var.unit.isEmpty()     ? QStringLiteral("measurement")
                                                         : QString();
    if (numericSensor && !stateClass.isEmpty())
        config.insert(QStringLiteral("state_class"), stateClass);
}

// The names and topics that every discovery config of one gateway shares.
struct DiscoveryContext {
    const MqttSettings &settings;
    QString node;   // the gateway's id
    QString prefix; // the topic prefix and '/'
    QJsonObject gateway;
    QSet<QString> objects;

    explicit DiscoveryContext(const MqttSettings &s)
        : settings(s), node(IdOf(s.topicPrefix)), prefix(s.topicPrefix + QLatin1Char('/')),
          gateway{{QStringLiteral("identifiers"), QJsonArray{node}},
                  {QStringLiteral("name"), s.topicPrefix},
                  {QStringLiteral("model"), QStringLiteral("vantor-poll gateway")}} {}

    // An object id of its own for `name`.
    QString ObjectOf(const QString &name) {
        QString object = IdOf(name);
        for (int n = 2; objects.contains(object); ++n)
            object = IdOf(name) + QStringLiteral("_%1").arg(n);
        objects.insert(object);
        return object;
    }

    QJsonObject GatewayOnline() const {
        return {{QStringLiteral("topic"), prefix + QStringLiteral("status")},
                {QStringLiteral("payload_available"), QStringLiteral("online")},
                {QStringLiteral("payload_not_available"), QStringLiteral("offline")}};
    }

    // One device per template instance, else one per station, each reached
    // through the gateway.
    QJsonObject DeviceOf(const Variable &var) const {
        QJsonObject device =
            var.device.isEmpty()
                ? QJsonObject{{QStringLiteral("identifiers"),
                               QJsonArray{node + QStringLiteral("/station/%1").arg(var.station)}},
                              {QStringLiteral("name"),
                               settings.topicPrefix +
                                   QStringLiteral(" station %1").arg(var.station)}}
                : QJsonObject{{QStringLiteral("identifiers"),
                               QJsonArray{node + QLatin1Char('/') + var.device}},
                              {QStringLiteral("name"), var.device},
                              {QStringLiteral("model"), var.model}};
        device.insert(QStringLiteral("via_device"), node);
        return device;
    }

    // What every config holds: its ids, the state topic and the device.
    DiscoveryEntry Entry(const QString &component, const QString &object, const QString &name,
                         const QString &stateTopic, const QJsonObject &device) const {
        QJsonObject config{
            {QStringLiteral("name"), name},
            {QStringLiteral("unique_id"), node + QLatin1Char('_') + object},
            {QStringLiteral("state_topic"), stateTopic},
            {QStringLiteral("device"), device},
        };
        const QString entityId = EntityIdOf(node + QLatin1Char('_') + object);
        if (!entityId.isEmpty())
            config.insert(QStringLiteral("default_entity_id"),
                          component + QLatin1Char('.') + entityId);
        const QString topic = QStringLiteral("%1/%2/%3/%4/config")
                                  .arg(settings.discoveryPrefix, component, node, object);
        return DiscoveryEntry{topic.toUtf8(), config};
    }
};

// Each station's connectivity and its latency on the gateway's device, from
// the health the gateway publishes; none without health messages.
QList<DiscoveryEntry> StationEntries(DiscoveryContext &context, const QList<Variable> &variables) {
    QList<DiscoveryEntry> entries;
    if (context.settings.healthSeconds <= 0)
        return entries;
    std::set<int> stations;
    for (const Variable &var : variables)
        stations.insert(var.station);
    for (const int station : stations) {
        const QString topic = context.prefix + QStringLiteral("station/%1").arg(station);
        const QString name = QStringLiteral("Station %1").arg(station);
        DiscoveryEntry connectivity =
            context.Entry(QStringLiteral("binary_sensor"),
                          context.ObjectOf(QStringLiteral("station_%1_connectivity").arg(station)),
                          name, topic, context.gateway);
        // Retrying, or not yet polled, is neither: unknown.
        connectivity.config.insert(
            QStringLiteral("value_template"),
            QStringLiteral("{{ 'ON' if value_json.state == 'online' else ('OFF' if "
                           "value_json.state == 'offline' else 'None') }}"));
        connectivity.config.insert(QStringLiteral("device_class"), QStringLiteral("connectivity"));
        DiscoveryEntry latency =
            context.Entry(QStringLiteral("sensor"),
                          context.ObjectOf(QStringLiteral("station_%1_latency_p99").arg(station)),
                          name + QStringLiteral(" latency p99"), topic, context.gateway);
        // A station that never answered has no latency yet.
        latency.config.insert(QStringLiteral("value_template"),
                              QStringLiteral("{{ value_json.latency_p99_ms | default('None') }}"));
        latency.config.insert(QStringLiteral("unit_of_measurement"), QStringLiteral("ms"));
        latency.config.insert(QStringLiteral("device_class"), QStringLiteral("duration"));
        latency.config.insert(QStringLiteral("state_class"), QStringLiteral("measurement"));
        latency.config.insert(QStringLiteral("entity_category"), QStringLiteral("diagnostic"));
        for (DiscoveryEntry *entry : {&connectivity, &latency}) {
            entry->config.insert(QStringLiteral("availability"),
                                 QJsonArray{context.GatewayOnline()});
            entries << *entry;
        }
    }
    return entries;
}

// A variable's entity: shown only while the gateway is online and the
// variable's own status is good, so that an offline station's values are
// unavailable instead of stale as if live.
DiscoveryEntry VariableEntry(DiscoveryContext &context, const Variable &var) {
    const QString component = ComponentOf(var);
    // Under its device, an instance's variable is named as in the template.
    const QString name = var.device.isEmpty() ? var.name : var.name.mid(var.device.size() + 1);
    DiscoveryEntry entry = context.Entry(component, context.ObjectOf(var.name), name,
                                         context.prefix + var.name, context.DeviceOf(var));
    QJsonObject &config = entry.config;
    const QJsonObject good{
        {QStringLiteral("topic"), context.prefix + var.name + QStringLiteral("/status")},
        {QStringLiteral("value_template"),
         QStringLiteral("{{ 'online' if value == 'good' else 'offline' }}")},
        {QStringLiteral("payload_available"), QStringLiteral("online")},
        {QStringLiteral("payload_not_available"), QStringLiteral("offline")}};
    config.insert(QStringLiteral("availability"), QJsonArray{context.GatewayOnline(), good});
    config.insert(QStringLiteral("availability_mode"), QStringLiteral("all"));
    if (context.settings.json)
        config.insert(QStringLiteral("value_template"),
                      var.ValueCount() > 1 ? QStringLiteral("{{ value_json.value | join(',') }}")
                                           : QStringLiteral("{{ value_json.value }}"));
    if (component == QLatin1String("binary_sensor") || component == QLatin1String("switch")) {
        config.insert(QStringLiteral("payload_on"), QStringLiteral("1"));
        config.insert(QStringLiteral("payload_off"), QStringLiteral("0"));
    }
    if (component == QLatin1String("switch")) {
        config.insert(QStringLiteral("state_on"), QStringLiteral("1"));
        config.insert(QStringLiteral("state_off"), QStringLiteral("0"));
    }
    if (component == QLatin1String("number"))
        NumberRange(var, config);
    if (component == QLatin1String("switch") || component == QLatin1String("number"))
        config.insert(QStringLiteral("command_topic"),
                      context.prefix + var.name + QStringLiteral("/set"));
    Classes(var, component, config);
    return entry;
}

} // namespace

MqttGateway::MqttGateway(const MqttSettings &settings, const QList<Variable> &variables)
    : settings_(settings), variables_(variables) {
    MqttClientConfig config;
    config.broker = settings.broker;
    config.will = MqttMessage{Topic(QStringLiteral("status")), "offline", 1, true};
    client_ = std::make_unique<MqttClient>(config);
    QList<QByteArray> subscriptions;
    for (const Variable &var : variables_) {
        const QByteArray topic = Topic(var.name + QStringLiteral("/set"));
        setTopics_.insert(topic, &var);
        subscriptions << topic;
    }
    client_->SetSubscriptions(subscriptions);
    client_->SetFirstLook(
        MqttClient::FirstLook{NeighbourFilters(settings_.topicPrefix),
                              [this](const QByteArray &topic, const QByteArray &payload) {
                                  return AnotherGateway(topic, payload);
                              }});
    client_->onMessage = [this](const QByteArray &topic, const QByteArray &payload, bool retained) {
        OnMessage(topic, payload, retained);
    };
}

// The client's network thread hands messages to the members below it; it
// must be gone before they are.
MqttGateway::~MqttGateway() { client_.reset(); }

// Another gateway whose prefix is above or below ours shows by its retained
// status: below, anywhere under our prefix; above, at each level's status.
QList<QByteArray> MqttGateway::NeighbourFilters(const QString &prefix) {
    QList<QByteArray> filters{(prefix + QStringLiteral("/#")).toUtf8()};
    QString level = prefix;
    for (int slash = level.lastIndexOf(QLatin1Char('/')); slash > 0;
         slash = level.lastIndexOf(QLatin1Char('/'))) {
        level.truncate(slash);
        filters << (level + QStringLiteral("/status")).toUtf8();
    }
    return filters;
}

// A gateway's status is "online" or "offline"; a variable's status never
// says "online", and "offline" under our prefix may be our own variable's,
// left from an earlier run.
QString MqttGateway::AnotherGateway(const QByteArray &topic, const QByteArray &payload) const {
    const QByteArray own = Topic(QStringLiteral("status"));
    if (topic == own || !topic.endsWith("/status") || (payload != "online" && payload != "offline"))
        return QString();
    const bool below = topic.startsWith(Topic(QString()));
    if (below && payload == "offline" && setTopics_.contains(topic.chopped(6) + "set"))
        return QString();
    return QStringLiteral("another gateway's status %1 (\"%2\") is %3 this gateway's prefix "
                          "%4: prefixes must not nest, or one gateway's values are the other's "
                          "writes and statuses. Give each gateway a prefix of its own; if that "
                          "gateway is gone for good, clear its status (mosquitto_pub -r -n -t "
                          "'%1')")
        .arg(QString::fromUtf8(topic), QString::fromUtf8(payload),
             below ? QStringLiteral("below") : QStringLiteral("above"), settings_.topicPrefix);
}

QByteArray MqttGateway::Topic(const QString &suffix) const {
    return (settings_.topicPrefix + QLatin1Char('/') + suffix).toUtf8();
}

namespace {

// A prefix of our own topics: valid, not the broker's ($SYS/...), and with
// no empty level at its end, which would put an empty level in every topic.
bool CheckPrefix(const QString &prefix, const char *option, QString *error) {
    const char *problem = nullptr;
    if (prefix.isEmpty() ||
        mosquitto_pub_topic_check(prefix.toUtf8().constData()) != MOSQ_ERR_SUCCESS)
        problem = "no \"+\" or \"#\"";
    else if (prefix.startsWith(QLatin1Char('$')))
        problem = "topics that start with \"$\" are the broker's own";
    else if (prefix.endsWith(QLatin1Char('/')))
        problem = "no \"/\" at its end";
    if (!problem)
        return true;
    *error = QStringLiteral("%1: \"%2\" is not a topic prefix (%3)")
                 .arg(QLatin1String(option), prefix, QLatin1String(problem));
    return false;
}

// Another gateway's prefix may end where our variable's name begins: a part
// "set" would make a topic of ours its write topic, a last part "result" or
// "status" its result or status topic.
bool LooksLikeAnotherTopic(const QString &name) {
    const QStringList parts = name.split(QLatin1Char('/'));
    return parts.contains(QStringLiteral("set")) || parts.last() == QLatin1String("result") ||
           parts.last() == QLatin1String("status");
}

} // namespace

bool MqttGateway::CheckTopics(const MqttSettings &settings, const QList<Variable> &variables,
                              QString *error) {
    const QString prefix = settings.topicPrefix;
    if (!CheckPrefix(prefix, "--topic", error) ||
        (!settings.discoveryPrefix.isEmpty() &&
         !CheckPrefix(settings.discoveryPrefix, "--ha-discovery", error)))
        return false;
    QHash<QString, QString> owner; // topic -> who uses it
    owner.insert(prefix + QStringLiteral("/status"), QStringLiteral("the gateway's status"));
    QSet<int> stations;
    for (const Variable &var : variables)
        stations.insert(var.station);
    for (const int station : stations)
        owner.insert(prefix + QStringLiteral("/station/%1").arg(station),
                     QStringLiteral("the health of station %1").arg(station));
    for (const Variable &var : variables) {
        for (const char *suffix : {"", "/status", "/set", "/set/result"}) {
            const QString topic = prefix + QLatin1Char('/') + var.name + QLatin1String(suffix);
            if (mosquitto_pub_topic_check(topic.toUtf8().constData()) != MOSQ_ERR_SUCCESS) {
                *error = QStringLiteral("variable \"%1\": its name does not fit in an MQTT "
                                        "topic (no \"+\" or \"#\")")
                             .arg(var.name);
                return false;
            }
            const auto clash = owner.constFind(topic);
            if (clash != owner.constEnd()) {
                *error = QStringLiteral("variable \"%1\": topic %2 is also %3; rename the "
                                        "variable")
                             .arg(var.name, topic, clash.value());
                return false;
            }
            owner.insert(topic, QStringLiteral("a topic of variable \"%1\"").arg(var.name));
        }
        if (LooksLikeAnotherTopic(var.name)) {
            *error = QStringLiteral("variable \"%1\": a name with a part \"set\", or whose last "
                                    "part is \"result\" or \"status\", makes topics that read "
                                    "as a write, a result or a status; rename the variable")
                         .arg(var.name);
            return false;
        }
    }
    return true;
}

QList<DiscoveryEntry> MqttGateway::Discovery(const MqttSettings &settings,
                                             const QList<Variable> &variables) {
    DiscoveryContext context(settings);
    // The gateway's own entities first, so that its device is there when
    // the others name it as theirs to be reached through.
    QList<DiscoveryEntry> entries = StationEntries(context, variables);
    for (const Variable &var : variables)
        entries << VariableEntry(context, var);
    return entries;
}

bool MqttGateway::Start(QString *error) {
    if (!client_->Start(error))
        return false;
    client_->Publish(MqttMessage{Topic(QStringLiteral("status")), "online", 1, true});
    if (!settings_.discoveryPrefix.isEmpty())
        for (const DiscoveryEntry &entry : Discovery(settings_, variables_))
            client_->Publish(MqttMessage{entry.topic, Compact(entry.config), 1, true});
    return true;
}

void MqttGateway::Stop() {
    client_->Stop(MqttMessage{Topic(QStringLiteral("status")), "offline", 1, true},
                  std::chrono::seconds(3));
}

void MqttGateway::Update(const QList<GatewayValue> &values, SteadyTime now) {
    for (const GatewayValue &value : values) {
        Published &last = published_[value.var];
        if (value.status != last.status) {
            client_->Publish(MqttMessage{Topic(value.var->name + QStringLiteral("/status")),
                                         value.status.toUtf8(), 1, true});
            last.status = value.status;
        }
        PublishValue(value, last, now);
    }
}

bool MqttGateway::Unconfirmed(const GatewayValue &value) {
    const auto it = writes_.find(value.var);
    if (it == writes_.end())
        return false;
    if (it->open > 0 || (it->failedAt && (!value.readSteady || *value.readSteady <= *it->failedAt)))
        return true;
    writes_.erase(it); // read again since: the local copy is the PLC's
    return false;
}

void MqttGateway::PublishValue(const GatewayValue &value, Published &last, SteadyTime now) {
    // A value never read is the image's zero, not the PLC's.
    if (!value.readAt || (!settings_.json && value.status != QLatin1String("good")))
        return;
    const bool held = Unconfirmed(value);
    if (held && !last.json)
        return;        // nothing of the PLC's to show yet
    QJsonObject shown; // the value, and its raw number
    QByteArray text;
    if (held) {
        shown = *last.json;
        text = last.text;
    } else {
        const QList<TypedValue> typed = DecodeValues(*value.var, value.raw);
        shown.insert(QStringLiteral("value"), ValueJson(typed));
        if (value.var->type != ValueType::String)
            shown.insert(QStringLiteral("raw"), ValueJson(typed, true));
        text = ValueText(typed);
    }
    QJsonObject json;
    QByteArray compared;
    if (settings_.json) {
        json = shown;
        json.insert(QStringLiteral("status"), value.status);
        compared = Compact(json);
    } else {
        compared = text;
    }
    const bool due = settings_.everySeconds > 0 && last.at &&
                     now - *last.at >= std::chrono::duration<double>(settings_.everySeconds);
    if (compared == last.payload && !due)
        return;
    // Formatting the time costs more than the rest of a look: only for what goes out.
    const QString ts = held ? last.ts : IsoTime(*value.readAt);
    QByteArray payload = compared;
    if (settings_.json) {
        json.insert(QStringLiteral("ts"), ts);
        payload = Compact(json);
    }
    client_->Publish(
        MqttMessage{Topic(value.var->name), payload, settings_.valueQos, true, MessageKind::Value});
    last.payload = compared;
    last.at = now;
    last.json = shown;
    last.text = text;
    last.ts = ts;
    if (settings_.everySeconds > 0) {
        if (last.due)
            dueOrder_.erase(*last.due);
        last.due = dueOrder_.emplace_hint(dueOrder_.end(), now, value.var);
    }
}

QList<const Variable *> MqttGateway::TakeDue(SteadyTime now) {
    QList<const Variable *> due;
    const std::chrono::duration<double> every(settings_.everySeconds);
    while (!dueOrder_.empty() && now - dueOrder_.begin()->first >= every) {
        const Variable *var = dueOrder_.begin()->second;
        published_[var].due.reset();
        dueOrder_.erase(dueOrder_.begin());
        due << var;
    }
    return due;
}

void MqttGateway::WriteBegun(const Variable &var) { ++writes_[&var].open; }

void MqttGateway::WriteEnded(const Variable &var, bool ok, SteadyTime now) {
    Writes &writes = writes_[&var];
    --writes.open;
    if (!ok)
        writes.failedAt = now;
    else if (writes.open == 0)
        writes.failedAt.reset(); // the last value written is the PLC's
}

bool MqttGateway::HealthDue(SteadyTime now) const {
    return settings_.healthSeconds > 0 &&
           (!lastHealth_ ||
            now - *lastHealth_ >= std::chrono::duration<double>(settings_.healthSeconds));
}

void MqttGateway::PublishHealth(const QMap<int, QJsonObject> &stations, SteadyTime now) {
    if (stations.isEmpty())
        return; // nothing polled yet: the first health comes with the first replies
    const MqttClient::TimeAway away = client_->Away();
    const double awaySeconds =
        std::round(std::chrono::duration<double>(away.total).count() * 10) / 10;
    for (auto it = stations.begin(); it != stations.end(); ++it) {
        QJsonObject health = it.value();
        health.insert(QStringLiteral("mqtt_dropped"), static_cast<double>(client_->Dropped()));
        health.insert(QStringLiteral("mqtt_reconnects"), static_cast<double>(away.times));
        health.insert(QStringLiteral("mqtt_away_s"), awaySeconds);
        client_->Publish(MqttMessage{Topic(QStringLiteral("station/%1").arg(it.key())),
                                     Compact(health), settings_.valueQos, false,
                                     MessageKind::Health});
    }
    lastHealth_ = now;
}

void MqttGateway::OnMessage(const QByteArray &topic, const QByteArray &payload, bool retained) {
    const Variable *var = setTopics_.value(topic);
    if (!var)
        return;
    // Refused before it is kept: no text this long is a value of the variable.
    if (payload.size() > PayloadLimit(*var)) {
        PublishResult(*var, QStringLiteral("the payload has %1 bytes; \"%2\" takes at most %3")
                                .arg(payload.size())
                                .arg(var->name)
                                .arg(PayloadLimit(*var)));
        return;
    }
    {
        std::lock_guard<std::mutex> lock(incomingMutex_);
        if (incoming_.size() < kIncomingLimit &&
            incomingBytes_ + payload.size() <= kIncomingBytesLimit) {
            incoming_ << Incoming{var, payload, retained};
            incomingBytes_ += payload.size();
            return;
        }
    }
    PublishResult(*var, QStringLiteral("too many writes waiting; try again later"));
}

QList<SetRequest> MqttGateway::TakeSetRequests() {
    QList<Incoming> incoming;
    {
        std::lock_guard<std::mutex> lock(incomingMutex_);
        incoming.swap(incoming_);
        incomingBytes_ = 0;
    }
    QList<SetRequest> requests;
    for (const Incoming &in : incoming) {
        // A retained request would be carried out again on every reconnect.
        if (in.retained) {
            if (!in.payload.isEmpty())
                PublishResult(*in.var, QStringLiteral("a retained set message is not carried "
                                                      "out; publish it without the retain "
                                                      "flag"));
            continue;
        }
        if (!in.var->writable) {
            PublishResult(*in.var, QStringLiteral("\"%1\" is read-only").arg(in.var->name));
            continue;
        }
        SetRequest request{in.var, {}};
        QString text;
        QString error;
        if (!PayloadText(in.payload, &text, &error) ||
            !EncodeWrite(*in.var, text, &request.raw, &error)) {
            PublishResult(*in.var, error);
            continue;
        }
        requests << request;
    }
    return requests;
}

void MqttGateway::PublishResult(const Variable &var, const QString &failure) {
    const QByteArray result =
        failure.isEmpty() ? QByteArray("ok") : (QStringLiteral("failed: ") + failure).toUtf8();
    client_->Publish(
        MqttMessage{Topic(var.name + QStringLiteral("/set/result")), result, 1, false});
}

} // namespace vantor::poll
