// Any reply, of any length and with any declared length, after any request of
// either frame variant in either station mode. Besides memory safety it
// checks what must hold whatever the reply handling decides:
// - every result is a result code;
// - a failed or retried exchange stores nothing in either store;
// - an accepted reply changes only the locations of its own request, with the
//   reply's data, and passed the checks of a reply to that request (length,
//   CRC, station and, for a Modbus RTU request, function code);
// - a retried request is handed out again unchanged; never more than one
//   request is in flight; the result record carries no value bytes.
#include "driver/vantor_core9.h"
#include "fuzz_input.h"
#include "modbus_reply.h"
#include "vars/address_conversion.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

namespace {

constexpr int kExchanges = 8;

void Require(bool condition, const char *what) {
    if (!condition) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

bool IsSuccess(int code) { return code == 1 || code == 100; }

bool IsResultCode(int code) {
    if (code == 0 || IsSuccess(code))
        return true;
    for (int base : {10, 40, 70, 110, 140, 170})
        if (code > base && code <= base + 12)
            return true;
    return false;
}

int CallbackSink(int32_t, int32_t, int32_t, int32_t status) {
    Require(status == 1 || status == 2, "callback status is 1 or 2");
    return 0;
}

// A request as a host may queue it itself: mostly sensible, sometimes not.
PlcVar RequestFrom(FuzzInput &in, const ComInfo &info, bool write) {
    PlcVar var{};
    var.requestKind = in.Number();
    var.hostId = in.Number();
    const uint8_t direction = in.Byte();
    var.direction = direction < 250 ? (write ? 1 : 0) : in.Number();
    var.variantFlag = info.protocolVariant;
    var.variantCode = in.Flag() ? info.variantCode : info.variantCode + 1;
    const uint8_t area = in.Byte();
    var.area = area < 240 ? area % 4 : in.Number();
    var.address = in.Flag() ? 8 * (in.Byte() % 32) : in.Number();
    var.station = in.Flag() ? in.Byte() % 4 : in.Number();
    var.count = in.Flag() ? in.Byte() % 130 : in.Number();
    var.aux1 = in.Flag() ? -1 : 0;
    var.value = in.Bytes(16);
    return var;
}

void QueueRequests(FuzzInput &in, VantorCore9 &core, const ComInfo &info) {
    const int requests = 1 + in.Byte() % 3;
    for (int i = 0; i < requests; ++i) {
        switch (in.Byte() % 3) {
        case 0:
            core.AddListWriteVar(RequestFrom(in, info, true), 1);
            break;
        case 1: {
            PlcVar var = RequestFrom(in, info, false);
            core.AddListOnceReadVar(var, 1);
            break;
        }
        default:
            core.AddListReadVar(RequestFrom(in, info, false));
        }
    }
}

// Raw bytes, or a good reply to the request with a few bytes changed, cut
// or extended; then the length the host declares.
QByteArray ReplyFor(FuzzInput &in, const PendingRequest &request, bool crcVariant) {
    QByteArray reply;
    if (in.Flag()) {
        reply = in.Bytes(300);
    } else {
        reply = GoodReplyFor(request, crcVariant, in.Bytes(64));
        for (int edits = in.Byte() % 4; edits > 0; --edits) {
            const uint8_t where = in.Byte();
            const uint8_t what = in.Byte();
            switch (where % 4) {
            case 0:
                if (!reply.isEmpty())
                    reply[where % reply.size()] = char(reply[where % reply.size()] ^ what);
                break;
            case 1:
                reply.truncate(what % (reply.size() + 1));
                break;
            case 2:
                reply.append(char(what));
                break;
            default:
                if (!reply.isEmpty())
                    reply[0] = char(what); // another station
            }
        }
    }
    return reply;
}

int DeclaredLength(FuzzInput &in, int size) {
    switch (in.Byte() % 4) {
    case 0:
    case 1:
        return size;
    case 2:
        return size + int(in.Byte() % 7) - 3;
    default:
        return in.Number();
    }
}

struct StoreSnapshot {
    explicit StoreSnapshot(VantorCore9 &core) : cells(core.registerDataList) {
        // The arrays' bytes, while no writer stores.
        std::memcpy(static_cast<void *>(&image), &core.image, sizeof image);
    }
    RegisterImage image;
    RegisterCellStore cells;
};

bool SameCells(const RegisterCellStore &before, const RegisterCellStore &now) {
    if (before.size() != now.size())
        return false;
    for (int i = 0; i < now.size(); ++i) {
        const RegisterDataCell &a = before.at(i);
        const RegisterDataCell &b = now.at(i);
        if (a.station != b.station || a.area != b.area || a.address != b.address ||
            a.bytes != b.bytes)
            return false;
    }
    return true;
}

// Single-station mode: every changed image byte lies in the block of
// `request` and holds the reply data meant for it.
void RequireOnlyOwnBlockChanged(const RegisterImage &before, const RegisterImage &now,
                                const PendingRequest &request, const QByteArray &reply) {
    if (std::memcmp(&before, &now, sizeof before) == 0)
        return;
    const int64_t off = request.replyDataOffset;
    const int64_t address = request.var.address;
    auto replyByte = [&](int64_t index) -> int {
        return index >= 0 && index < reply.size() ? uint8_t(reply[int(index)]) : -1;
    };
    const AtomicByte *const beforeBits[] = {before.bitArea0, before.bitArea1, before.bitArea2};
    const AtomicByte *const nowBits[] = {now.bitArea0, now.bitArea1, now.bitArea2};
    for (int area = 0; area < 3; ++area) {
        for (int64_t i = 0; i < RegisterImage::kBitAreaBytes; ++i) {
            if (beforeBits[area][i] == nowBits[area][i])
                continue;
            Require(request.var.area == area, "a reply changed another area");
            const int64_t j = i - address / 8;
            Require(j >= 0 && j < request.replyDataLength,
                    "a reply changed a byte outside its block");
            Require(replyByte(off + j) == nowBits[area][i], "a bit byte differs from the reply");
        }
    }
    for (int64_t w = 0; w < RegisterImage::kWords; ++w) {
        if (before.wordArea[w] == now.wordArea[w])
            continue;
        Require(request.var.area == 3, "a reply changed the word area");
        const int64_t k = w - address;
        Require(k >= 0 && k < request.replyDataLength / 2,
                "a reply changed a word outside its block");
        const int expected = replyByte(off + 2 * k) << 8 | replyByte(off + 2 * k + 1);
        Require(expected == now.wordArea[w], "a word differs from the reply");
    }
}

// Multi-station mode: every new or changed cell belongs to the station, area
// and block of `request` and holds the reply data meant for it.
void RequireOnlyOwnCellsChanged(const RegisterCellStore &before, const RegisterCellStore &now,
                                const PendingRequest &request, const QByteArray &reply) {
    Require(now.size() >= before.size(), "a reply removed cells");
    const int64_t off = request.replyDataOffset;
    auto replyBytes = [&](std::initializer_list<int64_t> indices) {
        QByteArray bytes;
        for (int64_t index : indices) {
            if (index < 0 || index >= reply.size())
                return QByteArray(); // a cell the reply does not reach is emptied
            bytes.append(reply[int(index)]);
        }
        return bytes;
    };
    for (int i = 0; i < now.size(); ++i) {
        const RegisterDataCell &cell = now.at(i);
        if (i < before.size()) {
            const RegisterDataCell &old = before.at(i);
            Require(old.station == cell.station && old.area == cell.area &&
                        old.address == cell.address,
                    "a reply rekeyed a cell");
            if (old.bytes == cell.bytes)
                continue;
        }
        Require(cell.station == request.var.station && cell.area == request.var.area,
                "a reply changed a cell of another station or area");
        const int64_t offset = int64_t(cell.address) - request.var.address;
        if (IsBitArea(cell.area)) {
            Require(offset >= 0 && offset % 8 == 0 && offset / 8 < request.replyDataLength,
                    "a reply changed a bit cell outside its block");
            Require(cell.bytes == replyBytes({off + offset / 8}),
                    "a bit cell differs from the reply");
        } else {
            Require(cell.area == 3, "a reply stored into an area that has no cells");
            Require(offset >= 0 && offset < request.replyDataLength / 2,
                    "a reply changed a word cell outside its block");
            Require(cell.bytes == replyBytes({off + 2 * offset + 1, off + 2 * offset}),
                    "a word cell differs from the reply");
        }
    }
}

// What any accepted reply to `request` must have passed.
void RequireAcceptable(const PendingRequest &request, const QByteArray &reply, int length,
                       bool crcVariant) {
    if (length == 0) {
        Require(request.replyLength == 0, "an empty reply was accepted where one was expected");
        return;
    }
    Require(length >= 2 && length <= reply.size(), "accepted length beyond the reply");
    Require(request.replyLength == length || request.replyLength == -1,
            "accepted a reply of another length");
    const uint16_t crc = ModbusCrc(reply, length - 2);
    Require(uint8_t(reply[length - 2]) == (crc & 0xFF) && uint8_t(reply[length - 1]) == crc >> 8,
            "accepted a reply with a bad CRC");
    Require(uint8_t(reply[0]) == uint8_t(request.var.station),
            "accepted a reply from another station");
    if (crcVariant && request.frame.size() >= 2 && length >= 2)
        Require(reply[1] == request.frame[1], "accepted a reply with another function code");
    Require(request.var.direction == 0 || request.var.direction == 1,
            "accepted a reply to a request that is neither read nor write");
}

// One poll and one reply. `crcVariant` follows the request in flight: a
// request is built with the variant the host's record names at that moment,
// and keeps it while it is retried.
void Exchange(FuzzInput &in, VantorCore9 &core, bool &crcVariant) {
    const bool retrying = !core.pendingList.isEmpty();
    PendingRequest *request = core.ComCommunication();
    Require(core.pendingList.size() <= 1, "at most one request in flight");
    if (!request)
        return;
    if (!retrying)
        crcVariant = core.comInfo->protocolVariant == 0;
    const PendingRequest sent = *request;

    QByteArray reply = ReplyFor(in, sent, crcVariant);
    const int length = DeclaredLength(in, reply.size());
    if (in.Flag())
        FixCrc(reply, length);
    // The host's bytes in an exactly sized buffer, so that ASan sees any read
    // past the reply's end.
    std::unique_ptr<char[]> exact(new char[std::max(1, int(reply.size()))]);
    std::memcpy(exact.get(), reply.constData(), size_t(reply.size()));
    const QByteArray view = QByteArray::fromRawData(exact.get(), reply.size());

    auto before = std::make_unique<StoreSnapshot>(core);
    const PlcVar *result = core.DataCom(view, length);
    Require(result == &core.lastResult, "DataCom returns the result record");
    const int code = result->resultCode;
    Require(IsResultCode(code), "the result is a result code");
    Require(result->value.isEmpty(), "the result record carries no value bytes");

    if (!IsSuccess(code)) {
        Require(std::memcmp(&before->image, &core.image, sizeof before->image) == 0,
                "a failed reply changed the image");
        Require(SameCells(before->cells, core.registerDataList),
                "a failed reply changed the cells");
    } else {
        RequireAcceptable(sent, reply, length, crcVariant);
        if (core.comInfo->multiStation == 0)
            RequireOnlyOwnBlockChanged(before->image, core.image, sent, reply);
        else
            RequireOnlyOwnCellsChanged(before->cells, core.registerDataList, sent, reply);
    }
    if (code == 0) {
        PendingRequest *again = core.ComCommunication();
        Require(again != nullptr && again->frame == sent.frame,
                "a retried request is handed out again");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput in(data, size);
    const uint8_t mode = in.Byte();
    ComInfo info{};
    info.protocolVariant = mode & 1;
    info.multiStation = (mode >> 1) & 1;
    info.variantCode = in.Byte() % 3;
    info.retryLimit = in.Byte() % 4;
    info.defaultStation = 1;
    info.maxUnitsPerRequest = 125;
    info.callbackTag = 7;

    auto core = std::make_unique<VantorCore9>();
    core->SetComInfo(&info);
    core->RegistCallBackFuncIntf(&CallbackSink, 0);
    QueueRequests(in, *core, info);
    bool crcVariant = true;
    for (int i = 0; i < kExchanges && !in.Exhausted(); ++i) {
        if ((mode >> 2) & 1 && i == kExchanges / 2)
            info.protocolVariant ^= 1; // the host switches variants while running
        Exchange(in, *core, crcVariant);
    }
    return 0;
}
