// Any reply, of any length and with any declared length, after any request of
// either frame variant in either station mode. Besides memory safety it
// checks what must hold whatever the reply handling decides:
// - every result is a result code;
// - a failed or retried exchange stores nothing in either store;
// - an accepted reply changes only the locations of its own request, with the
//   reply's data (in multi-station mode: its block's cells, and nothing next
//   to it, of other stations or areas, that the host could read), and passed the checks of a reply
//   to that request (length, CRC, station and, for a Modbus RTU request, function code);
// - a retried request is handed out again unchanged; never more than one
//   request is in flight; the result record carries no value bytes.
#include "driver/poll_cycle.h"
#include "fuzz_input.h"
#include "modbus_reply.h"
#include "vars/address_conversion.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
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

void QueueRequests(FuzzInput &in, vantor::vars::RequestLists &core, ComInfo &info) {
    const int requests = 1 + in.Byte() % 3;
    for (int i = 0; i < requests; ++i) {
        switch (in.Byte() % 3) {
        case 0:
            core.AddListWriteVar(RequestFrom(in, info, true), 1);
            break;
        case 1: {
            PlcVar var = RequestFrom(in, info, false);
            core.AddListOnceReadVar(&info, var, 1);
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

// The rooms the poll cycle works on, with the settings record.
struct Driver {
    explicit Driver(ComInfo &settings) : info(settings) {}

    ComInfo &info;
    vantor::vars::RequestLists lists;
    vantor::image::RegisterStore store;
    vantor::driver::PollCycle poll{lists, store};

    bool Multi() const { return info.multiStation != 0; }
    QByteArray Read(int area, int address, int station, int count) {
        QByteArray out;
        const QString text = area == 3 ? QString::number(2 * address)
                                       : QStringLiteral("%1.%2").arg(address / 8).arg(address % 8);
        store.GetRegisterData(Multi(), area, text, station, out, count);
        return out;
    }
};

// The whole single-station image as the host reads it: one byte per bit of
// the three bit areas, then the words low byte first.
QByteArray WholeImage(Driver &driver) {
    QByteArray all;
    for (int area = 0; area < 3; ++area)
        all += driver.Read(area, 0, 1, vantor::image::RegisterImage::kBitAreaBytes * 8);
    return all + driver.Read(3, 0, 1, vantor::image::RegisterImage::kWords);
}

int ReplyByte(const QByteArray &reply, int64_t index) {
    return index >= 0 && index < reply.size() ? uint8_t(reply[int(index)]) : -1;
}

// Single-station mode: every changed position lies in the block of `request`
// and holds the reply data meant for it.
void RequireOnlyOwnBlockChanged(const QByteArray &before, const QByteArray &now,
                                const PendingRequest &request, const QByteArray &reply) {
    if (before == now)
        return;
    constexpr int64_t kBits = int64_t(vantor::image::RegisterImage::kBitAreaBytes) * 8;
    const int64_t off = request.replyDataOffset;
    const int64_t address = request.var.address;
    for (int64_t i = 0; i < before.size(); ++i) {
        if (before[int(i)] == now[int(i)])
            continue;
        if (i < 3 * kBits) {
            const int area = int(i / kBits);
            const int64_t bit = i % kBits;
            Require(request.var.area == area, "a reply changed another area");
            const int64_t j = bit / 8 - address / 8;
            Require(j >= 0 && j < request.replyDataLength,
                    "a reply changed a byte outside its block");
            const int byte = ReplyByte(reply, off + j);
            Require(byte >= 0 && ((byte >> (bit % 8)) & 1) == now[int(i)],
                    "a bit differs from the reply");
            continue;
        }
        Require(request.var.area == 3, "a reply changed the word area");
        const int64_t w = (i - 3 * kBits) / 2;
        const int64_t k = w - address;
        Require(k >= 0 && k < request.replyDataLength / 2,
                "a reply changed a word outside its block");
        const int64_t at = 3 * kBits + 2 * w;
        const int expected = ReplyByte(reply, off + 2 * k) << 8 | ReplyByte(reply, off + 2 * k + 1);
        Require(expected == (uint8_t(now[int(at)]) | uint8_t(now[int(at + 1)]) << 8),
                "a word differs from the reply");
    }
}

// Multi-station mode, around the block of `request`: the cells the store
// holds for it before the reply.
struct CellsAround {
    int count;
    std::vector<std::optional<QByteArray>> block; // one per cell key of the block
    QByteArray neighbours;                        // what the host reads next to it
};

bool HasCells(int32_t area) { return area >= 0 && area <= 3; }

int64_t BlockKeys(const PendingRequest &request) {
    if (!HasCells(request.var.area))
        return 0;
    const int64_t keys =
        request.var.area == 3 ? request.replyDataLength / 2 : request.replyDataLength;
    return std::clamp<int64_t>(keys, 0, 512);
}

int64_t KeyOf(const PendingRequest &request, int64_t k) {
    return int64_t(request.var.address) + (request.var.area == 3 ? k : 8 * k);
}

CellsAround Around(Driver &driver, const PendingRequest &request) {
    CellsAround cells{driver.store.CellCount(), {}, {}};
    const PlcVar &var = request.var;
    for (int64_t k = 0; k < BlockKeys(request); ++k) {
        const int64_t key = KeyOf(request, k);
        cells.block.push_back(key <= INT32_MAX
                                  ? driver.store.CellContent(var.station, var.area, int32_t(key))
                                  : std::nullopt);
    }
    for (int station : {var.station - 1, var.station, var.station + 1}) {
        for (int area = 0; area <= 3; ++area) {
            const int unit = area == 3 ? 1 : 8;
            // A word's address text is twice its number: the host names no
            // word beyond half the 32-bit range.
            const int64_t last = area == 3 ? INT32_MAX / 2 : INT32_MAX;
            for (int64_t edge :
                 {int64_t(var.address) - 2 * unit, KeyOf(request, BlockKeys(request)) + unit}) {
                if (edge >= 0 && edge <= last - 2 * unit &&
                    (station != var.station || area != var.area))
                    cells.neighbours += driver.Read(area, int(edge), station, 2);
            }
        }
    }
    return cells;
}

// What cell k of the block of `request` holds after `reply`: the data byte of
// a bit cell, the word low byte first, or nothing when the reply does not
// reach it.
QByteArray CellFromReply(const PendingRequest &request, const QByteArray &reply, int64_t k) {
    const int64_t off = request.replyDataOffset;
    const std::vector<int64_t> indices = request.var.area == 3
                                             ? std::vector<int64_t>{off + 2 * k + 1, off + 2 * k}
                                             : std::vector<int64_t>{off + k};
    QByteArray cell;
    for (int64_t index : indices) {
        if (ReplyByte(reply, index) < 0)
            return QByteArray(); // a cell the reply does not reach is emptied
        cell.append(char(ReplyByte(reply, index)));
    }
    return cell;
}

// Multi-station mode: the block's cells hold the reply data meant for them,
// the only cells added are the block's missing ones, and the places next to
// it, of other stations and areas, read as before.
void RequireOnlyOwnCellsChanged(Driver &driver, const CellsAround &before,
                                const PendingRequest &request, const QByteArray &reply) {
    const CellsAround now = Around(driver, request);
    Require(now.neighbours == before.neighbours, "a reply changed a cell outside its block");
    int added = 0;
    for (size_t k = 0; k < now.block.size(); ++k) {
        if (!before.block[k] && now.block[k])
            ++added;
        if (!now.block[k] || now.block[k] == before.block[k])
            continue;
        Require(*now.block[k] == CellFromReply(request, reply, int64_t(k)),
                "a cell differs from the reply");
    }
    if (BlockKeys(request) < 512)
        Require(now.count == before.count + added, "a reply added cells outside its block");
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
void Exchange(FuzzInput &in, Driver &driver, PendingRequest *&inFlight, bool &crcVariant) {
    const bool retrying = inFlight != nullptr;
    PendingRequest *request = driver.poll.ComCommunication(driver.info);
    Require(!retrying || request == inFlight, "at most one request in flight");
    if (!request)
        return;
    if (!retrying)
        crcVariant = driver.info.protocolVariant == 0;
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

    const bool multi = driver.Multi();
    const QByteArray imageBefore = multi ? QByteArray() : WholeImage(driver);
    const CellsAround cellsBefore = multi ? Around(driver, sent) : CellsAround{};
    const PlcVar *result = driver.poll.DataCom(&driver.info, view, length);
    Require(result == driver.poll.LastResult(), "DataCom returns the result record");
    const int code = result->resultCode;
    Require(IsResultCode(code), "the result is a result code");
    Require(result->value.isEmpty(), "the result record carries no value bytes");

    if (!IsSuccess(code)) {
        if (multi) {
            const CellsAround now = Around(driver, sent);
            Require(now.count == cellsBefore.count && now.block == cellsBefore.block &&
                        now.neighbours == cellsBefore.neighbours,
                    "a failed reply changed the cells");
        } else {
            Require(WholeImage(driver) == imageBefore, "a failed reply changed the image");
        }
    } else {
        RequireAcceptable(sent, reply, length, crcVariant);
        if (multi)
            RequireOnlyOwnCellsChanged(driver, cellsBefore, sent, reply);
        else
            RequireOnlyOwnBlockChanged(imageBefore, WholeImage(driver), sent, reply);
    }
    inFlight = nullptr;
    if (code == 0) {
        inFlight = driver.poll.ComCommunication(driver.info);
        Require(inFlight != nullptr && inFlight->frame == sent.frame,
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

    auto driver = std::make_unique<Driver>(info);
    driver->poll.RegisterCallback(&CallbackSink, 0);
    QueueRequests(in, driver->lists, info);
    bool crcVariant = true;
    PendingRequest *inFlight = nullptr;
    for (int i = 0; i < kExchanges && !in.Exhausted(); ++i) {
        if ((mode >> 2) & 1 && i == kExchanges / 2)
            info.protocolVariant ^= 1; // the host switches variants while running
        Exchange(in, *driver, inFlight, crcVariant);
    }
    return 0;
}
