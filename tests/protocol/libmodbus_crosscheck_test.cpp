// Our Modbus RTU requests checked against libmodbus over a pseudo-terminal:
// libmodbus as the PLC parses and answers our frames, and libmodbus as the
// master sends frames that must equal ours byte for byte.
#include "protocol/checksums.h"

#include "frame_test_support.h"

#include <modbus.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <functional>
#include <thread>
#include <vector>

namespace {

// Long enough never to fire on a healthy run; only a broken frame waits it out.
constexpr int kTimeoutMs = 2000;

class PseudoTerminal {
  public:
    PseudoTerminal() {
        termios raw{};
        cfmakeraw(&raw);
        if (openpty(&controller, &device, deviceName, &raw, nullptr) != 0)
            controller = device = -1;
    }
    ~PseudoTerminal() {
        if (controller >= 0)
            close(controller);
        if (device >= 0)
            close(device);
    }
    PseudoTerminal(const PseudoTerminal &) = delete;
    PseudoTerminal &operator=(const PseudoTerminal &) = delete;

    bool IsOpen() const { return controller >= 0; }
    const char *DeviceName() const { return deviceName; }

    void Send(const QByteArray &bytes) {
        ASSERT_EQ(write(controller, bytes.constData(), bytes.size()), bytes.size());
    }

    // Exactly `count` bytes, or fewer when they stop coming.
    QByteArray Receive(int count) {
        QByteArray bytes;
        while (bytes.size() < count) {
            pollfd ready{controller, POLLIN, 0};
            if (poll(&ready, 1, kTimeoutMs) != 1)
                break;
            char chunk[512];
            const ssize_t got =
                read(controller, chunk, std::min<size_t>(sizeof chunk, count - bytes.size()));
            if (got <= 0)
                break;
            bytes.append(chunk, static_cast<int>(got));
        }
        return bytes;
    }

  private:
    int controller = -1;
    int device = -1;
    char deviceName[128] = {};
};

// An RTU context on the device end of a fresh pseudo-terminal.
class LibmodbusPeer : public BuilderTest {
  protected:
    void SetUp() override {
        BuilderTest::SetUp();
        ASSERT_TRUE(terminal.IsOpen());
        modbus = modbus_new_rtu(terminal.DeviceName(), 115200, 'N', 8, 1);
        ASSERT_NE(modbus, nullptr);
        ASSERT_EQ(modbus_connect(modbus), 0) << modbus_strerror(errno);
        modbus_set_indication_timeout(modbus, kTimeoutMs / 1000, 0);
        modbus_set_response_timeout(modbus, kTimeoutMs / 1000, 0);
        modbus_set_byte_timeout(modbus, 0, 100000);
    }
    void TearDown() override {
        if (modbus != nullptr) {
            modbus_close(modbus);
            modbus_free(modbus);
        }
    }

    QByteArray BuildFrame(Builder builder, const VarFields &fields) {
        const std::optional<PendingRequest> request = Build(builder, MakeVar(fields));
        return request ? request->frame : QByteArray();
    }

    PseudoTerminal terminal;
    modbus_t *modbus = nullptr;
};

enum class Table { Coils, DiscreteInputs, InputRegisters, HoldingRegisters };

struct SlaveCase {
    const char *name;
    Builder builder;
    VarFields var;
    uint8_t function;
    Table table;
    int address;  // the Modbus address libmodbus must act on
    int quantity; // bits or registers
    std::vector<uint16_t> written;
};

class LibmodbusSlave : public LibmodbusPeer {
  protected:
    void SetUp() override {
        LibmodbusPeer::SetUp();
        if (HasFatalFailure())
            return;
        mapping = modbus_mapping_new(0x10000, 0x10000, 0x10000, 0x10000);
        ASSERT_NE(mapping, nullptr);
        // Every address holds something of its own, so a reply shows where it was read.
        for (int i = 0; i < 0x10000; ++i) {
            mapping->tab_bits[i] = i % 3 == 0;
            mapping->tab_input_bits[i] = i % 5 == 0;
            mapping->tab_input_registers[i] = static_cast<uint16_t>(i ^ 0xA5A5);
        }
    }
    void TearDown() override {
        if (mapping != nullptr)
            modbus_mapping_free(mapping);
        LibmodbusPeer::TearDown();
    }

