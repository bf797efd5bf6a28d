// A Modbus RTU master (libmodbus) against the simulator over its pty.

#include "support/sim_process.h"

#include <gtest/gtest.h>
#include <modbus.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <set>
#include <thread>

namespace vantor::test {
namespace {

struct ModbusDeleter {
    void operator()(modbus_t *ctx) const {
        modbus_close(ctx);
        modbus_free(ctx);
    }
};
using Master = std::unique_ptr<modbus_t, ModbusDeleter>;

Master Connect(const std::string &link) {
    Master master(modbus_new_rtu(link.c_str(), 19200, 'E', 8, 1));
    if (!master || modbus_connect(master.get()) != 0)
        throw std::runtime_error("cannot connect to " + link);
    // Generous, since it is waited out in full only for stations that must stay silent.
    modbus_set_response_timeout(master.get(), 1, 0);
    return master;
}

class ModbusLine : public testing::Test {
  protected:
    static void SetUpTestSuite() { sim = new SimProcess({"--static", "--stations", "1,2,5,22"}); }
    static void TearDownTestSuite() {
        delete sim;
        sim = nullptr;
    }
    void SetUp() override {
        master = Connect(sim->Link());
        modbus_set_slave(master.get(), 1);
    }

    uint16_t ReadInput(int station, int address) {
        modbus_set_slave(master.get(), station);
        uint16_t value = 0xDEAD;
        EXPECT_EQ(modbus_read_input_registers(master.get(), address, 1, &value), 1)
            << "station " << station << " input register " << address << ": "
            << modbus_strerror(errno);
        return value;
    }

