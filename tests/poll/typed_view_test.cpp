#include "config/typed_view.h"

#include <gtest/gtest.h>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>

#include <cmath>
#include <limits>

namespace vantor::poll {
namespace {

// A word variable at word 0 with the keys of a --var, e.g. "type=int16,scale=0.1".
Variable WordVar(const char *keys) {
    Variable var;
    QString error;
    const QString spec = QStringLiteral("name=v,area=3,address=0") +
                         (*keys ? QLatin1Char(',') + QLatin1String(keys) : QString());
    EXPECT_TRUE(ParseVariableOption(spec, &var, &error)) << error.toStdString();
    return var;
}

// A JSON value as it is written out: 0.1, not 0.10000000149011612.
std::string JsonText(const QJsonValue &value) {
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2).toStdString();
}

struct DecodeCase {
    const char *keys;
    const char *rawHex; // host encoding: words low byte first
    const char *text;   // as shown and published
    const char *raw;    // the JSON "raw"
    const char *hex;
};

class Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, ShowsTheEngineeringValueItsRawNumberAndBits) {
    const DecodeCase &c = GetParam();
    const QList<TypedValue> values = DecodeValues(WordVar(c.keys), QByteArray::fromHex(c.rawHex));
    ASSERT_EQ(values.size(), 1);
    EXPECT_EQ(values[0].text.toStdString(), c.text);
    EXPECT_EQ(JsonText(values[0].raw), c.raw);
    EXPECT_EQ(values[0].hex.toStdString(), c.hex);
    // JSON carries the number as shown, a string as its text.
    if (values[0].json.isString())
        EXPECT_EQ(values[0].json.toString(), values[0].text);
    else
        EXPECT_EQ(values[0].json.toDouble(), QString::fromLatin1(c.text).toDouble());
}

INSTANTIATE_TEST_SUITE_P(
    Types, Decode,
    ::testing::Values(
        DecodeCase{"", "feff", "65534", "65534", "0xFFFE"},
        DecodeCase{"type=int16", "feff", "-2", "-2", "0xFFFE"},
        DecodeCase{"type=int16", "ff7f", "32767", "32767", "0x7FFF"},
        DecodeCase{"type=int32", "fffffeff", "-2", "-2", "0xFFFFFFFE"},
        DecodeCase{"type=uint32", "fffffeff", "4294967294", "4294967294", "0xFFFFFFFE"},
        DecodeCase{"type=float32", "c03f0000", "1.5", "1.5", "0x3FC00000"},
        // The fewest digits that give the float32 back, in JSON too.
        DecodeCase{"type=float32", "cc3dcdcc", "0.1", "0.1", "0x3DCCCCCD"},
        DecodeCase{"type=float32", "7f7fffff", "3.4028235e+38", "3.4028235e+38", "0x7F7FFFFF"},
        DecodeCase{"type=int64", "0080000000000000", "-9223372036854775808", "-9223372036854776000",
                   "0x8000000000000000"},
        DecodeCase{"type=uint64", "ffffffffffffffff", "18446744073709551615",
                   "18446744073709552000", "0xFFFFFFFFFFFFFFFF"},
        DecodeCase{"type=float64", "f83f000000000000", "1.5", "1.5", "0x3FF8000000000000"},
        DecodeCase{"type=float64", "b93f999999999a99", "0.1", "0.1", "0x3FB999999999999A"}));

