#include "line/make_link.h"
#include "line/modbus_tcp_link.h"

#include "support/crc_oracle.h"

#include <QtCore/QStringList>

#include <gtest/gtest.h>

#include <optional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vantor::poll {
namespace {

QByteArray Hex(const char *hex) { return QByteArray::fromHex(hex); }

QByteArray WithCrc(QByteArray frame) {
    const uint16_t crc =
        ModbusCrc(reinterpret_cast<const uint8_t *>(frame.constData()), size_t(frame.size()));
    frame.append(char(crc & 0xFF));
    frame.append(char(crc >> 8));
    return frame;
}

TEST(ModbusTcpFrames, ARequestLosesItsCrcAndGainsAHeaderWithItsTransaction) {
    EXPECT_EQ(ToModbusTcp(WithCrc(Hex("0703000a0002")), 0x1234).toHex(),
              QByteArray("123400000006"
                         "0703000a0002"));
    EXPECT_TRUE(ToModbusTcp(Hex("0103ff"), 1).isEmpty()); // no PDU in it
}

TEST(ModbusTcpFrames, AReplyBecomesTheRtuReplyWithItsCrc) {
    const QByteArray adu = Hex("00090000000707030400010002");
    EXPECT_EQ(AduLength(adu), adu.size());
    EXPECT_EQ(TransactionOf(adu), 9);
    EXPECT_EQ(ToRtuReply(adu), WithCrc(Hex("07030400010002")));
}

TEST(ModbusTcpFrames, HeadersNoPeerSendsAreKnownAtOnce) {
    const struct {
        const char *bytes;
        int length;
    } cases[] = {
        {"000100000006", 0},    // the header is not all in
        {"00010000000601", 12}, // in: the whole ADU's length
        {"00010001000601", -1}, // another protocol
        {"00010000000101", -1}, // a length without a PDU
        {"000100000100"
         "01",
         -1}, // longer than any PDU
    };
    for (const auto &c : cases)
        EXPECT_EQ(AduLength(Hex(c.bytes)), c.length) << c.bytes;
}

// A peer on a loopback port that the link connects to.
class Peer {
  public:
    Peer() {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address);
        listen(listener_, 1);
        getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~Peer() {
        if (client_ >= 0)
            close(client_);
        close(listener_);
    }
    LinkSettings Settings(const char *scheme = "modbus-tcp") const {
        LinkSettings settings;
        settings.device = QStringLiteral("%1://127.0.0.1:%2").arg(QLatin1String(scheme)).arg(port_);
        settings.replyTimeout = std::chrono::milliseconds(30);
        settings.linkLatency = std::chrono::milliseconds(20);
        return settings;
    }
    void Accept() { client_ = accept(listener_, nullptr, nullptr); }
    void Send(const QByteArray &bytes) {
        ASSERT_EQ(write(client_, bytes.constData(), size_t(bytes.size())), bytes.size());
    }
    void Hangup() {
        close(client_);
        client_ = -1;
    }
    // Reads whatever has come, without waiting.
    void Drain() {
        char chunk[4096];
        while (recv(client_, chunk, sizeof chunk, MSG_DONTWAIT) > 0) {
        }
    }

