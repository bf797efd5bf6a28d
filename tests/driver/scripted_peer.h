// An in-process PLC for tests of the whole poll loop: it answers the frame of
// the request in flight the way a Modbus RTU slave would, from wire-level
// tables per station, and can be told to misbehave on the next replies.
//
// Its memory follows the driver's address map: word w is read as input
// register 30017 + w and written as holding register 40017 + w, area 2 bits
// are read as discrete inputs 10065 + b and written as coils 65 + b, so the
// slave mirrors writes into what is read back.
#ifndef VANTOR_TESTS_DRIVER_SCRIPTED_PEER_H
#define VANTOR_TESTS_DRIVER_SCRIPTED_PEER_H

#include "poll_fixture.h"

#include <QtCore/QHash>

#include <deque>

enum class Fault { None, Drop, Corrupt, Truncate, Extend, Exception, OtherStation };

class ScriptedPeer {
  public:
    std::deque<Fault> faults; // applied to the next replies, front first
    bool sumVariant = false;  // which frames the driver sends

    void SetWord(int station, int word, uint16_t value) {
        registers[Key(station, 30017 + word)] = value;
    }
    uint16_t Word(int station, int word) const {
        return registers.value(Key(station, 30017 + word));
    }
    void SetBit(int station, int wireAddress, bool on) { bits[Key(station, wireAddress)] = on; }
    bool Bit(int station, int wireAddress) const { return bits.value(Key(station, wireAddress)); }

    // The reply to `request`, as the host would receive it.
    QByteArray Answer(const PendingRequest &request) {
        const QByteArray reply = request.var.station == 0 ? QByteArray() : Serve(request);
        const Fault fault = faults.empty() ? Fault::None : faults.front();
        if (!faults.empty())
            faults.pop_front();
        return Spoil(reply, fault);
    }

  private:
    static quint64 Key(int station, int wireAddress) {
        return quint64(uint8_t(station)) << 16 | uint16_t(wireAddress);
    }

    QByteArray Serve(const PendingRequest &request) {
        return sumVariant ? ServeSumFrame(request) : ServeModbus(request.frame);
    }

    static int Be16(const QByteArray &f, int at) {
        return uint8_t(f.at(at)) << 8 | uint8_t(f.at(at + 1));
    }

    QByteArray ServeModbus(const QByteArray &f) {
        const int station = uint8_t(f.at(0)), function = uint8_t(f.at(1));
        const int address = Be16(f, 2), quantity = Be16(f, 4);
        switch (function) {
        case 0x01:
        case 0x02:
            return ReadBits(station, function, address, quantity / 8);
        case 0x04:
            return ReadRegisters(station, address, quantity);
        case 0x05:
            WriteCoil(station, address, uint8_t(f.at(4)) == 0xFF);
            return WithCrc(f.left(6));
        case 0x06:
            WriteRegister(station, address, uint16_t(Be16(f, 4)));
            return WithCrc(f.left(6));
        case 0x10:
            for (int i = 0; i < quantity; ++i)
                WriteRegister(station, address + i, uint16_t(Be16(f, 7 + 2 * i)));
            return WithCrc(f.left(6));
        }
        return QByteArray();
    }

    // Sum frames carry the variable's fields; answer as Modbus would.
    QByteArray ServeSumFrame(const PendingRequest &request) {
        const QByteArray &f = request.frame;
        const int direction = uint8_t(f.at(2)), station = uint8_t(f.at(4));
        const int area = Be16(f, 5), address = Be16(f, 9), count = Be16(f, 11);
        const QByteArray value = f.mid(21, f.size() - 22);
        if (direction == 1) {
            if (area == 3)
                for (int k = 0; 2 * k + 1 < value.size() && k < count; ++k)
                    WriteRegister(
                        station, 40017 + address + k,
                        uint16_t(uint8_t(value.at(2 * k)) | uint8_t(value.at(2 * k + 1)) << 8));
            else
                WriteCoil(station, (area == 2 ? 65 : 1) + address,
                          !value.isEmpty() && value.at(0) == 1);
            QByteArray echo;
            echo.append(char(station)).append(char(area == 3 ? 0x06 : 0x05));
            echo.append(QByteArray(4, '\0'));
            return WithCrc(echo);
        }
        if (area == 3)
            return ReadRegisters(station, 30017 + address, count);
        const int base = area == 0 ? 10001 : area == 1 ? 1 : 10065;
        return ReadBits(station, area == 1 ? 1 : 2, base + address, count);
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
        for (int i = 0; i < quantity; ++i) {
            const uint16_t w = registers.value(Key(station, address + i));
            reply.append(char(w >> 8)).append(char(w & 0xFF));
        }
        return WithCrc(reply);
    }

    void WriteCoil(int station, int address, bool on) {
        SetBit(station, address, on);
        if (address >= 65)
            SetBit(station, address - 65 + 10065, on);
    }
    void WriteRegister(int station, int address, uint16_t value) {
        registers[Key(station, address)] = value;
        registers[Key(station, address - 40017 + 30017)] = value;
    }

    static QByteArray Spoil(QByteArray reply, Fault fault) {
        switch (fault) {
        case Fault::None:
            return reply;
        case Fault::Drop:
            return QByteArray();
        case Fault::Corrupt:
            if (reply.size() > 3)
                reply[3] = char(reply.at(3) ^ 0x40);
            return reply;
        case Fault::Truncate:
            return reply.left(reply.size() - 1);
        case Fault::Extend:
            return reply + '\0';
        case Fault::Exception: {
            QByteArray exception;
            exception.append(reply.at(0)).append(char(uint8_t(reply.at(1)) | 0x80)).append('\x02');
            return WithCrc(exception);
        }
        case Fault::OtherStation: {
            QByteArray other = reply.left(reply.size() - 2);
            other[0] = char(other.at(0) + 1);
            return WithCrc(other);
        }
        }
        return reply;
    }

    QHash<quint64, uint16_t> registers;
    QHash<quint64, bool> bits;
};

#endif