// One value, 0x0102030405060708 or 65538, in each of the four orders.
INSTANTIATE_TEST_SUITE_P(
    Orders, Decode,
    ::testing::Values(
        DecodeCase{"type=uint32", "01000200", "65538", "65538", "0x00010002"},
        DecodeCase{"type=uint32,order=high-first", "01000200", "65538", "65538", "0x00010002"},
        DecodeCase{"type=uint32,order=CDAB", "02000100", "65538", "65538", "0x00010002"},
        DecodeCase{"type=uint32,order=low-first", "02000100", "65538", "65538", "0x00010002"},
        DecodeCase{"type=uint32,order=BADC", "00010002", "65538", "65538", "0x00010002"},
        DecodeCase{"type=uint32,order=DCBA", "00020001", "65538", "65538", "0x00010002"},
        DecodeCase{"type=float32,order=CDAB", "0000c0bf", "-1.5", "-1.5", "0xBFC00000"},
        DecodeCase{"type=float32,order=DCBA", "cccd3dcc", "0.1", "0.1", "0x3DCCCCCD"},
        DecodeCase{"type=uint64,order=ABCD", "0201040306050807", "72623859790382856",
                   "72623859790382850", "0x0102030405060708"},
        DecodeCase{"type=uint64,order=CDAB", "0807060504030201", "72623859790382856",
                   "72623859790382850", "0x0102030405060708"},
        DecodeCase{"type=uint64,order=BADC", "0102030405060708", "72623859790382856",
                   "72623859790382850", "0x0102030405060708"},
        DecodeCase{"type=uint64,order=DCBA", "0708050603040102", "72623859790382856",
                   "72623859790382850", "0x0102030405060708"},
        DecodeCase{"type=int64,order=CDAB", "feffffffffffffff", "-2", "-2", "0xFFFFFFFFFFFFFFFE"},
        DecodeCase{"type=float64,order=DCBA", "0000000000003ff8", "1.5", "1.5",
                   "0x3FF8000000000000"},
        // A one-register value: only the swap of its bytes counts.
        DecodeCase{"order=CDAB", "3412", "4660", "4660", "0x1234"},
        DecodeCase{"order=BADC", "1234", "4660", "4660", "0x1234"}));

INSTANTIATE_TEST_SUITE_P(
    ScaleAndOffset, Decode,
    ::testing::Values(
        DecodeCase{"scale=0.1", "d500", "21.3", "213", "0x00D5"},
        DecodeCase{"type=int16,scale=0.1", "feff", "-0.2", "-2", "0xFFFE"},
        DecodeCase{"scale=0.01", "0300", "0.03", "3", "0x0003"},
        DecodeCase{"scale=0.5,offset=-40", "6400", "10.0", "100", "0x0064"},
        DecodeCase{"scale=10", "0700", "70", "7", "0x0007"},
        DecodeCase{"offset=0.25", "0100", "1.25", "1", "0x0001"},
        DecodeCase{"type=int16,scale=-1", "0500", "-5", "5", "0x0005"},
        DecodeCase{"scale=0.1,precision=2", "d500", "21.30", "213", "0x00D5"},
        DecodeCase{"scale=0.1,precision=0", "d500", "21", "213", "0x00D5"},
        DecodeCase{"precision=1", "d500", "213.0", "213", "0x00D5"},
        // Rounded to no decimals, a small negative value is 0, not -0.
        DecodeCase{"type=int16,scale=0.01,precision=1", "ffff", "0.0", "-1", "0xFFFF"},
        DecodeCase{"type=float32,scale=10", "cc3dcdcc", "1", "0.1", "0x3DCCCCCD"},
        DecodeCase{"type=float32,precision=3", "c03f0000", "1.500", "1.5", "0x3FC00000"},
        DecodeCase{"type=uint32,order=CDAB,scale=0.001", "39300000", "12.345", "12345",
                   "0x00003039"}));

INSTANTIATE_TEST_SUITE_P(
    BitsOfARegister, Decode,
    ::testing::Values(DecodeCase{"bit=3", "0800", "1", "1", "0x0008"},
                      DecodeCase{"bit=2", "0800", "0", "0", "0x0008"},
                      DecodeCase{"bit=15,type=int16", "0080", "1", "1", "0x8000"},
                      DecodeCase{"bits=4:3", "f000", "7", "7", "0x00F0"},
                      DecodeCase{"bits=4:3", "8000", "0", "0", "0x0080"},
                      DecodeCase{"bits=0:16,type=int16", "ffff", "65535", "65535", "0xFFFF"},
                      // A field across both words of a 32-bit value, low word first.
                      DecodeCase{"type=uint32,order=CDAB,bits=12:8", "00f00f00", "255", "255",
                                 "0x000FF000"},
                      DecodeCase{"bits=8:8,scale=0.5", "0014", "10.0", "20", "0x1400"}));

// A string's text ends at its first NUL; its JSON has no raw number.
INSTANTIATE_TEST_SUITE_P(
    Strings, Decode,
    ::testing::Values(DecodeCase{"type=string,count=3", "45484c4c004f", "HELLO", "null",
                                 "0x48454C4C4F00"},
                      DecodeCase{"type=string,count=3,byte_order=swapped", "48454c4c4f00", "HELLO",
                                 "null", "0x45484C4C004F"},
                      DecodeCase{"type=string,count=3,byte_order=high-first", "414200004344", "BA",
                                 "null", "0x424100004443"},
                      DecodeCase{"type=string,count=2", "42414443", "ABCD", "null", "0x41424344"},
                      DecodeCase{"type=string,count=1", "0000", "", "null", "0x0000"},
                      // A terminal would take ESC for the start of a sequence.
                      DecodeCase{"type=string,count=2", "411b005a",
                                 "\xEF\xBF\xBD"
                                 "AZ",
                                 "null", "0x1B415A00"}));

