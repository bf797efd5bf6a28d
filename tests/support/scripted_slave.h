// The tests' own PLC in-process: a Modbus RTU slave that answers the driver's
// frames from per-station memory and spoils its next replies as a fault
// script says. Its memory follows the driver's address map: word w is read
// as input register 30017 + w and written as holding register 40017 + w, and
// a coil written at 65 + b (area 2) is read back as discrete input 10065 + b,
// so the slave mirrors writes into what is read back. Tagged memory starts
// with every word carrying its own tag in its low byte, so that a reader can
// tell a value that belongs to a location from one put in the wrong place.
//
// The sum-variant frames and the faults are shared with the slave that
// answers over a pseudo-terminal (modbus_pty_slave.h).
#ifndef VANTOR_TESTS_SUPPORT_SCRIPTED_SLAVE_H
#define VANTOR_TESTS_SUPPORT_SCRIPTED_SLAVE_H

#include "fuzz/modbus_reply.h" // the CRC-16 written apart from the library's

#include <QtCore/QByteArray>
#include <QtCore/QHash>

#include <cstdint>
#include <deque>
#include <map>
#include <vector>

namespace vantor::test {

// Modbus addresses the driver uses: coils 1 + bit, discrete inputs 10001 + bit,
// input registers 30017 + word, holding registers 40017 + word.
constexpr int kInputBase = 10001;
constexpr int kInputRegisterBase = 30017;
constexpr int kHoldingBase = 40017;

enum class Fault { None, Drop, Corrupt, Truncate, Extend, Exception, OtherStation };

inline uint16_t Be16(const QByteArray &bytes, int at) {
    return uint16_t(uint8_t(bytes[at]) << 8 | uint8_t(bytes[at + 1]));
}

inline uint32_t Be(const QByteArray &bytes, int at, int width) {
    uint32_t value = 0;
    for (int i = 0; i < width; ++i)
        value = value << 8 | uint8_t(bytes[at + i]);
    return value;
}

inline void PutBe16(QByteArray &frame, uint32_t value) {
    frame.append(char((value >> 8) & 0xFF)).append(char(value & 0xFF));
}

// The Modbus request, CRC included, that a sum-variant frame stands for,
// addressed as the CRC variant addresses the same area.
inline QByteArray ModbusFromSumFrame(const QByteArray &f) {
    const int direction = uint8_t(f[2]);
    const int area = int(Be(f, 5, 2));
    const uint32_t address = Be(f, 7, 4);
    const uint32_t count = Be(f, 11, 2);
    QByteArray m(1, f[4]);
    if (direction == 0) {
        static const uint8_t functions[] = {0x02, 0x01, 0x02, 0x04};
        static const unsigned bases[] = {kInputBase, 1, kInputBase + 64, kInputRegisterBase};
        const int known = area >= 0 && area <= 3 ? area : 3;
        m.append(char(functions[known]));
        PutBe16(m, bases[known] + address);
        PutBe16(m, known == 3 ? count : 8 * count);
    } else if (area != 3) {
        m.append('\x05');
        PutBe16(m, (area == 1 ? 1 : 65) + address);
        PutBe16(m, f.size() > 22 && f[21] == 1 ? 0xFF00 : 0x0000);
    } else if (count == 1) {
        m.append('\x06');
        PutBe16(m, kHoldingBase + address);
        m.append(f.size() > 22 ? f[22] : '\0').append(f[21]); // value bytes are low byte first
    } else {
        m.append('\x10');
        PutBe16(m, kHoldingBase + address);
        PutBe16(m, count);
        m.append(char(2 * count));
        for (uint32_t i = 0; i < count; ++i)
            m.append(f.mid(int(22 + 2 * i), 1)).append(f.mid(int(21 + 2 * i), 1));
    }
    return WithCrc(m);
}

// A sum frame's byte sum holds and its length byte is its length.
inline bool IsIntactSumFrame(const QByteArray &frame) {
    if (frame.size() < 22 || uint8_t(frame[0]) != uint8_t(frame.size()))
        return false;
    uint8_t sum = 0;
    for (int i = 0; i + 1 < frame.size(); ++i)
        sum = uint8_t(sum + uint8_t(frame[i]));
    return sum == uint8_t(frame.back());
}

// `reply` as the fault leaves it; an empty reply stays empty.
inline QByteArray Spoil(QByteArray reply, Fault fault) {
    if (reply.isEmpty())
        return reply;
    switch (fault) {
    case Fault::None:
        return reply;
    case Fault::Drop:
        return QByteArray();
    case Fault::Corrupt:
        reply[reply.size() / 2] = char(reply[reply.size() / 2] ^ 0x5A);
        return reply;
    case Fault::Truncate:
        return reply.left(reply.size() - 2);
    case Fault::Extend:
        return reply + '\0';
    case Fault::Exception: { // illegal data address
        QByteArray exception(1, reply[0]);
        exception.append(char(uint8_t(reply[1]) | 0x80)).append('\x02');
        return WithCrc(exception);
    }
    case Fault::OtherStation: {
        QByteArray other = reply.left(reply.size() - 2);
        other[0] = char(other[0] + 1);
        return WithCrc(other);
    }
    }
    return reply;
}

// The low byte every value of word `word` at `station` carries in tagged memory.
inline uint8_t WordTag(int station, int word) { return uint8_t(word * 37 + station * 101 + 11); }

inline uint16_t TaggedValue(int station, int word, uint8_t generation) {
    return uint16_t(generation << 8 | WordTag(station, word));
}

class ScriptedSlave {
  public:
    enum class Memory { Zeroed, Tagged };

