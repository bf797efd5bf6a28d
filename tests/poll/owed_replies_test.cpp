// The ledger of replies a station owes, and the syncs the line makes, on
// their own: which request may go after which replies came or failed to.
#include "line/owed_replies.h"
#include "line/sync_request.h"

#include "support/scripted_slave.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace vantor::poll {
namespace {

// Requests by letter: two blocks of the same reply look (Q, R), two short
// reads of another (S, W), one more (T, V), all of one function, and a
// coil read (C).
struct Request {
    QByteArray frame;
    ReplyShape shape;
};

const std::map<char, Request> &Requests() {
    static const std::map<char, Request> requests = {
        {'Q', {QByteArray("Q"), {0x04, 13}}}, {'R', {QByteArray("R"), {0x04, 13}}},
        {'S', {QByteArray("S"), {0x04, 7}}},  {'W', {QByteArray("W"), {0x04, 7}}},
        {'T', {QByteArray("T"), {0x04, 9}}},  {'V', {QByteArray("V"), {0x04, 9}}},
        {'C', {QByteArray("C"), {0x01, 7}}},
    };
    return requests;
}

// "u" a request to a station that owed nothing is not answered, "s" a
// request goes to a station that owes, "h" a reply of the request's look
// comes, "x" an exception to the request's function comes.
struct Event {
    char what;
    char request;
};

struct LedgerCase {
    const char *name;
    std::vector<Event> events;
    bool owes;
    const char *mayGo;  // the requests that may go now
    const char *mayNot; // those that wait for a sync
};

void PrintTo(const LedgerCase &c, std::ostream *os) { *os << c.name; }

void Apply(OwedReplies &owed, const Event &event) {
    const Request &r = Requests().at(event.request);
    switch (event.what) {
    case 'u':
        owed.Unanswered(1, r.frame, r.shape);
        break;
    case 's':
        owed.Sent(1, r.frame, r.shape);
        break;
    case 'h':
        owed.Heard(1, r.shape);
        break;
    case 'x':
        owed.HeardException(1, r.shape.function);
        break;
    }
}

class Ledger : public ::testing::TestWithParam<LedgerCase> {};

TEST_P(Ledger, LetsARequestGoOnlyWhenNoOwedReplyLooksLikeItsOwn) {
    const LedgerCase &c = GetParam();
    OwedReplies owed;
    for (const Event &event : c.events)
        Apply(owed, event);
    EXPECT_EQ(owed.Owes(1), c.owes) << owed.Describe(1).toStdString();
    EXPECT_FALSE(owed.Owes(2)) << "another station";
    for (const char *r = c.mayGo; *r; ++r)
        EXPECT_TRUE(owed.MayGo(1, Requests().at(*r).frame, Requests().at(*r).shape)) << *r;
    for (const char *r = c.mayNot; *r; ++r)
        EXPECT_FALSE(owed.MayGo(1, Requests().at(*r).frame, Requests().at(*r).shape)) << *r;
}

INSTANTIATE_TEST_SUITE_P(
    Events, Ledger,
    ::testing::Values(
        LedgerCase{"nothing_failed", {}, false, "QRSTC", ""},
        LedgerCase{"a_failed_request_owes_its_look", {{'u', 'Q'}}, true, "QSTC", "R"},
        // The retry's reply may have been the first try's, late.
        LedgerCase{
            "a_retry_answered_still_owes", {{'u', 'Q'}, {'s', 'Q'}, {'h', 'Q'}}, true, "Q", "R"},
        LedgerCase{"every_try_answered",
                   {{'u', 'Q'}, {'s', 'Q'}, {'h', 'Q'}, {'h', 'Q'}},
                   false,
                   "QR",
                   ""},
        LedgerCase{"a_sync_answered_settles_everything_before_it",
                   {{'u', 'Q'}, {'s', 'Q'}, {'s', 'S'}, {'h', 'S'}},
                   false,
                   "QRS",
                   ""},
        LedgerCase{"a_sync_that_got_no_reply_is_owed_as_well",
                   {{'u', 'Q'}, {'s', 'S'}},
                   true,
                   "QST",
                   "RW"},
        // Its second try's reply may still come; the one before settled Q.
        LedgerCase{"a_sync_tried_twice_and_answered_once",
                   {{'u', 'Q'}, {'s', 'S'}, {'s', 'S'}, {'h', 'S'}},
                   true,
                   "QRS",
                   "W"},
        LedgerCase{"an_owed_reply_settles_what_came_before_it",
                   {{'u', 'Q'}, {'s', 'T'}, {'h', 'Q'}},
                   true,
                   "QRT",
                   "V"},
        // An exception to 04 answers T at the earliest, so C is settled too.
        LedgerCase{"an_exception_settles_up_to_the_earliest_request_it_may_answer",
                   {{'u', 'C'}, {'s', 'T'}, {'x', 'T'}},
                   false,
                   "QRSTC",
                   ""},
        LedgerCase{"an_exception_to_a_function_nothing_owed_uses_settles_nothing",
                   {{'u', 'Q'}, {'x', 'C'}},
                   true,
                   "Q",
                   "R"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Ledger, TellsWhetherAnExceptionMayBeAnotherRequestsReply) {
    OwedReplies owed;
    owed.Unanswered(1, "Q", {0x04, 13});
    owed.Sent(1, "S", {0x04, 7});
    EXPECT_TRUE(owed.ExceptionOwedBeside(1, 0x04, {0x04, 7}));
    EXPECT_FALSE(owed.ExceptionOwedBeside(1, 0x01, {0x04, 7}));
    EXPECT_EQ(owed.MayStillCome(1), 2);

    // The sum variant's requests name no function: any exception may be theirs.
    OwedReplies sum;
    sum.Unanswered(1, "Q", {0, 13});
    sum.Sent(1, "S", {0, 7});
    EXPECT_TRUE(sum.ExceptionOwedBeside(1, 0x03, {0, 7}));
    OwedReplies alone;
    alone.Unanswered(1, "S", {0, 7});
    EXPECT_FALSE(alone.ExceptionOwedBeside(1, 0x03, {0, 7}));
}

// ---- the syncs ----

QByteArray Crc(const char *hex) { return ::WithCrc(QByteArray::fromHex(hex)); }

// A sum frame's header with its fields, closed by its byte sum.
QByteArray SumFrame(int direction, int area, int address, int count, const QByteArray &value) {
    QByteArray frame(21, '\0');
    frame[1] = 7; // request kind
    frame[2] = char(direction);
    frame[3] = 2; // variant code
    frame[4] = 1; // station
    frame[6] = char(area);
    frame[7] = char(address >> 24);
    frame[8] = char(address >> 16);
    frame[9] = char(address >> 8);
    frame[10] = char(address);
    frame[11] = char(count >> 8);
    frame[12] = char(count);
    frame += value;
    frame[0] = char(frame.size() + 1);
    uint8_t sum = 0;
    for (char byte : frame)
        sum = uint8_t(sum + uint8_t(byte));
    return frame + char(sum);
}

struct SyncCase {
    const char *name;
    Framing framing;
    QByteArray next;
    int count;
    QByteArray frame; // the Modbus request it stands for; empty: no sync
    int expected;
};

void PrintTo(const SyncCase &c, std::ostream *os) { *os << c.name; }

class Syncs : public ::testing::TestWithParam<SyncCase> {};

TEST_P(Syncs, ReadFromWhereTheNextRequestBeginsWithTheirOwnReplyLength) {
    const SyncCase &c = GetParam();
    const std::optional<SyncRequest> sync = SyncRead(c.next, c.framing, c.count);
    ASSERT_EQ(sync.has_value(), !c.frame.isEmpty());
    if (!sync)
        return;
    if (c.framing == Framing::Sum) {
        ASSERT_TRUE(test::IsIntactSumFrame(sync->frame)) << sync->frame.toHex().toStdString();
        EXPECT_EQ(sync->frame.size(), 22);
        // The kind, variant code, station and the last fields of the header are the request's.
        EXPECT_EQ(sync->frame[1], c.next[1]);
        EXPECT_EQ(sync->frame.mid(3, 2), c.next.mid(3, 2));
        EXPECT_EQ(sync->frame.mid(13, 8), c.next.mid(13, 8));
    }
    const QByteArray modbus =
        c.framing == Framing::Sum ? test::ModbusFromSumFrame(sync->frame) : sync->frame;
    EXPECT_EQ(modbus.toHex(' ').toStdString(), c.frame.toHex(' ').toStdString());
    EXPECT_EQ(sync->expected, c.expected);
    EXPECT_EQ(sync->shape.length, c.expected);
    EXPECT_EQ(sync->shape.function, c.framing == Framing::Sum ? 0 : uint8_t(c.frame[1]));
    // What a slave answers it with is as long as the line expects (the
    // tests' slave has no holding registers to read, and refuses).
    test::ScriptedSlave slave;
    slave.sumVariant = c.framing == Framing::Sum;
    const QByteArray answer = slave.Answer(sync->frame);
    if (uint8_t(answer[1]) < 0x80) {
        EXPECT_EQ(answer.size(), c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, Syncs,
    ::testing::Values(
        SyncCase{"words", Framing::Crc, Crc("010476D10004"), 1, Crc("010476D10001"), 7},
        SyncCase{"words_three", Framing::Crc, Crc("010476D10004"), 3, Crc("010476D10003"), 11},
        SyncCase{"bits_count_bytes", Framing::Crc, Crc("010227110020"), 2, Crc("010227110010"), 7},
        SyncCase{"coils", Framing::Crc, Crc("010100090008"), 1, Crc("010100090008"), 6},
        SyncCase{"a_register_write_reads_the_register", Framing::Crc, Crc("01069C5500FF"), 1,
                 Crc("01039C550001"), 7},
        SyncCase{"a_block_write_reads_the_registers", Framing::Crc, Crc("01109C5500020400010002"),
                 2, Crc("01039C550002"), 9},
        SyncCase{"a_coil_write_reads_the_coils", Framing::Crc, Crc("01050009FF00"), 1,
                 Crc("010100090008"), 6},
        SyncCase{
            "no_more_words_than_one_read_takes", Framing::Crc, Crc("010476D10004"), 126, {}, 0},
        SyncCase{"no_more_bits_than_one_read_takes", Framing::Crc, Crc("010227110020"), 251, {}, 0},
        SyncCase{"not_past_the_end_of_the_table", Framing::Crc, Crc("0104FFFF0001"), 2, {}, 0},
        SyncCase{"no_function_of_the_driver", Framing::Crc, Crc("012B0E010000"), 1, {}, 0},
        SyncCase{"sum_words", Framing::Sum, SumFrame(0, 3, 400, 4, {}), 1, Crc("010476D10001"), 7},
        SyncCase{"sum_bits", Framing::Sum, SumFrame(0, 1, 16, 4, {}), 2, Crc("010100110010"), 7},
        SyncCase{"sum_write_reads_what_it_writes", Framing::Sum,
                 SumFrame(1, 3, 8, 2, QByteArray::fromHex("01000200")), 1, Crc("010475490001"), 7}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(RequestShape, IsTheFunctionAndLengthOrTheLengthAlone) {
    const QByteArray read = Crc("010476D10004");
    EXPECT_EQ(RequestShape(read, 13, Framing::Crc), (ReplyShape{0x04, 13}));
    EXPECT_EQ(RequestShape(SumFrame(0, 3, 400, 4, {}), 13, Framing::Sum), (ReplyShape{0, 13}));
    const QByteArray reply = Crc("0104080001000200030004");
    EXPECT_EQ(ReplyShapeOf(reply, Framing::Crc), (ReplyShape{0x04, 13}));
    EXPECT_EQ(ReplyShapeOf(reply, Framing::Sum), (ReplyShape{0, 13}));
    EXPECT_EQ(ShapeText({0x04, 13}), QStringLiteral("04/13 bytes"));
    EXPECT_EQ(ShapeText({0, 13}), QStringLiteral("13 bytes"));
}

} // namespace
} // namespace vantor::poll