TEST(Decode, BitsAreZeroOrOneAndMissingBytesReadAsZero) {
    Variable bits;
    bits.area = 1;
    bits.type = ValueType::Bool;
    bits.count = 3;
    const QList<TypedValue> values = DecodeValues(bits, QByteArray::fromHex("0102"));
    ASSERT_EQ(values.size(), 3);
    EXPECT_EQ(values[0].text, QStringLiteral("1"));
    EXPECT_EQ(values[1].text, QStringLiteral("1")); // any non-zero byte is a set bit
    EXPECT_EQ(values[2].text, QStringLiteral("0"));
    EXPECT_EQ(DecodeValues(WordVar("type=int32"), QByteArray::fromHex("0100")).value(0).number, 0);
    EXPECT_EQ(
        DecodeValues(WordVar("type=string,count=2"), QByteArray::fromHex("4241")).value(0).text,
        QStringLiteral("AB"));
}

TEST(Decode, AStringIsOneValueAndEveryOtherTypeCountValues) {
    EXPECT_EQ(DecodeValues(WordVar("type=string,count=4"), QByteArray(8, '\0')).size(), 1);
    const QList<TypedValue> pairs =
        DecodeValues(WordVar("type=int64,count=2"), QByteArray::fromHex("0000000000000100"
                                                                        "ffffffffffffffff"));
    ASSERT_EQ(pairs.size(), 2);
    EXPECT_EQ(pairs[0].text, QStringLiteral("1"));
    EXPECT_EQ(pairs[1].text, QStringLiteral("-1"));
}

struct WriteCase {
    const char *keys;
    const char *text;
    const char *rawHex; // as sent, host encoding; empty: refused
    const char *shown;  // the value read back from rawHex; or a part of the refusal
};

class Write : public ::testing::TestWithParam<WriteCase> {};

// What goes to the PLC, and what the value shows when the PLC gives those
// registers back.
TEST_P(Write, TurnsTheValueBackIntoTheRegistersOrRefusesIt) {
    const WriteCase &c = GetParam();
    const Variable var = WordVar(c.keys);
    QByteArray raw;
    QString error;
    const bool ok = EncodeWrite(var, QString::fromUtf8(c.text), &raw, &error);
    ASSERT_EQ(ok, *c.rawHex != 0) << error.toStdString();
    if (!ok) {
        EXPECT_TRUE(error.contains(QString::fromUtf8(c.shown))) << error.toStdString();
        return;
    }
    EXPECT_EQ(raw.toHex().toStdString(), c.rawHex);
    EXPECT_EQ(DecodeValues(var, raw).value(0).text.toStdString(), c.shown);
}

INSTANTIATE_TEST_SUITE_P(
    Types, Write,
    ::testing::Values(
        WriteCase{"", "65535", "ffff", "65535"}, WriteCase{"", "65536", "", "is not a uint16"},
        WriteCase{"", "-1", "", "\"-1\" is not a uint16 value (variable \"v\")"},
        WriteCase{"type=int16", "-32768", "0080", "-32768"},
        WriteCase{"type=int16", "32768", "", "is not a int16"},
        WriteCase{"type=int16", "0xFFFE", "feff", "-2"},
        WriteCase{"type=int16", "0x10000", "", "is not a int16"},
        WriteCase{"type=int32", "-2", "fffffeff", "-2"},
        WriteCase{"type=uint32,order=low-first", "65538", "02000100", "65538"},
        WriteCase{"type=uint32", "4294967296", "", "is not a uint32"},
        WriteCase{"type=float32", "1.5", "c03f0000", "1.5"},
        WriteCase{"type=float32", "0.1", "cc3dcdcc", "0.1"},
        WriteCase{"type=float32", "inf", "", "is not a float32"},
        WriteCase{"type=float32", "fast", "", "is not a float32"},
        // The largest float as printed with nine digits, and beyond.
        WriteCase{"type=float32", "3.4028235e38", "7f7fffff", "3.4028235e+38"},
        WriteCase{"type=float32", "-3.4028235e38", "7fffffff", "-3.4028235e+38"},
        WriteCase{"type=float32", "3.4028236e38", "", "is not a float32"},
        WriteCase{"type=float32", "1e39", "", "is not a float32"},
        WriteCase{"type=int64", "-9223372036854775808", "0080000000000000", "-9223372036854775808"},
        WriteCase{"type=int64", "9223372036854775808", "", "is not a int64"},
        WriteCase{"type=uint64", "18446744073709551615", "ffffffffffffffff",
                  "18446744073709551615"},
        WriteCase{"type=uint64", "18446744073709551616", "", "is not a uint64"},
        WriteCase{"type=uint64", "-1", "", "is not a uint64"},
        WriteCase{"type=uint64", "0xFFFFFFFFFFFFFFFF", "ffffffffffffffff", "18446744073709551615"},
        WriteCase{"type=float64", "0.1", "b93f999999999a99", "0.1"},
        WriteCase{"type=float64", "nan", "", "is not a float64"}));

