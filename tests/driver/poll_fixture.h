// A driver object with a settings record, and helpers to put requests in
// flight and to make reply frames, for tests of the poll loop.
#ifndef VANTOR_TESTS_DRIVER_POLL_FIXTURE_H
#define VANTOR_TESTS_DRIVER_POLL_FIXTURE_H

#include "driver/vantor_core9.h"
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
        core->SetComInfo(&info);
        core->RegistCallBackFuncIntf(&Record, 0);
    }

    static PlcVar Var(int area, int address, int count, int station = 1, int direction = 0) {
        PlcVar v{};
        v.area = area;
        v.address = address;
        v.count = count;
        v.station = station;
        v.direction = direction;
        v.hostId = -1;
        return v;
    }

    // Puts a request in flight by hand, as a builder would, taken from the
    // head of the list `source` names.
    PendingRequest &InFlight(const PlcVar &var, QByteArray frame, int replyLength,
                             int replyDataLength, int source) {
        PendingRequest request{};
        request.frame = frame;
        request.frameLength = frame.size();
        request.replyLength = replyLength;
        request.replyDataOffset = replyDataLength ? 3 : 0;
        request.replyDataLength = replyDataLength;
        request.var = var;
        core->pendingList.append(request);
        core->currentSource = source;
        info.repliesNeeded = 1;
        info.repliesReceived = 0;
        return core->pendingList.first();
    }

    const QList<PlcVar> &SourceList(int source) const {
        return source == VantorCore9::kSourceWrites ? core->writeQueue
               : source == VantorCore9::kSourceOnce ? core->onceQueue
                                                    : core->cyclicList;
    }

    // A read of `words` registers at word `address`, in flight from the list
    // `source` names; the request carries that list's head, as a built one would.
    void WordReadInFlight(int address, int words, int station = 1, int source = 0) {
        PlcVar var = SourceList(source).isEmpty() ? Var(3, address, words, station)
                                                  : SourceList(source).constFirst();
        var.area = 3;
        var.address = address;
        var.count = words;
        var.station = station;
        QByteArray frame;
        frame.append(char(station)).append('\x04');
        frame.append(char((30017 + address) >> 8)).append(char((30017 + address) & 0xFF));
        frame.append('\0').append(char(words));
        InFlight(var, WithCrc(frame), 2 * words + 5, 2 * words, source);
    }

    static QByteArray WordReply(int station, std::vector<uint16_t> words, int function = 4) {
        QByteArray frame;
        frame.append(char(station)).append(char(function)).append(char(2 * words.size()));
        for (uint16_t w : words)
            frame.append(char(w >> 8)).append(char(w & 0xFF));
        return WithCrc(frame);
    }

    int DataCom(const QByteArray &reply) { return core->DataCom(reply, reply.size())->resultCode; }

    std::unique_ptr<VantorCore9> core = std::make_unique<VantorCore9>();
    ComInfo info{};
};

#endif