    explicit ScriptedSlave(Memory memory = Memory::Zeroed) : tagged(memory == Memory::Tagged) {}

    std::deque<Fault> faults; // applied to the next replies, front first
    bool sumVariant = false;  // which frames the driver sends

    void SetWord(int station, int word, uint16_t value) { Words(station)[uint16_t(word)] = value; }
    uint16_t Word(int station, int word) { return Words(station)[uint16_t(word)]; }
    void SetBit(int station, int wireAddress, bool on) { bits[Key(station, wireAddress)] = on; }
    bool Bit(int station, int wireAddress) const { return bits.value(Key(station, wireAddress)); }

    // The reply to `frame`, as the host would receive it; empty for a frame
    // that is not intact and for a broadcast (station 0), which gets none.
    QByteArray Answer(const QByteArray &frame) {
        const QByteArray request =
            sumVariant ? (IsIntactSumFrame(frame) ? ModbusFromSumFrame(frame) : QByteArray())
                       : frame;
        const QByteArray reply =
            IsIntact(request) && request[0] != 0 ? Serve(request) : QByteArray();
        const Fault fault = faults.empty() ? Fault::None : faults.front();
        if (!faults.empty())
            faults.pop_front();
        return Spoil(reply, fault);
    }

  private:
    static quint64 Key(int station, int wireAddress) {
        return quint64(uint8_t(station)) << 16 | uint16_t(wireAddress);
    }

    static bool IsIntact(const QByteArray &frame) {
        return frame.size() >= 8 &&
               CrcHolds(reinterpret_cast<const uint8_t *>(frame.constData()), size_t(frame.size()));
    }

    QByteArray Serve(const QByteArray &f) {
        const int station = uint8_t(f[0]), function = uint8_t(f[1]);
        const int address = Be16(f, 2), quantity = Be16(f, 4);
        switch (function) {
        case 0x01:
        case 0x02:
            return ReadBits(station, function, address, (quantity + 7) / 8);
        case 0x04:
            return ReadRegisters(station, address, quantity);
        case 0x05:
            WriteCoil(station, address, uint8_t(f[4]) == 0xFF);
            return WithCrc(f.left(6));
        case 0x06:
            WriteRegister(station, address, Be16(f, 4));
            return WithCrc(f.left(6));
        case 0x10:
            for (int i = 0; i < quantity && 8 + 2 * i < f.size() - 2; ++i)
                WriteRegister(station, address + i, Be16(f, 7 + 2 * i));
            return WithCrc(f.left(6));
        default: {
            QByteArray exception(1, char(station)); // illegal function
            return WithCrc(exception.append(char(function | 0x80)).append('\x01'));
        }
        }
    }

    QByteArray ReadBits(int station, int function, int address, int bytes) {
        QByteArray reply;
        reply.append(char(station)).append(char(function)).append(char(bytes));
        for (int j = 0; j < bytes; ++j) {
            int packed = 0;
            for (int b = 0; b < 8; ++b)
                packed |= Bit(station, address + 8 * j + b) << b;
            reply.append(char(packed));
        }
        return WithCrc(reply);
    }

    QByteArray ReadRegisters(int station, int address, int quantity) {
        QByteArray reply;
        reply.append(char(station)).append('\x04').append(char(2 * quantity));
        for (int i = 0; i < quantity; ++i)
            PutBe16(reply, Word(station, address - kInputRegisterBase + i));
        return WithCrc(reply);
    }

    void WriteCoil(int station, int address, bool on) {
        SetBit(station, address, on);
        if (address >= 65)
            SetBit(station, address - 65 + kInputBase + 64, on);
    }
    void WriteRegister(int station, int address, uint16_t value) {
        SetWord(station, address - kHoldingBase, value);
    }

    std::vector<uint16_t> &Words(int station) {
        std::vector<uint16_t> &words = memory[station];
        if (words.empty()) {
            words.resize(65536);
            for (int w = 0; w < 65536 && tagged; ++w)
                words[size_t(w)] = TaggedValue(station, w, 0);
        }
        return words;
    }

    bool tagged;
    std::map<int, std::vector<uint16_t>> memory;
    QHash<quint64, bool> bits;
};

} // namespace vantor::test

#endif