INSTANTIATE_TEST_SUITE_P(
    Orders, Write,
    ::testing::Values(WriteCase{"type=uint64,order=ABCD", "72623859790382856", "0201040306050807",
                                "72623859790382856"},
                      WriteCase{"type=uint64,order=CDAB", "72623859790382856", "0807060504030201",
                                "72623859790382856"},
                      WriteCase{"type=uint64,order=BADC", "72623859790382856", "0102030405060708",
                                "72623859790382856"},
                      WriteCase{"type=uint64,order=DCBA", "72623859790382856", "0708050603040102",
                                "72623859790382856"},
                      WriteCase{"type=int64,order=CDAB", "-2", "feffffffffffffff", "-2"},
                      WriteCase{"type=float64,order=DCBA", "1.5", "0000000000003ff8", "1.5"},
                      WriteCase{"type=uint32,order=BADC", "65538", "00010002", "65538"},
                      WriteCase{"type=float32,order=DCBA", "0.1", "cccd3dcc", "0.1"},
                      WriteCase{"order=BADC", "4660", "1234", "4660"}));

// A whole number in float form, as Home Assistant sends numbers, is the
// integer itself, read exactly; any other fraction is refused.
INSTANTIATE_TEST_SUITE_P(
    WholeNumbersInFloatForm, Write,
    ::testing::Values(WriteCase{"", "21.0", "1500", "21"}, WriteCase{"", "21.", "1500", "21"},
                      WriteCase{"type=int16", "-3.00", "fdff", "-3"},
                      WriteCase{"type=uint64", "18446744073709551615.0", "ffffffffffffffff",
                                "18446744073709551615"},
                      WriteCase{"bits=4:3,writable_bit=true", "5.0", "5000", "5"},
                      WriteCase{"", "21.5", "", "\"21.5\" is not a uint16 value"},
                      WriteCase{"", "21.01", "", "is not a uint16"},
                      WriteCase{"", "65536.0", "", "is not a uint16"},
                      WriteCase{"", ".0", "", "is not a uint16"}));

// Turned back and rounded to the raw number; refused out of range, and
// where the double cannot hold the raw number within half a step.
INSTANTIATE_TEST_SUITE_P(
    ScaleAndOffset, Write,
    ::testing::Values(
        WriteCase{"scale=0.1", "21.3", "d500", "21.3"},
        WriteCase{"scale=0.1", "21.34", "d500", "21.3"},
        WriteCase{"scale=0.1", "21.36", "d600", "21.4"},
        WriteCase{"scale=0.1", "6553.5", "ffff", "6553.5"},
        WriteCase{"scale=0.1", "6553.6", "", "6553.6 is out of range for \"v\": 0.0 to 6553.5"},
        WriteCase{"scale=0.1", "-0.1", "", "is out of range for \"v\": 0.0 to 6553.5"},
        WriteCase{"scale=0.1", "warm", "", "\"warm\" is not a uint16 value"},
        WriteCase{"scale=0.1", "0x00D5", "d500", "21.3"}, // 0x gives the raw bits
        WriteCase{"type=int16,scale=0.1,offset=-40", "21.5", "6702", "21.5"},
        WriteCase{"type=int16,scale=0.1,offset=-40", "-3316.8", "0080", "-3316.8"},
        WriteCase{"type=int16,scale=0.1,offset=-40", "-3316.9", "",
                  "out of range for \"v\": -3316.8 to 3236.7"},
        WriteCase{"type=int16,scale=-1", "5", "fbff", "5"},
        WriteCase{"type=int16,scale=-1", "-32768", "", "out of range for \"v\": -32767 to 32768"},
        WriteCase{"scale=10", "75", "0800", "80"},
        WriteCase{"scale=0.1,precision=3", "1.26", "0d00", "1.300"},
        WriteCase{"type=float32,scale=10", "15", "c03f0000", "15"},
        WriteCase{"type=float32,scale=1e-30", "1e10", "", "1e10 is out of range for \"v\""},
        WriteCase{"type=float64,offset=1", "2.5", "f83f000000000000", "2.5"},
        WriteCase{"type=uint32,order=CDAB,scale=0.001", "12.345", "39300000", "12.345"},
        WriteCase{"type=int64,offset=100000000000000000", "5", "",
                  "5 cannot be written to \"v\": the nearest value it takes is 0"}));

