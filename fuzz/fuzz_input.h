// Reads a fuzz input as a stream of choices. Past the end every read gives 0,
// so any input, even an empty one, is a complete run.
#ifndef VANTOR_FUZZ_FUZZ_INPUT_H
#define VANTOR_FUZZ_FUZZ_INPUT_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <cstddef>
#include <cstdint>
#include <limits>

class FuzzInput {
  public:
    FuzzInput(const uint8_t *data, size_t size) : data(data), size(size) {}

    bool Exhausted() const { return position >= size; }

    uint8_t Byte() { return position < size ? data[position++] : 0; }

    bool Flag() { return Byte() & 1; }

    int32_t Int32() {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i)
            value |= uint32_t(Byte()) << (8 * i);
        return int32_t(value);
    }

    // Mostly small numbers, often the boundaries where arithmetic on
    // addresses, counts and limits breaks, sometimes anything at all.
    int32_t Number() {
        static constexpr int32_t kBoundaries[] = {
            0,
            1,
            -1,
            2,
            7,
            8,
            9,
            15,
            16,
            124,
            125,
            126,
            250,
            251,
            255,
            256,
            2000,
            8191,
            8192,
            8193,
            32767,
            32768,
            65535,
            65536,
            65543,
            65544,
            -8,
            -65536,
            0x7FFFFFF8,
            std::numeric_limits<int32_t>::max(),
            std::numeric_limits<int32_t>::min(),
            std::numeric_limits<int32_t>::min() + 1,
        };
        switch (Byte() & 3) {
        case 0:
            return Byte();
        case 1:
            return kBoundaries[Byte() % (sizeof kBoundaries / sizeof kBoundaries[0])];
        case 2:
            return int16_t(Byte() | Byte() << 8);
        default:
            return Int32();
        }
    }

    // Up to `limit` raw bytes, as many as the next byte asks for.
    QByteArray Bytes(size_t limit) {
        QByteArray bytes;
        const size_t wanted = Byte() % (limit + 1);
        for (size_t i = 0; i < wanted && !Exhausted(); ++i)
            bytes.append(char(Byte()));
        return bytes;
    }

    // Whatever is left, as one piece.
    QByteArray Rest() {
        const size_t from = position < size ? position : size;
        position = size;
        return QByteArray(reinterpret_cast<const char *>(data + from), int(size - from));
    }

    // An address text as a host might send it: well formed around any
    // numbers, or any text at all.
    QString AddressText() {
        switch (Byte() & 3) {
        case 0:
            return QString::number(Number()) + QLatin1Char('.') + QString::number(Number());
        case 1:
            return QString::number(Number());
        case 2:
            return QString::fromLatin1(Bytes(16));
        default: {
            const QByteArray raw = Bytes(32);
            QString text;
            for (int i = 0; i + 1 < raw.size(); i += 2)
                text.append(QChar(ushort(uint8_t(raw[i]) | uint8_t(raw[i + 1]) << 8)));
            return text;
        }
        }
    }

  private:
    const uint8_t *data;
    size_t size;
    size_t position = 0;
};

#endif
