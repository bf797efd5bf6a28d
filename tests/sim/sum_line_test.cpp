// Hand-made sum frames (and a few CRC frames that read the same memory)
// against the simulator over its pty, exchanged in order.

#include "support/sim_process.h"

#include <gtest/gtest.h>

namespace vantor::test {
namespace {

struct Exchange {
    const char *what;
    Bytes request;
    const char *reply; // "" when none may come
};

class SumLine : public testing::Test {
  protected:
    void SetUp() override {
        sim = std::make_unique<SimProcess>(
            std::vector<std::string>{"--static", "--stations", "1,2,148"});
        line = std::make_unique<RawLine>(sim->Link());
    }

    void Run(const std::vector<Exchange> &script) {
        for (const Exchange &e : script) {
            const Bytes expected = FromHex(e.reply);
            line->Send(e.request);
            const Bytes got =
                expected.empty() ? line->Receive(1, kQuietSpell) : line->Receive(expected.size());
            EXPECT_EQ(ToHex(got), ToHex(expected)) << e.what;
        }
    }

    std::unique_ptr<SimProcess> sim;
    std::unique_ptr<RawLine> line;
};

SumFields Read(uint8_t station, int32_t area, int32_t address, uint16_t count) {
    return {station, 0, area, address, count, {}, 0};
}

SumFields Write(uint8_t station, int32_t area, int32_t address, uint16_t count, Bytes value) {
    return {station, 1, area, address, count, std::move(value), 0};
}

TEST_F(SumLine, WritesAndReadsReachTheSameMemoryAsModbus) {
    Bytes badDirectionWrite = SumFrame({1, 0, 0, 9, 3, FromHex("01 00 01"), 0});
    Run({
        {"word write", SumFrame(Write(1, 3, 100, 1, FromHex("34 12"))), "01 06 9C B5 12 34 BB 0B"},
        {"... as input register", FromHex("01 04 75 A5 00 01 3B E5"), "01 04 02 12 34 B4 47"},
        {"... as holding register", FromHex("01 03 9C B5 00 01 BB BC"), "01 03 02 12 34 B5 33"},
        {"... by sum read", SumFrame(Read(1, 3, 100, 1)), "01 04 02 12 34 B4 47"},
        {"two words", SumFrame(Write(1, 3, 200, 2, FromHex("01 00 02 00"))),
         "01 10 9D 19 00 02 BF A3"},
        {"... read back", SumFrame(Read(1, 3, 200, 2)), "01 04 04 00 01 00 02 2B 85"},
        {"area 1 bit 5", SumFrame(Write(1, 1, 5, 1, FromHex("01"))), "01 05 00 06 FF 00 6C 3B"},
        {"... read back", SumFrame(Read(1, 1, 0, 1)), "01 01 01 20 50 50"},
        {"area 2 bit 3", SumFrame(Write(1, 2, 3, 1, FromHex("01"))), "01 05 00 44 FF 00 CC 2F"},
        {"... read back", SumFrame(Read(1, 2, 0, 1)), "01 02 01 08 A0 4E"},
        {"... as discrete input 10065", FromHex("01 02 27 51 00 08 22 A9"), "01 02 01 08 A0 4E"},
        // Value bytes make a write whatever the direction byte says; only 1 sets a bit.
        {"area 0 bits 9-11", badDirectionWrite, "01 05 27 1A FF 00 A7 49"},
        {"... read back", SumFrame(Read(1, 0, 8, 1)), "01 02 01 0A 21 8F"},
        {"... as discrete inputs 10001", FromHex("01 02 27 11 00 10 23 77"),
         "01 02 02 00 0A 39 BF"},
        {"station 2 word 0", SumFrame(Write(2, 3, 0, 1, FromHex("78 56"))),
         "02 06 9C 51 56 78 C9 FA"},
        {"station 1 word 0 untouched", SumFrame(Read(1, 3, 0, 1)), "01 04 02 00 00 B9 30"},
        {"broadcast word 300", SumFrame(Write(0, 3, 300, 1, FromHex("78 56"))), ""},
        {"... on station 1", SumFrame(Read(1, 3, 300, 1)), "01 04 02 56 78 86 B2"},
        {"... on station 2", SumFrame(Read(2, 3, 300, 1)), "02 04 02 56 78 C2 B2"},
        // Its first 8 bytes pass for a Modbus read of coils from station 23.
        {"sum frame that starts like a Modbus request",
         FromHex("17 01 01 01 94 00 00 00 00 00 05 00 01 00 00 00 00 00 00 00 00 01 B5"),
         "94 05 27 16 FF 00 7A 4F"},
    });
}

TEST_F(SumLine, FramesThatCannotBeServedAreRefusedOrIgnored) {
    Bytes badSum = SumFrame(Read(1, 3, 0, 1));
    badSum.back() ^= 0x01;
    Run({
        {"bad checksum", badSum, ""},
        {"station not served", SumFrame(Read(3, 3, 0, 1)), ""},
        {"read of area 5", SumFrame(Read(1, 5, 0, 1)), "01 84 02 C2 C1"},
        {"read of area -1", SumFrame(Read(1, -1, 0, 1)), "01 84 02 C2 C1"},
        {"read beyond the engine's limit", SumFrame(Read(1, 3, 0, 126)), "01 84 03 03 01"},
        {"one word, three bytes", SumFrame(Write(1, 3, 400, 1, FromHex("01 02 03"))),
         "01 86 03 02 61"},
        {"two words, two bytes", SumFrame(Write(1, 3, 400, 2, FromHex("01 02"))), "01 90 03 0C 01"},
        {"write of area 7", SumFrame(Write(1, 7, 400, 1, FromHex("01 02"))), "01 86 02 C3 A1"},
        {"refused writes left the word alone", SumFrame(Read(1, 3, 400, 1)),
         "01 04 02 00 00 B9 30"},
    });
}

} // namespace
} // namespace vantor::test