// A field's value goes in its place, the register's other bits zero (the
// read before the write fills them in); its write needs writable_bit.
INSTANTIATE_TEST_SUITE_P(
    BitsOfARegister, Write,
    ::testing::Values(
        WriteCase{"bit=3,writable_bit=true", "1", "0800", "1"},
        WriteCase{"bit=3,writable_bit=true", "ON", "0800", "1"},
        WriteCase{"bit=3,writable_bit=true", "off", "0000", "0"},
        WriteCase{"bit=3,writable_bit=true", "2", "", "\"2\" is not a uint16/bit3 value"},
        WriteCase{"bit=3", "1", "",
                  "\"v\" is bits of a register that holds others too; its "
                  "write is refused unless \"writable_bit\": true"},
        WriteCase{"bit=3,writable_bit=false", "1", "", "writable_bit"},
        WriteCase{"bits=4:3", "5", "", "writable_bit"},
        WriteCase{"bits=4:3,writable_bit=true", "5", "5000", "5"},
        WriteCase{"bits=4:3,writable_bit=true", "8", "", "\"8\" is not a uint16/bits4:3 value"},
        WriteCase{"bits=4:3,writable_bit=true", "0x7", "7000", "7"},
        WriteCase{"bits=0:8,scale=0.5,writable_bit=true", "10.5", "1500", "10.5"},
        WriteCase{"bits=0:8,scale=0.5,writable_bit=true", "128", "", "0.0 to 127.5"},
        WriteCase{"type=uint32,order=CDAB,bits=12:8,writable_bit=true", "255", "00f00f00", "255"}));

// Padded with NULs; text that does not fit, or that would not read back,
// is refused. A comma is part of the text.
INSTANTIATE_TEST_SUITE_P(
    Strings, Write,
    ::testing::Values(
        WriteCase{"type=string,count=3", "HELLO", "45484c4c004f", "HELLO"},
        WriteCase{"type=string,count=3", "HELLO!", "45484c4c214f", "HELLO!"},
        WriteCase{"type=string,count=3", "HELLO!!", "",
                  "\"HELLO!!\" does not fit \"v\": 7 bytes, and its 3 registers hold 6"},
        WriteCase{"type=string,count=3,byte_order=swapped", "HELLO", "48454c4c4f00", "HELLO"},
        WriteCase{"type=string,count=2", "a,b", "2c610062", "a,b"},
        WriteCase{"type=string,count=2", "", "00000000", ""},
        WriteCase{"type=string,count=2", "\xC3\xA9t\xC3\xA9", "", "5 bytes, and its 2 registers"},
        WriteCase{"type=string,count=3", "\xC3\xA9t\xC3\xA9", "a9c3c37400a9", "\xC3\xA9t\xC3\xA9"},
        WriteCase{"type=string,count=2", "a\tb", "", "the text for \"v\" holds a control"},
        WriteCase{"type=string,count=2", "a\x01", "", "holds a control character"}));

TEST(Write, AreaZeroIsReadOnly) {
    Variable input;
    input.name = QStringLiteral("in");
    input.area = 0;
    input.type = ValueType::Bool;
    QByteArray raw;
    QString error;
    EXPECT_FALSE(EncodeWrite(input, QStringLiteral("1"), &raw, &error));
    EXPECT_EQ(error, QStringLiteral("\"in\" is in area 0, which is read-only"));
}

