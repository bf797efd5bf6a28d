#include "config/typed_view.h"

#include <gtest/gtest.h>

namespace vantor::poll {
namespace {

Variable WordVar(ValueType type, WordOrder order = WordOrder::HighFirst, int count = 1) {
    Variable var;
    var.name = QStringLiteral("v");
    var.area = 3;
    var.addressText = QStringLiteral("0");
    var.type = type;
    var.order = order;
    var.count = count;
    return var;
}

struct DecodeCase {
    ValueType type;
    WordOrder order;
    const char *rawHex; // host encoding: words low byte first
    const char *decimal;
    const char *hex;
};

class Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, ShowsTheTypedValueAndItsRawBits) {
    const DecodeCase &c = GetParam();
    const QList<TypedValue> values =
        DecodeValues(WordVar(c.type, c.order), QByteArray::fromHex(c.rawHex));
    ASSERT_EQ(values.size(), 1);
    EXPECT_EQ(values[0].decimal.toStdString(), c.decimal);
    EXPECT_EQ(values[0].hex.toStdString(), c.hex);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Decode,
    ::testing::Values(
        DecodeCase{ValueType::UInt16, WordOrder::HighFirst, "feff", "65534", "0xFFFE"},
        DecodeCase{ValueType::Int16, WordOrder::HighFirst, "feff", "-2", "0xFFFE"},
        DecodeCase{ValueType::Int16, WordOrder::HighFirst, "ff7f", "32767", "0x7FFF"},
        // 0x00010002: high word 0x0001 at the lower address, or the other way round.
        DecodeCase{ValueType::UInt32, WordOrder::HighFirst, "01000200", "65538", "0x00010002"},
        DecodeCase{ValueType::UInt32, WordOrder::LowFirst, "02000100", "65538", "0x00010002"},
        DecodeCase{ValueType::Int32, WordOrder::HighFirst, "fffffeff", "-2", "0xFFFFFFFE"},
        DecodeCase{ValueType::UInt32, WordOrder::HighFirst, "fffffeff", "4294967294", "0xFFFFFFFE"},
        DecodeCase{ValueType::Float32, WordOrder::HighFirst, "c03f0000", "1.5", "0x3FC00000"},
        DecodeCase{ValueType::Float32, WordOrder::LowFirst, "0000c0bf", "-1.5", "0xBFC00000"}));

TEST(Decode, BitsAreZeroOrOneAndMissingBytesReadAsZero) {
    Variable bits;
    bits.area = 1;
    bits.type = ValueType::Bool;
    bits.count = 3;
    const QList<TypedValue> values = DecodeValues(bits, QByteArray::fromHex("0102"));
    ASSERT_EQ(values.size(), 3);
    EXPECT_EQ(values[0].decimal, QStringLiteral("1"));
    EXPECT_EQ(values[1].decimal, QStringLiteral("1")); // any non-zero byte is a set bit
    EXPECT_EQ(values[2].decimal, QStringLiteral("0"));
    EXPECT_EQ(DecodeValues(WordVar(ValueType::Int32), QByteArray::fromHex("0100")).value(0).number,
              0);
}

struct EncodeCase {
    ValueType type;
    WordOrder order;
    const char *text;
    const char *rawHex; // empty: refused
};

class Encode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(Encode, TurnsTextIntoTheDriversEncoding) {
    const EncodeCase &c = GetParam();
    const Variable var = WordVar(c.type, c.order);
    QByteArray raw;
    QString error;
    const bool ok = EncodeValues(var, QString::fromLatin1(c.text), &raw, &error);
    EXPECT_EQ(ok, *c.rawHex != 0) << error.toStdString();
    if (ok) {
        EXPECT_EQ(raw.toHex().toStdString(), c.rawHex);
    } else {
        EXPECT_TRUE(error.contains(QLatin1String("is not a"))) << error.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Encode,
    ::testing::Values(
        EncodeCase{ValueType::UInt16, WordOrder::HighFirst, "65535", "ffff"},
        EncodeCase{ValueType::UInt16, WordOrder::HighFirst, "65536", ""},
        EncodeCase{ValueType::UInt16, WordOrder::HighFirst, "-1", ""},
        EncodeCase{ValueType::Int16, WordOrder::HighFirst, "-32768", "0080"},
        EncodeCase{ValueType::Int16, WordOrder::HighFirst, "32768", ""},
        EncodeCase{ValueType::Int16, WordOrder::HighFirst, "0xFFFE", "feff"},
        EncodeCase{ValueType::Int16, WordOrder::HighFirst, "0x10000", ""},
        EncodeCase{ValueType::Int32, WordOrder::HighFirst, "-2", "fffffeff"},
        EncodeCase{ValueType::UInt32, WordOrder::LowFirst, "65538", "02000100"},
        EncodeCase{ValueType::UInt32, WordOrder::HighFirst, "4294967296", ""},
        EncodeCase{ValueType::Float32, WordOrder::HighFirst, "1.5", "c03f0000"},
        // The largest float as printed with nine digits, and beyond.
        EncodeCase{ValueType::Float32, WordOrder::HighFirst, "3.4028235e38", "7f7fffff"},
        EncodeCase{ValueType::Float32, WordOrder::HighFirst, "-3.4028235e38", "7fffffff"},
        EncodeCase{ValueType::Float32, WordOrder::HighFirst, "3.4028236e38", ""},
        EncodeCase{ValueType::Float32, WordOrder::HighFirst, "1e39", ""},
        EncodeCase{ValueType::Float32, WordOrder::HighFirst, "inf", ""},
        EncodeCase{ValueType::Float32, WordOrder::HighFirst, "fast", ""}));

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
}

// A refusal quotes the start of a value, not a megabyte that a broker's
// client sent.
TEST(Encode, ARefusalQuotesAtMost64CharactersOfTheValue) {
    const QString huge = QStringLiteral("x").repeated(100000);
    QByteArray raw;
    QString error;
    ASSERT_FALSE(EncodeValues(WordVar(ValueType::UInt16), huge, &raw, &error));
    EXPECT_TRUE(error.contains(
        QStringLiteral("\"%1...\" is not a uint16 value").arg(QStringLiteral("x").repeated(64))))
        << error.left(200).toStdString();
    EXPECT_LT(error.size(), 200);
}

} // namespace
} // namespace vantor::poll
