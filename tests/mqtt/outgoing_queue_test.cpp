// What waits for an absent broker: bounded, values give way first, then
// health, and statuses never.
#include "mqtt/mqtt_client.h"

#include <gtest/gtest.h>

namespace vantor::poll {
namespace {

MqttMessage Message(const char *topic, MessageKind kind, bool retain = false) {
    return MqttMessage{topic, topic, 1, retain, kind};
}

QList<QByteArray> Drain(OutgoingQueue &queue) {
    QList<QByteArray> topics;
    while (!queue.Empty())
        topics << queue.PopFront().topic;
    return topics;
}

struct QueueCase {
    const char *name;
    std::size_t limit;
    QList<MqttMessage> pushed;
    QList<QByteArray> left;
    uint64_t dropped;
};

class Queue : public testing::TestWithParam<QueueCase> {};

TEST_P(Queue, KeepsWhatMattersInOrder) {
    OutgoingQueue queue(GetParam().limit);
    for (const MqttMessage &m : GetParam().pushed)
        queue.Push(m);
    EXPECT_EQ(queue.Dropped(), GetParam().dropped);
    EXPECT_EQ(Drain(queue), GetParam().left);
}

const MessageKind V = MessageKind::Value;
const MessageKind H = MessageKind::Health;
const MessageKind K = MessageKind::Kept;

INSTANTIATE_TEST_SUITE_P(
    Cases, Queue,
    testing::Values(
        QueueCase{"UnderTheLimitNothingGoes", 4, {Message("a", V), Message("s", K)}, {"a", "s"}, 0},
        QueueCase{"OldestValueGivesWay",
                  3,
                  {Message("s1", K), Message("v1", V), Message("v2", V), Message("v3", V),
                   Message("s2", K)},
                  {"s1", "v3", "s2"},
                  2},
        QueueCase{"HealthGoesOnlyWhenNoValueIsLeft",
                  3,
                  {Message("h1", H), Message("v1", V), Message("s1", K), Message("h2", H),
                   Message("s2", K)},
                  {"s1", "h2", "s2"},
                  2},
        QueueCase{"StatusesStayBeyondTheLimit",
                  2,
                  {Message("s1", K), Message("s2", K), Message("v1", V), Message("s3", K)},
                  {"s1", "s2", "s3"},
                  1},
        QueueCase{"RetainedStatusReplacesItsOlderOne",
                  4,
                  {Message("s", K, true), Message("v", V, true), Message("s", K, true),
                   Message("r", K), Message("r", K)},
                  {"v", "s", "r", "r"},
                  0}),
    [](const testing::TestParamInfo<QueueCase> &info) { return info.param.name; });

} // namespace
} // namespace vantor::poll
