// What waits for an absent broker: bounded, values give way first, then
// health, and statuses never; one message per retained topic.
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
                  0},
        QueueCase{"RetainedValueReplacesItsOlderOne",
                  4,
                  {Message("v", V, true), Message("w", V, true), Message("v", V, true),
                   Message("x", V), Message("x", V)},
                  {"w", "v", "x", "x"},
                  0},
        // A value that took the place of an older one is newer than the
        // values queued meanwhile: they give way first.
        QueueCase{"AReplacedValueIsTheNewest",
                  3,
                  {Message("v", V, true), Message("w", V, true), Message("v", V, true),
                   Message("s", K), Message("h", H)},
                  {"v", "s", "h"},
                  1}),
    [](const testing::TestParamInfo<QueueCase> &info) { return info.param.name; });

// A message taken for sending and put back goes out first again, in its
// place among the kinds.
TEST(Queue, AMessagePutBackGoesFirst) {
    OutgoingQueue queue(10);
    queue.Push(Message("v1", V, true));
    queue.Push(Message("s1", K, true));
    queue.Push(Message("v2", V, true));
    queue.PushFront(queue.PopFront());
    queue.Push(Message("v1", V, true)); // replaces the one put back
    EXPECT_EQ(Drain(queue), (QList<QByteArray>{"s1", "v2", "v1"}));
}

// A whole plant's variables waiting for a broker: the second round of each
// topic replaces the first, and the values give way to the statuses. (That
// each message costs the same, whatever the queue holds, the gateway
// benchmark measures at 100,000 variables.)
TEST(Queue, KeepsOneEntryPerRetainedTopicOfMany) {
    constexpr int kTopics = 50000;
    QList<QByteArray> topics;
    for (int i = 0; i < kTopics; ++i)
        topics << "plant/v" + QByteArray::number(i);
    OutgoingQueue queue(10000);
    for (int round = 0; round < 2; ++round)
        for (const QByteArray &topic : topics) {
            queue.Push(MqttMessage{topic + "/status", "good", 1, true, K});
            queue.Push(MqttMessage{topic, "1", 0, true, V});
        }
    int left = 0;
    while (!queue.Empty()) {
        queue.PopFront();
        ++left;
    }
    EXPECT_EQ(left, kTopics); // a status each; the values gave way to them
}

} // namespace
} // namespace vantor::poll
