// An in-process PLC for the poll loop: answers Modbus RTU request frames from
// its own memory of input registers (read at 30017 + word) and holding
// registers (written at 40017 + word), which it keeps as one word area per
// station, as the driver sees it. Every word it starts with, and every value
// the tests write, carries the word's tag in its low byte, so a reader can
// tell a value that belongs to a location from one that was put in the wrong
// place or mangled.
#ifndef VANTOR_TESTS_STRESS_SCRIPTED_PLC_H
#define VANTOR_TESTS_STRESS_SCRIPTED_PLC_H

#include "fuzz/modbus_reply.h"

#include <QtCore/QByteArray>

#include <cstdint>
#include <map>
#include <vector>

// The low byte every value of word `word` at `station` carries.
inline uint8_t WordTag(int station, int word) { return uint8_t(word * 37 + station * 101 + 11); }

inline uint16_t TaggedValue(int station, int word, uint8_t generation) {
    return uint16_t(generation << 8 | WordTag(station, word));
}

class ScriptedPlc {
  public:
    static constexpr int kWords = 65536;

    uint16_t Word(int station, int word) { return Memory(station)[word]; }

    // The reply to `frame`; empty for a frame with a bad CRC and for a
    // broadcast (station 0), which gets no reply.
    QByteArray Answer(const QByteArray &frame) {
        if (frame.size() < 8 || ModbusCrc(frame, frame.size() - 2) != Le16(frame, frame.size() - 2))
            return {};
        const int station = uint8_t(frame[0]);
        const uint8_t function = uint8_t(frame[1]);
        const uint16_t reg = Be16(frame, 2);
        QByteArray reply;
        switch (function) {
        case 0x01:
        case 0x02: {
            const int bytes = (Be16(frame, 4) + 7) / 8;
            reply.append(char(station)).append(char(function)).append(char(bytes));
            reply.append(QByteArray(bytes, '\0'));
            break;
        }
        case 0x04: {
            const int count = Be16(frame, 4);
            reply.append(char(station)).append(char(function)).append(char(2 * count));
            std::vector<uint16_t> &words = Memory(station);
            for (int k = 0; k < count; ++k) {
                const uint16_t value = words[uint16_t(reg - 30017 + k)];
                reply.append(char(value >> 8)).append(char(value & 0xFF));
            }
            break;
        }
        case 0x05:
            reply = frame.left(6);
            break;
        case 0x06:
            Memory(station)[uint16_t(reg - 40017)] = Be16(frame, 4);
            reply = frame.left(6);
            break;
        case 0x10: {
            const int count = Be16(frame, 4);
            std::vector<uint16_t> &words = Memory(station);
            for (int k = 0; k < count && 8 + 2 * k < frame.size() - 2; ++k)
                words[uint16_t(reg - 40017 + k)] = Be16(frame, 7 + 2 * k);
            reply = frame.left(6);
            break;
        }
        default:
            reply.append(char(station)).append(char(function | 0x80)).append('\x01');
        }
        return station == 0 ? QByteArray() : WithCrc(reply);
    }

  private:
    static uint16_t Be16(const QByteArray &bytes, int at) {
        return uint16_t(uint8_t(bytes[at]) << 8 | uint8_t(bytes[at + 1]));
    }
    static uint16_t Le16(const QByteArray &bytes, int at) {
        return uint16_t(uint8_t(bytes[at]) | uint8_t(bytes[at + 1]) << 8);
    }

    std::vector<uint16_t> &Memory(int station) {
        std::vector<uint16_t> &words = memory[station];
        if (words.empty()) {
            words.resize(kWords);
            for (int w = 0; w < kWords; ++w)
                words[w] = TaggedValue(station, w, 0);
        }
        return words;
    }

    std::map<int, std::vector<uint16_t>> memory;
};

#endif