TEST(Encode, CountOfValuesMustMatchAndBitsTakeWords) {
    Variable bits;
    bits.name = QStringLiteral("b");
    bits.area = 2;
    bits.type = ValueType::Bool;
    bits.count = 3;
    QByteArray raw;
    QString error;
    ASSERT_TRUE(EncodeValues(bits, QStringLiteral("on, 0,TRUE"), &raw, &error));
    EXPECT_EQ(raw.toHex(), QByteArray("010001"));
    EXPECT_FALSE(EncodeValues(bits, QStringLiteral("1,0"), &raw, &error));
    EXPECT_TRUE(error.contains(QLatin1String("holds 3 values but 2 were given")))
        << error.toStdString();
    EXPECT_FALSE(EncodeValues(bits, QStringLiteral("1,0,2"), &raw, &error));
    EXPECT_TRUE(error.contains(QLatin1String("\"2\" is not a bool value"))) << error.toStdString();
    EXPECT_TRUE(
        EncodeValues(WordVar("type=float64,count=2"), QStringLiteral("1.5, -1.5"), &raw, &error));
    EXPECT_EQ(raw.toHex(), QByteArray("f83f000000000000f8bf000000000000"));
}

// The field's bits from the write, the rest from the register as just read,
// in the variable's order.
// What Home Assistant's number is told it may send: the ends of the raw
// range as engineering values, written as the variable shows them.
TEST(EngineeringRange, IsTheRawRangeScaledWithItsStep) {
    constexpr double kFloat = std::numeric_limits<float>::max();
    constexpr double kDouble = std::numeric_limits<double>::max();
    const struct {
        const char *keys;
        double low;
        double high;
        double step;
    } cases[] = {
        {"", 0, 65535, 1},
        {"type=int16", -32768, 32767, 1},
        {"type=int32", -2147483648.0, 2147483647.0, 1},
        {"scale=0.1", 0, 6553.5, 0.1},
        {"type=int16,scale=0.1,offset=-40", -3316.8, 3236.7, 0.1},
        {"type=int16,scale=-1", -32767, 32768, 1},
        {"type=uint32,order=CDAB,scale=0.001", 0, 4294967.295, 0.001},
        {"bits=4:3,writable_bit=true", 0, 7, 1},
        {"bits=0:8,scale=0.5,writable_bit=true", 0, 127.5, 0.5},
        {"type=float32", -kFloat, kFloat, 0},
        {"type=float32,scale=-2,offset=1", -2 * kFloat + 1, 2 * kFloat + 1, 0},
        {"type=float64,scale=10", -kDouble, kDouble, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.keys);
        const ValueRange range = EngineeringRange(WordVar(c.keys));
        EXPECT_EQ(range.low, c.low);
        EXPECT_EQ(range.high, c.high);
        EXPECT_EQ(range.step, c.step);
    }
}

TEST(MergeWrite, KeepsTheRegistersOtherBits) {
    const struct {
        const char *keys;
        const char *text;
        const char *currentHex;
        const char *sentHex;
    } cases[] = {
        {"bit=3,writable_bit=true", "1", "f000", "f800"},
        {"bit=4,writable_bit=true", "0", "f000", "e000"},
        {"bit=15,writable_bit=true", "1", "3412", "3492"},
        {"bits=4:3,writable_bit=true", "5", "ff00", "df00"},
        {"bits=4:3,writable_bit=true,count=2", "1,6", "0f0ff0f0", "1f0fe0f0"},
        {"type=uint32,order=CDAB,bits=12:8,writable_bit=true", "0", "ffffffff", "ff0ff0ff"},
        {"type=uint32,order=BADC,bits=0:4,writable_bit=true", "10", "12345678", "1234567a"},
        {"", "7", "ffff", "0700"}, // a whole register: the write alone
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.keys);
        const Variable var = WordVar(c.keys);
        QByteArray raw;
        QString error;
        ASSERT_TRUE(EncodeWrite(var, QString::fromLatin1(c.text), &raw, &error))
            << error.toStdString();
        EXPECT_EQ(MergeWrite(var, QByteArray::fromHex(c.currentHex), raw).toHex().toStdString(),
                  c.sentHex);
    }
}

// A refusal quotes the start of a value, not a megabyte that a broker's
// client sent.
TEST(Encode, ARefusalQuotesAtMost64CharactersOfTheValue) {
    const QString huge = QStringLiteral("x").repeated(100000);
    QByteArray raw;
    QString error;
    ASSERT_FALSE(EncodeValues(WordVar(""), huge, &raw, &error));
    EXPECT_TRUE(error.contains(
        QStringLiteral("\"%1...\" is not a uint16 value").arg(QStringLiteral("x").repeated(64))))
        << error.left(200).toStdString();
    EXPECT_LT(error.size(), 200);
}

} // namespace
} // namespace vantor::poll