    static SimProcess *sim;
    Master master;
};

SimProcess *ModbusLine::sim = nullptr;

// A word written as holding register 40017 + w reads back as input register
// 30017 + w, also across the 16-bit wrap, and as the holding register itself.
struct WordCase {
    const char *name;
    int holding;
    std::vector<uint16_t> values;
    int input;
};

void PrintTo(const WordCase &c, std::ostream *os) { *os << c.name; }

class WordRoundTrip : public ModbusLine, public testing::WithParamInterface<WordCase> {};

TEST_P(WordRoundTrip, WrittenWordsReadBackAsInputRegisters) {
    const WordCase &c = GetParam();
    const int n = int(c.values.size());
    const int written = n == 1
                            ? modbus_write_register(master.get(), c.holding, c.values[0])
                            : modbus_write_registers(master.get(), c.holding, n, c.values.data());
    ASSERT_EQ(written, n) << modbus_strerror(errno);

    std::vector<uint16_t> inputs(size_t(n), 0xDEAD), holdings(size_t(n), 0xDEAD);
    ASSERT_EQ(modbus_read_input_registers(master.get(), c.input, n, inputs.data()), n);
    ASSERT_EQ(modbus_read_registers(master.get(), c.holding, n, holdings.data()), n);
    EXPECT_EQ(inputs, c.values);
    EXPECT_EQ(holdings, c.values);
}

INSTANTIATE_TEST_SUITE_P(Words, WordRoundTrip,
                         testing::Values(WordCase{"single_word_10", 40027, {0x1234}, 30027},
                                         WordCase{
                                             "three_words_100", 40117, {1, 0xFFFF, 0x8000}, 30117},
                                         // Word 25519: 40017 + w wraps to 0, 30017 + w is 55536.
                                         WordCase{"word_across_the_wrap", 0, {0xBEEF}, 55536}));

// Bits: area 1 coils read back as coils; area 2 coils (65 + b) read back as
// discrete inputs 10065 + b; area 1 coils below 65 have no input twin, so
// area 0 inputs stay as they are.
struct BitCase {
    const char *name;
    int coil;
    std::vector<uint8_t> states;
    bool readAsInput;
    int readAddress;
    std::vector<uint8_t> expected;
};

void PrintTo(const BitCase &c, std::ostream *os) { *os << c.name; }

class BitRoundTrip : public ModbusLine, public testing::WithParamInterface<BitCase> {};

TEST_P(BitRoundTrip, WrittenCoilsReadBack) {
    const BitCase &c = GetParam();
    const int n = int(c.states.size());
    const int written = n == 1 ? modbus_write_bit(master.get(), c.coil, c.states[0])
                               : modbus_write_bits(master.get(), c.coil, n, c.states.data());
    ASSERT_EQ(written, n == 1 ? 1 : n) << modbus_strerror(errno);

    const int m = int(c.expected.size());
    std::vector<uint8_t> read(size_t(m), 0xAA);
    const int got = c.readAsInput
                        ? modbus_read_input_bits(master.get(), c.readAddress, m, read.data())
                        : modbus_read_bits(master.get(), c.readAddress, m, read.data());
    ASSERT_EQ(got, m) << modbus_strerror(errno);
    EXPECT_EQ(read, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Bits, BitRoundTrip,
    testing::Values(BitCase{"area1_coil", 6, {1}, false, 5, {0, 1, 0}},
                    BitCase{"area2_coil_as_input", 68, {1}, true, 10067, {0, 1, 0}},
                    BitCase{"area2_coils_as_inputs", 73, {1, 0, 1, 1}, true, 10073, {1, 0, 1, 1}},
                    BitCase{"area1_coil_64_has_no_input_twin", 64, {1}, true, 10064, {0}}));

TEST_F(ModbusLine, AnAreaTwoCoilSwitchedOffReadsOffAsInput) {
    uint8_t state = 0xAA;
    ASSERT_EQ(modbus_write_bit(master.get(), 200, 1), 1);
    ASSERT_EQ(modbus_read_input_bits(master.get(), 10200, 1, &state), 1);
    EXPECT_EQ(state, 1);
    ASSERT_EQ(modbus_write_bit(master.get(), 200, 0), 1);
    ASSERT_EQ(modbus_read_input_bits(master.get(), 10200, 1, &state), 1);
    EXPECT_EQ(state, 0);
}

TEST_F(ModbusLine, EveryStationHasItsOwnMemory) {
    modbus_set_slave(master.get(), 1);
    ASSERT_EQ(modbus_write_register(master.get(), 40500, 7), 1);
    EXPECT_EQ(ReadInput(1, 30500), 7);
    EXPECT_EQ(ReadInput(2, 30500), 0);
    EXPECT_EQ(ReadInput(5, 30500), 0);
    EXPECT_EQ(ReadInput(22, 30500), 0) << "a request that could begin a sum frame";
}

TEST_F(ModbusLine, StationsNotServedStaySilent) {
    modbus_set_response_timeout(master.get(), 0, int(kQuietSpell.count()) * 1000);
    for (int station : {3, 4, 6, 247}) {
        modbus_set_slave(master.get(), station);
        uint16_t value = 0;
        EXPECT_EQ(modbus_read_input_registers(master.get(), 30017, 1, &value), -1)
            << "station " << station;
        EXPECT_EQ(errno, ETIMEDOUT) << "station " << station;
    }
    EXPECT_EQ(ReadInput(5, 30017), 0) << "a served station still answers";
}

TEST_F(ModbusLine, BroadcastIsExecutedByEveryStationAndNotAnswered) {
    RawLine line(sim->Link());
    line.Send(WithCrc(FromHex("00 06 9C B0 42 42"))); // holding register 40112
    EXPECT_EQ(ToHex(line.Receive(1, kQuietSpell)), "");
    for (int station : {1, 2, 5, 22})
        EXPECT_EQ(ReadInput(station, 30112), 0x4242) << "station " << station;
}

// The slave engine's own refusals come back as exception replies, also for
// a function whose request length only the silence after it tells.
TEST_F(ModbusLine, RequestsTheEngineCannotServeAreRefused) {
    RawLine line(sim->Link());
    const struct {
        const char *what;
        const char *request;
        const char *reply;
    } cases[] = {
        {"input registers beyond 65535", "01 04 FF FF 00 02 71 EF", "01 84 02 C2 C1"},
        {"coils beyond 65535", "01 01 FF FF 00 02 BD EF", "01 81 02 C1 91"},
        {"126 input registers", "01 04 00 00 00 7E 70 2A", "01 84 03 03 01"},
        {"write of no registers", "01 10 9C 51 00 00 00 C9 B0", "01 90 03 0C 01"},
        {"unknown function", "01 2B 0E 01 00 70 77", "01 AB 01 9E F0"},
        {"read exception status, which the engine does not implement", "01 07 41 E2",
         "01 87 01 82 30"},
    };
    for (const auto &c : cases) {
        const Bytes expected = FromHex(c.reply);
        EXPECT_EQ(ToHex(line.Exchange(FromHex(c.request), expected.size())), c.reply) << c.what;
    }

    // 128 registers: the byte count (256) does not fit its byte and reads 0,
    // so only the silence after the frame tells where it ends.
    Bytes oversized = FromHex("01 10 9C 51 00 80 00");
    oversized.resize(oversized.size() + 256, 0x11);
    EXPECT_EQ(ToHex(line.Exchange(WithCrc(oversized), 5)), "01 90 03 0C 01");
}

// ---- --tables separate: four tables that share nothing ----

// What the four tables hold at one number.
struct TableValues {
    uint8_t coil = 0xAA;
    uint8_t input = 0xAA;
    uint16_t holding = 0xDEAD;
    uint16_t inputRegister = 0xDEAD;
    bool operator==(const TableValues &o) const {
        return coil == o.coil && input == o.input && holding == o.holding &&
               inputRegister == o.inputRegister;
    }
};

std::ostream &operator<<(std::ostream &os, const TableValues &v) {
    return os << "coil " << int(v.coil) << ", discrete input " << int(v.input)
              << ", holding register " << v.holding << ", input register " << v.inputRegister;
}

TableValues ReadEveryTable(modbus_t *master, int number) {
    TableValues v;
    EXPECT_EQ(modbus_read_bits(master, number, 1, &v.coil), 1) << modbus_strerror(errno);
    EXPECT_EQ(modbus_read_input_bits(master, number, 1, &v.input), 1) << modbus_strerror(errno);
    EXPECT_EQ(modbus_read_registers(master, number, 1, &v.holding), 1) << modbus_strerror(errno);
    EXPECT_EQ(modbus_read_input_registers(master, number, 1, &v.inputRegister), 1)
        << modbus_strerror(errno);
    return v;
}

// A write through one function, and what every table then holds at the
// number written and at the number that is its twin in combined tables.
struct SeparateCase {
    const char *name;
    std::function<int(modbus_t *)> write;
    int number;
    TableValues atNumber;
    int twin;
};

void PrintTo(const SeparateCase &c, std::ostream *os) { *os << c.name; }

class SeparateTables : public testing::TestWithParam<SeparateCase> {
  protected:
    // A simulator of its own for every case, so that no case sees another's writes.
    SimProcess sim{{"--static", "--tables", "separate"}};
};

TEST_P(SeparateTables, AWriteReachesItsOwnTableOnly) {
    const SeparateCase &c = GetParam();
    Master master = Connect(sim.Link());
    modbus_set_slave(master.get(), 1);
    ASSERT_GT(c.write(master.get()), 0) << modbus_strerror(errno);
    EXPECT_EQ(ReadEveryTable(master.get(), c.number), c.atNumber);
    EXPECT_EQ(ReadEveryTable(master.get(), c.twin), (TableValues{0, 0, 0, 0}));
}

INSTANTIATE_TEST_SUITE_P(
    EveryWritingFunction, SeparateTables,
    testing::Values(SeparateCase{"holding_register_06",
                                 [](modbus_t *m) {
                                     return modbus_write_register(m, 40100, 0x1234);
                                 },
                                 40100,
                                 {0, 0, 0x1234, 0},
                                 30100},
                    SeparateCase{"holding_registers_16",
                                 [](modbus_t *m) {
                                     const uint16_t values[] = {7, 8};
                                     return modbus_write_registers(m, 5, 2, values);
                                 },
                                 6,
                                 {0, 0, 8, 0},
                                 55542},
                    SeparateCase{"coil_05",
                                 [](modbus_t *m) { return modbus_write_bit(m, 70, 1); },
                                 70,
                                 {1, 0, 0, 0},
                                 10070},
                    SeparateCase{"coils_15",
                                 [](modbus_t *m) {
                                     const uint8_t states[] = {1, 1};
                                     return modbus_write_bits(m, 65, 2, states);
                                 },
                                 66,
                                 {1, 0, 0, 0},
                                 10066}));

// The live values move in input registers 0-3 and discrete inputs 0, 1 and
// 8-15; the other tables, and the places of the combined tables, stay 0.
TEST(SeparateLiveValues, MoveInTheInputTablesFromZero) {
    SimProcess sim({"--tables", "separate"});
    Master master = Connect(sim.Link());
    modbus_set_slave(master.get(), 1);
    uint16_t first[4] = {}, later[4] = {}, holding[4] = {0xDEAD, 0xDEAD, 0xDEAD, 0xDEAD};
    uint16_t combined[4] = {0xDEAD, 0xDEAD, 0xDEAD, 0xDEAD};
    ASSERT_EQ(modbus_read_input_registers(master.get(), 0, 4, first), 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(modbus_read_input_registers(master.get(), 0, 4, later), 4);
    EXPECT_GE(uint16_t(later[0] - first[0]), 2) << "the counter counts every 100 ms";
    ASSERT_EQ(modbus_read_registers(master.get(), 0, 4, holding), 4);
    EXPECT_EQ(std::vector<uint16_t>(holding, holding + 4), std::vector<uint16_t>(4, 0));
    ASSERT_EQ(modbus_read_input_registers(master.get(), 30017, 4, combined), 4);
    EXPECT_EQ(std::vector<uint16_t>(combined, combined + 4), std::vector<uint16_t>(4, 0));

    // Discrete input 1 toggles every 500 ms, so within a second it shows both states.
    std::set<uint8_t> seen;
    for (int i = 0; i < 12 && seen.size() < 2; ++i) {
        uint8_t state = 0xAA;
        ASSERT_EQ(modbus_read_input_bits(master.get(), 1, 1, &state), 1);
        seen.insert(state);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(seen, (std::set<uint8_t>{0, 1}));
}

} // namespace
} // namespace vantor::test