    // The data bytes of libmodbus's reply to a read, from the mapping.
    QByteArray ReadData(const SlaveCase &c) const {
        QByteArray data;
        if (c.table == Table::InputRegisters) {
            for (int i = 0; i < c.quantity; ++i)
                PutRegister(data, mapping->tab_input_registers[c.address + i]);
            return data;
        }
        const uint8_t *bits = c.table == Table::Coils ? mapping->tab_bits : mapping->tab_input_bits;
        data.fill('\0', (c.quantity + 7) / 8);
        for (int i = 0; i < c.quantity; ++i)
            if (bits[c.address + i])
                data[i / 8] = static_cast<char>(data[i / 8] | (1 << (i % 8)));
        return data;
    }

    static void PutRegister(QByteArray &bytes, uint16_t value) {
        bytes.append(static_cast<char>(value >> 8)).append(static_cast<char>(value & 0xFF));
    }

    void ExpectWritten(const SlaveCase &c) const {
        for (size_t i = 0; i < c.written.size(); ++i) {
            if (c.table == Table::Coils)
                EXPECT_EQ(mapping->tab_bits[c.address + i], c.written[i]) << "coil " << i;
            else
                EXPECT_EQ(mapping->tab_registers[c.address + i], c.written[i]) << "register " << i;
        }
    }

    void Serve(const SlaveCase &c) {
        SCOPED_TRACE(c.name);
        const std::optional<PendingRequest> built = Build(c.builder, MakeVar(c.var));
        ASSERT_TRUE(built.has_value());
        const PendingRequest request = *built;
        modbus_set_slave(modbus, c.var.station == 0 ? 1 : c.var.station);
        terminal.Send(request.frame);

        // libmodbus sizes the request from its function code (and byte count)
        // and accepts it only with a valid CRC.
        uint8_t received[MODBUS_RTU_MAX_ADU_LENGTH];
        const int length = modbus_receive(modbus, received);
        ASSERT_EQ(length, request.frameLength) << modbus_strerror(errno);
        EXPECT_EQ(received[1], c.function);
        ASSERT_GE(modbus_reply(modbus, received, length, mapping), 0) << modbus_strerror(errno);
        ExpectWritten(c);
        if (request.replyLength == 0)
            return; // broadcast: the next case shows that nothing was answered

        const QByteArray reply = terminal.Receive(request.replyLength);
        ASSERT_EQ(ToHex(reply.left(2)), ToHex(request.frame.left(2))) << "exception reply?";
        ASSERT_EQ(reply.size(), request.replyLength);
        EXPECT_EQ(Crc16(Bytes(reply), reply.size()), 0) << "our CRC-16 rejects " << ToHex(reply);
        if (c.written.empty())
            EXPECT_EQ(ToHex(reply.mid(request.replyDataOffset, request.replyDataLength)),
                      ToHex(ReadData(c)));
        else
            EXPECT_EQ(ToHex(reply.left(6)), ToHex(request.frame.left(6)));
    }