  private:
    int listener_ = -1;
    int client_ = -1;
    int port_ = 0;
};

TEST(ModbusTcpLink, WaitsTheResponseTimeAndTheLatencyForItsOwnTransaction) {
    Peer peer;
    ModbusTcpLink link;
    QString error;
    ASSERT_TRUE(link.Open(peer.Settings(), &error)) << error.toStdString();
    peer.Accept();
    QStringList notes;
    link.onNote = [&notes](const LineNote &note) { notes << note.text; };
    // A reply under a number not yet asked for is no answer.
    peer.Send(Hex("00070000000701030400010002"));
    const Exchange exchange = link.Transact(WithCrc(Hex("010300000002")), 9, 1);
    EXPECT_TRUE(exchange.timedOut);
    EXPECT_EQ(exchange.lateReplies, 1);
    ASSERT_EQ(notes.size(), 1);
    EXPECT_TRUE(notes[0].contains(QLatin1String("a late reply, transaction 7 where 1 is awaited")))
        << notes[0].toStdString();
    EXPECT_GE(exchange.finishedAt - exchange.sentAt, std::chrono::milliseconds(50));
}

// A request's latency counts from when it was handed to the network, not
// from when the send returned: a send can take long (on the loopback it
// delivers the request to the peer, who may answer before it returns). Here
// the send waits for room in a socket the peer does not read: the moment it
// is held up falls inside the exchange.
TEST(ModbusTcpLink, CountsTheExchangeFromWhenTheRequestWasHandedOver) {
    Peer peer;
    ModbusTcpLink link;
    QString error;
    ASSERT_TRUE(link.Open(peer.Settings(), &error)) << error.toStdString();
    peer.Accept();
    std::optional<Clock::time_point> heldUp;
    link.stopRequested = [&] {
        if (!heldUp)
            heldUp = Clock::now();
        peer.Drain();
        return false;
    };
    // Broadcast writes of 120 words, no reply awaited, until one waits.
    QByteArray write = Hex("001000000078F0");
    write.append(QByteArray(240, '\x5A'));
    write = WithCrc(write);
    Exchange exchange;
    for (int sent = 0; sent < 200000 && !heldUp; ++sent) {
        exchange = link.Transact(write, 0, 0);
        ASSERT_FALSE(exchange.lineLost || exchange.stopped);
    }
    ASSERT_TRUE(heldUp) << "the socket never filled";
    EXPECT_LE(exchange.sentAt, *heldUp);
    EXPECT_GE(exchange.finishedAt, *heldUp);
}

TEST(ModbusTcpLink, AStreamOutOfStepOrClosedLosesTheLink) {
    for (const bool hangup : {false, true}) {
        Peer peer;
        ModbusTcpLink link;
        QString error;
        ASSERT_TRUE(link.Open(peer.Settings(), &error)) << error.toStdString();
        peer.Accept();
        if (hangup)
            peer.Hangup();
        else
            peer.Send(Hex("0001ffff000701030400010002"));
        const Exchange exchange = link.Transact(WithCrc(Hex("010300000002")), 9, 1);
        EXPECT_TRUE(exchange.lineLost) << hangup;
        EXPECT_TRUE(exchange.reply.isEmpty()) << hangup;
    }
}

TEST(ModbusTcpLink, ReopensWithItsSettingsAfterTheConnectionWasLost) {
    Peer peer;
    ModbusTcpLink link;
    QString error;
    ASSERT_TRUE(link.Open(peer.Settings(), &error)) << error.toStdString();
    peer.Accept();
    peer.Hangup();
    const QByteArray request = WithCrc(Hex("010300000002"));
    ASSERT_TRUE(link.Transact(request, 9, 1).lineLost);
    ASSERT_TRUE(link.Reopen(&error)) << error.toStdString();
    peer.Accept();
    // Numbers go on from where they were: transaction 2 is the next one.
    peer.Send(Hex("00020000000701030400010002"));
    const Exchange exchange = link.Transact(request, 9, 1);
    EXPECT_FALSE(exchange.lineLost);
    EXPECT_EQ(exchange.reply, WithCrc(Hex("01030400010002")));
}

// Both links over TCP end an exchange as lost when the server closes the
// connection, and connect again with their settings.
TEST(LinksOverTcp, AClosedConnectionIsLostAndCanBeOpenedAgain) {
    for (const char *scheme : {"tcp", "modbus-tcp"}) {
        Peer peer;
        const std::unique_ptr<Link> link = MakeLink(peer.Settings(scheme));
        QString error;
        ASSERT_TRUE(link->Open(peer.Settings(scheme), &error)) << error.toStdString();
        peer.Accept();
        peer.Hangup();
        EXPECT_TRUE(link->Transact(WithCrc(Hex("010300000002")), 9, 1).lineLost) << scheme;
        EXPECT_TRUE(link->Reopen(&error)) << scheme << ": " << error.toStdString();
    }
}

} // namespace
} // namespace vantor::poll
