// The poll cycle with the request lists and the register image it works on,
// a settings record, and helpers to queue requests and make reply frames, for
// tests of the poll loop through the rooms' interfaces.
#ifndef VANTOR_TESTS_DRIVER_POLL_FIXTURE_H
#define VANTOR_TESTS_DRIVER_POLL_FIXTURE_H

#include "driver/poll_cycle.h"
#include "fuzz/modbus_reply.h" // a CRC-16 written apart from the driver's

#include <gtest/gtest.h>

#include <memory>
#include <vector>

inline QByteArray Hex(const char *hex) { return QByteArray::fromHex(QByteArray(hex)); }

struct CallbackCall {
    int tag, kind, id, status;
    bool operator==(const CallbackCall &o) const {
        return tag == o.tag && kind == o.kind && id == o.id && status == o.status;
    }
};
inline std::ostream &operator<<(std::ostream &os, const CallbackCall &c) {
    return os << "(" << c.tag << "," << c.kind << "," << c.id << "," << c.status << ")";
}

using vantor::vars::kSourceCyclic;
using vantor::vars::kSourceOnce;
using vantor::vars::kSourceWrites;

class PollFixture : public testing::Test {
  protected:
    static std::vector<CallbackCall> &Calls() {
        static std::vector<CallbackCall> calls;
        return calls;
    }
    static int Record(int32_t tag, int32_t kind, int32_t id, int32_t status) {
        Calls().push_back({tag, kind, id, status});
        return 0;
    }

    void SetUp() override {
        Calls().clear();
        info.maxUnitsPerRequest = 125;
        info.defaultStation = 1;
        info.retryLimit = 0;
        info.callbackTag = 77;
        rooms->poll.RegisterCallback(&Record, 0);
    }

    // Starts again with empty rooms; the settings stay.
    void Restart() {
        rooms = std::make_unique<Rooms>();
        rooms->poll.RegisterCallback(&Record, 0);
    }

    // A write (direction 1) carries one value of 0x1234 per word.
    static PlcVar Var(int area, int address, int count, int station = 1, int direction = 0) {
        PlcVar v{};
        v.area = area;
        v.address = address;
        v.count = count;
        v.station = station;
        v.direction = direction;
        v.hostId = -1;
        if (direction == 1)
            v.value = QByteArray::fromHex("3412").repeated(std::max(count, 1));
        return v;
    }

    // Appends `var` to the list `source` names, as it stands.
    void Queue(int source, PlcVar var) {
        vantor::vars::RequestLists &lists = rooms->lists;
        if (source == kSourceWrites)
            lists.AddListWriteVar(var, 1);
        else if (source == kSourceOnce)
            lists.AddListOnceReadVar(&info, var, 1);
        else
            lists.AddListReadVar(var);
    }
    void Queue(int source, std::initializer_list<PlcVar> vars) {
        for (const PlcVar &var : vars)
            Queue(source, var);
    }

    QList<PlcVar> List(int source) {
        return rooms->lists.Lock().List(vantor::vars::Source(source));
    }
    static std::vector<int> Stations(const QList<PlcVar> &list) {
        std::vector<int> out;
        for (const PlcVar &v : list)
            out.push_back(v.station);
        return out;
    }

    PendingRequest *Serve() { return rooms->poll.ComCommunication(info); }
    PlcVar &LastResult() { return *rooms->poll.LastResult(); }
    int DataCom(const QByteArray &reply) { return DataCom(reply, reply.size()); }
    int DataCom(const QByteArray &reply, int length) {
        return rooms->poll.DataCom(&info, reply, length)->resultCode;
    }

    // Word `word` of `station` as the host reads it, in the store the
    // settings select.
    uint16_t Word(int word, int station = 1) {
        QByteArray out;
        rooms->store.GetRegisterData(info.multiStation != 0, 3, QString::number(2 * word), station,
                                     out, 1);
        return uint16_t(uint8_t(out.at(0)) | uint8_t(out.at(1)) << 8);
    }
    void SetWord(int word, uint16_t value) {
        PlcVar write = Var(3, word, 1);
        write.value = QByteArray(1, char(value & 0xFF)).append(char(value >> 8));
        rooms->store.ApplyWrite(info.multiStation != 0, write);
    }

    // Whether the last exchange counts as failed: only then is a queued host
    // write mirrored at once.
    bool LastExchangeFailed() {
        constexpr int kProbe = 65000;
        SetWord(kProbe, 0);
        PlcVar record = Var(3, 0, 0);
        const vantor::vars::HostWritePlan plan(info, record, kProbe, Hex("0100"), 1);
        rooms->poll.MirrorQueuedWrites(info, plan);
        return Word(kProbe) == 1;
    }

    static QByteArray WordReply(int station, std::vector<uint16_t> words, int function = 4) {
        QByteArray frame;
        frame.append(char(station)).append(char(function)).append(char(2 * words.size()));
        for (uint16_t w : words)
            frame.append(char(w >> 8)).append(char(w & 0xFF));
        return WithCrc(frame);
    }

    // The good reply to a request: the echo of a write, zero words for a read.
    static QByteArray GoodReply(const PendingRequest &request) {
        if (request.var.direction == 1)
            return WithCrc(request.frame.left(6));
        return WordReply(request.var.station, std::vector<uint16_t>(request.var.count, 0));
    }

    struct Rooms {
        vantor::vars::RequestLists lists;
        vantor::image::RegisterStore store;
        vantor::driver::PollCycle poll{lists, store};
    };
    std::unique_ptr<Rooms> rooms = std::make_unique<Rooms>();
    ComInfo info{};
};

#endif