    modbus_mapping_t *mapping = nullptr;
};

TEST_F(LibmodbusSlave, ParsesAndAnswersOurRequests) {
    std::vector<uint16_t> many;
    QByteArray manyValue;
    for (int i = 0; i < 123; ++i) {
        many.push_back(static_cast<uint16_t>(0x0101 * i + 0x10));
        manyValue.append(static_cast<char>(many.back() & 0xFF))
            .append(static_cast<char>(many.back() >> 8));
    }
    const QByteArray manyHex = manyValue.toHex();
    const std::vector<SlaveCase> cases = {
        {"01 coils", Builder::CrcRead, {1, 1, 16, 2}, 0x01, Table::Coils, 17, 16, {}},
        {"02 area 0", Builder::CrcRead, {1, 0, 0, 1}, 0x02, Table::DiscreteInputs, 10001, 8, {}},
        {"02 area 2", Builder::CrcRead, {7, 2, 8, 3}, 0x02, Table::DiscreteInputs, 10073, 24, {}},
        {"04 one word", Builder::CrcRead, {1, 3, 0, 1}, 0x04, Table::InputRegisters, 30017, 1, {}},
        {"04 125 words",
         Builder::CrcRead,
         {247, 3, 100, 125},
         0x04,
         Table::InputRegisters,
         30117,
         125,
         {}},
        {"05 area 1 on", Builder::CrcWrite, {1, 1, 1, 1, "01"}, 0x05, Table::Coils, 2, 1, {1}},
        {"05 area 2 off", Builder::CrcWrite, {1, 2, 7, 1, "00"}, 0x05, Table::Coils, 72, 1, {0}},
        {"06",
         Builder::CrcWrite,
         {1, 3, 0, 1, "34 12"},
         0x06,
         Table::HoldingRegisters,
         40017,
         1,
         {0x1234}},
        {"16 two",
         Builder::CrcWrite,
         {2, 3, 10, 2, "34 12 78 56"},
         0x10,
         Table::HoldingRegisters,
         40027,
         2,
         {0x1234, 0x5678}},
        {"16 broadcast",
         Builder::CrcWrite,
         {0, 3, 20, 2, "BB AA DD CC"},
         0x10,
         Table::HoldingRegisters,
         40037,
         2,
         {0xAABB, 0xCCDD}},
        {"16 123 registers",
         Builder::CrcWrite,
         {3, 3, 200, 123, manyHex.constData()},
         0x10,
         Table::HoldingRegisters,
         40217,
         123,
         many},
    };
    for (const SlaveCase &c : cases)
        Serve(c);
}

struct MasterCase {
    const char *name;
    Builder builder;
    VarFields var; // our request for the same thing
    std::function<int(modbus_t *)> call;
    int expectedResult; // items read or written
    const char *replyBody;
};

using LibmodbusMaster = LibmodbusPeer;

// libmodbus's own requests equal ours byte for byte, CRC included, and it
// accepts replies closed with our CRC-16.
TEST_F(LibmodbusMaster, SendsOurFramesAndAcceptsOurCrc) {
    uint8_t bits[32];
    uint16_t words[16];
    const uint16_t two[] = {0x1234, 0x5678};
    const std::vector<MasterCase> cases = {
        {"01",
         Builder::CrcRead,
         {1, 1, 16, 2},
         [&](modbus_t *m) { return modbus_read_bits(m, 0x11, 16, bits); },
         16,
         "01 01 02 A5 0F"},
        {"02 area 0",
         Builder::CrcRead,
         {1, 0, 0, 1},
         [&](modbus_t *m) { return modbus_read_input_bits(m, 10001, 8, bits); },
         8,
         "01 02 01 81"},
        {"02 area 2",
         Builder::CrcRead,
         {1, 2, 8, 1},
         [&](modbus_t *m) { return modbus_read_input_bits(m, 10073, 8, bits); },
         8,
         "01 02 01 00"},
        {"04",
         Builder::CrcRead,
         {1, 3, 100, 10},
         [&](modbus_t *m) { return modbus_read_input_registers(m, 30117, 10, words); },
         10,
         "01 04 14 00 01 00 02 00 03 00 04 00 05 00 06 00 07 00 08 00 09 00 0A"},
        {"05 on",
         Builder::CrcWrite,
         {1, 1, 0, 1, "01"},
         [](modbus_t *m) { return modbus_write_bit(m, 1, 1); },
         1,
         "01 05 00 01 FF 00"},
        {"05 off",
         Builder::CrcWrite,
         {1, 2, 3, 1, "00"},
         [](modbus_t *m) { return modbus_write_bit(m, 68, 0); },
         1,
         "01 05 00 44 00 00"},
        {"06",
         Builder::CrcWrite,
         {1, 3, 0, 1, "34 12"},
         [](modbus_t *m) { return modbus_write_register(m, 40017, 0x1234); },
         1,
         "01 06 9C 51 12 34"},
        {"16",
         Builder::CrcWrite,
         {2, 3, 10, 2, "34 12 78 56"},
         [&](modbus_t *m) { return modbus_write_registers(m, 40027, 2, two); },
         2,
         "02 10 9C 5B 00 02"},
    };
    for (const MasterCase &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray ours = BuildFrame(c.builder, c.var);
        ASSERT_FALSE(ours.isEmpty());
        modbus_set_slave(modbus, c.var.station);
        int result = -2;
        std::thread master([&] { result = c.call(modbus); });
        const QByteArray theirs = terminal.Receive(ours.size());
        QByteArray reply = Hex(c.replyBody);
        const uint16_t crc = Crc16(Bytes(reply), reply.size());
        reply.append(static_cast<char>(crc & 0xFF)).append(static_cast<char>(crc >> 8));
        terminal.Send(reply);
        master.join();
        EXPECT_EQ(ToHex(theirs), ToHex(ours));
        EXPECT_EQ(Crc16(Bytes(theirs), theirs.size()), 0) << "our CRC-16 rejects " << ToHex(theirs);
        EXPECT_EQ(result, c.expectedResult) << modbus_strerror(errno);
    }
}

} // namespace
