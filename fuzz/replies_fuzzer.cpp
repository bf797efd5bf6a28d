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
#include "in_place.h"
#include "modbus_reply.h"
#include "require.h"
#include "vars/address_conversion.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace {

constexpr int kExchanges = 8;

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

// Whether a write was among them.
bool QueueRequests(FuzzInput &in, vantor::vars::RequestLists &core, ComInfo &info) {
    bool writes = false;
    const int requests = 1 + in.Byte() % 3;
    for (int i = 0; i < requests; ++i) {
        switch (in.Byte() % 3) {
        case 0:
            core.AddListWriteVar(RequestFrom(in, info, true), 1);
            writes = true;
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
    return writes;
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

    // Single-station mode: the areas that may hold anything but zeros, those
    // of accepted replies and, with writes queued, all.
    bool touched[4] = {};

    bool Multi() const { return info.multiStation != 0; }
    QByteArray Read(int area, int address, int station, int count) {
        QByteArray out;
        const QString text =
            area == 3 ? QString::number(2 * address)
                      : QString::number(address / 8) + QLatin1Char('.') + QChar('0' + address % 8);
        store.GetRegisterData(Multi(), area, text, station, out, count);
        return out;
    }
};

// Single-station mode: parts of the image as the host reads them, one byte
// per bit or two per word (low byte first). Reading all of it, about 330 KB
// bit by bit, costs more than the rest of an exchange many times over, so
// an exchange compares only the neighbourhood of its block; every so many
// inputs (VANTOR_FUZZ_FULL_CHECK_EVERY) also read the whole image when
// their exchanges are done, and look at every cell of a block in
// multi-station mode.
struct ImageWindow {
    int area;
    int64_t first; // bit or word number
    int64_t units;
    QByteArray bytes;
};
using ImageView = std::vector<ImageWindow>;

#ifndef VANTOR_FUZZ_FULL_CHECK_EVERY
#define VANTOR_FUZZ_FULL_CHECK_EVERY 1000
#endif

constexpr int64_t kBitsPerArea = int64_t(vantor::image::RegisterImage::kBitAreaBytes) * 8;
constexpr int64_t kWordsInArea = vantor::image::RegisterImage::kWords;
constexpr int64_t kMargin = 16; // units on either side of a block

int64_t UnitsOf(int area) { return area == 3 ? kWordsInArea : kBitsPerArea; }

// The units of the block that a reply to `request` may fill, from its
// first: whole bytes of bits, or words.
std::pair<int64_t, int64_t> BlockUnits(const PendingRequest &request) {
    const int64_t data = std::clamp<int64_t>(request.replyDataLength, 0, 512);
    const int64_t address = request.var.address;
    if (request.var.area == 3)
        return {address, data / 2};
    return {address >= 0 ? address / 8 * 8 : address, 8 * data};
}

// An area still untouched is known to read as zeros.
void AddWindow(Driver &driver, ImageView &view, int area, int64_t from, int64_t to) {
    from = std::max<int64_t>(from, 0);
    to = std::min(to, UnitsOf(area));
    if (from >= to)
        return;
    const int units = int(to - from);
    view.push_back({area, from, to - from,
                    driver.touched[area] ? driver.Read(area, int(from), 1, units)
                                         : QByteArray((area == 3 ? 2 : 1) * units, '\0')});
}

// The block's area from a little before its units to a little after them
// (of a long block, its two ends), and the other areas around the same
// place: a reply that lands in the wrong area shows in its first units.
// Anything farther, and a long block's middle, is left to the full check.
ImageView Neighbourhood(Driver &driver, const PendingRequest &request) {
    const auto [first, units] = BlockUnits(request);
    const int64_t end = first + units;
    ImageView view;
    for (int area = 0; area <= 3; ++area) {
        if (area != request.var.area) {
            AddWindow(driver, view, area, first - kMargin,
                      first + std::min(units, kMargin) + kMargin);
        } else if (units > 4 * kMargin) {
            AddWindow(driver, view, area, first - kMargin, first + 2 * kMargin);
            AddWindow(driver, view, area, end - 2 * kMargin, end + kMargin);
        } else {
            AddWindow(driver, view, area, first - kMargin, end + kMargin);
        }
    }
    return view;
}

ImageView WholeImage(Driver &driver) {
    ImageView view;
    for (int area = 0; area <= 3; ++area)
        view.push_back({area, 0, UnitsOf(area), driver.Read(area, 0, 1, int(UnitsOf(area)))});
    return view;
}

// The same windows read again.
ImageView Reread(Driver &driver, const ImageView &before) {
    ImageView now = before;
    for (ImageWindow &window : now)
        window.bytes = driver.Read(window.area, int(window.first), 1, int(window.units));
    return now;
}

int ReplyByte(const QByteArray &reply, int64_t index) {
    return index >= 0 && index < reply.size() ? uint8_t(reply[int(index)]) : -1;
}

// Why a bit or word that changed does not lie in the block of `request` or
// does not hold the reply data meant for it; nullptr when it does.
const char *UnitFault(const ImageWindow &now, int64_t i, const PendingRequest &request,
                      const QByteArray &reply) {
    const int64_t off = request.replyDataOffset;
    const int64_t address = request.var.address;
    const int64_t unit = now.first + i;
    if (now.area != 3) {
        if (request.var.area != now.area)
            return "a reply changed another area";
        const int64_t j = unit / 8 - address / 8;
        if (j < 0 || j >= request.replyDataLength)
            return "a reply changed a byte outside its block";
        const int byte = ReplyByte(reply, off + j);
        if (byte < 0 || ((byte >> (unit % 8)) & 1) != now.bytes[int(i)])
            return "a bit differs from the reply";
        return nullptr;
    }
    if (request.var.area != 3)
        return "a reply changed the word area";
    const int64_t k = unit - address;
    if (k < 0 || k >= request.replyDataLength / 2)
        return "a reply changed a word outside its block";
    const int expected = ReplyByte(reply, off + 2 * k) << 8 | ReplyByte(reply, off + 2 * k + 1);
    if (expected != (uint8_t(now.bytes[int(2 * i)]) | uint8_t(now.bytes[int(2 * i + 1)]) << 8))
        return "a word differs from the reply";
    return nullptr;
}

// Single-station mode: every changed position lies in the block of `request`
// and holds the reply data meant for it.
void RequireOnlyOwnBlockChanged(const ImageView &before, const ImageView &now,
                                const PendingRequest &request, const QByteArray &reply) {
    for (size_t w = 0; w < now.size(); ++w) {
        if (before[w].bytes == now[w].bytes)
            continue;
        const int width = now[w].area == 3 ? 2 : 1;
        for (int64_t i = 0; i < now[w].units; ++i) {
            const int at = int(width * i);
            if (before[w].bytes.mid(at, width) != now[w].bytes.mid(at, width)) {
                const char *fault = UnitFault(now[w], i, request, reply);
                Require(!fault, fault);
            }
        }
    }
}

// An accepted reply of single-station mode and the request it answered.
struct Answered {
    PendingRequest request;
    QByteArray reply;
};

// The full check, once the exchanges of an input without writes are done (a
// write is mirrored into the image when it is served): the image started out
// zero, so every bit or word that is not holds what some accepted reply of
// the input had for it, in that reply's block. This is where a reply that
// lands far from its block, or in the wrong area, shows.
void RequireImageFromReplies(Driver &driver, const std::vector<Answered> &answered) {
    for (const ImageWindow &area : WholeImage(driver)) {
        const int width = area.area == 3 ? 2 : 1;
        for (int64_t i = 0; i < area.units; ++i) {
            const bool zero = area.bytes[int(width * i)] == 0 &&
                              (width == 1 || area.bytes[int(width * i + 1)] == 0);
            if (zero)
                continue;
            Require(std::any_of(
                        answered.begin(), answered.end(),
                        [&](const Answered &a) { return !UnitFault(area, i, a.request, a.reply); }),
                    "a reply changed the image outside every block that was answered");
        }
    }
}

bool SameImage(const ImageView &before, const ImageView &now) {
    for (size_t w = 0; w < now.size(); ++w)
        if (before[w].bytes != now[w].bytes)
            return false;
    return true;
}

// Multi-station mode, around the block of `request`: the cells the store
// holds for it before the reply.
struct CellsAround {
    int count;
    std::vector<int64_t> keys;                    // of the block's cells looked at
    std::vector<std::optional<QByteArray>> block; // one per key
    bool nextToIt = true;                         // whether `neighbours` was read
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

// The block's cells: all of them in a full check or a short block, else
// those at its two ends.
std::vector<int64_t> KeysLookedAt(const PendingRequest &request, bool full) {
    constexpr int64_t kEnd = 32;
    const int64_t keys = BlockKeys(request);
    std::vector<int64_t> out;
    for (int64_t k = 0; k < keys; ++k)
        if (full || keys <= 2 * kEnd || k < kEnd || k >= keys - kEnd)
            out.push_back(k);
    return out;
}

// Whether every cell of the block is looked at and the count tells the
// cells added.
bool Counted(const PendingRequest &request, const CellsAround &cells) {
    return BlockKeys(request) < 512 && int64_t(cells.keys.size()) == BlockKeys(request);
}

// After a reply, `before` says whether to read next to the block again.
CellsAround Around(Driver &driver, const PendingRequest &request, bool full,
                   const CellsAround *before = nullptr) {
    CellsAround cells{driver.store.CellCount(), KeysLookedAt(request, full), {}, true, {}};
    const PlcVar &var = request.var;
    for (int64_t k : cells.keys) {
        const int64_t key = KeyOf(request, k);
        cells.block.push_back(key <= INT32_MAX
                                  ? driver.store.CellContent(var.station, var.area, int32_t(key))
                                  : std::nullopt);
    }
    // With no cell outside the block, nothing next to it can change but by
    // a cell added, which the count shows.
    const auto present = std::count_if(cells.block.begin(), cells.block.end(),
                                       [](const auto &cell) { return cell.has_value(); });
    cells.nextToIt = before ? before->nextToIt : !Counted(request, cells) || present != cells.count;
    if (!cells.nextToIt)
        return cells;
    // The block's station in the other areas, and the stations on either
    // side in its area: a cell that goes astray lands in one of them.
    for (int station : {var.station - 1, var.station, var.station + 1}) {
        for (int area = 0; area <= 3; ++area) {
            if ((station == var.station) == (area == var.area))
                continue;
            const int unit = area == 3 ? 1 : 8;
            // A word's address text is twice its number: the host names no
            // word beyond half the 32-bit range.
            const int64_t last = area == 3 ? INT32_MAX / 2 : INT32_MAX;
            for (int64_t edge :
                 {int64_t(var.address) - 2 * unit, KeyOf(request, BlockKeys(request)) + unit}) {
                if (edge >= 0 && edge <= last - 2 * unit)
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
                                const PendingRequest &request, const QByteArray &reply, bool full) {
    const CellsAround now = Around(driver, request, full, &before);
    Require(now.neighbours == before.neighbours, "a reply changed a cell outside its block");
    int added = 0;
    for (size_t i = 0; i < now.block.size(); ++i) {
        if (!before.block[i] && now.block[i])
            ++added;
        if (!now.block[i] || now.block[i] == before.block[i])
            continue;
        Require(*now.block[i] == CellFromReply(request, reply, now.keys[i]),
                "a cell differs from the reply");
    }
    // Only when every cell of the block was looked at are all the added ones known.
    if (Counted(request, now))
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
void Exchange(FuzzInput &in, Driver &driver, PendingRequest *&inFlight, bool &crcVariant, bool full,
              std::vector<Answered> &answered) {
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
    const ImageView imageBefore = multi ? ImageView() : Neighbourhood(driver, sent);
    const CellsAround cellsBefore = multi ? Around(driver, sent, full) : CellsAround{};
    const PlcVar *result = driver.poll.DataCom(&driver.info, view, length);
    Require(result == driver.poll.LastResult(), "DataCom returns the result record");
    const int code = result->resultCode;
    Require(IsResultCode(code), "the result is a result code");
    Require(result->value.isEmpty(), "the result record carries no value bytes");

    if (!IsSuccess(code)) {
        if (multi) {
            const CellsAround now = Around(driver, sent, full, &cellsBefore);
            Require(now.count == cellsBefore.count && now.block == cellsBefore.block &&
                        now.neighbours == cellsBefore.neighbours,
                    "a failed reply changed the cells");
        } else {
            Require(SameImage(imageBefore, Reread(driver, imageBefore)),
                    "a failed reply changed the image");
        }
    } else {
        RequireAcceptable(sent, reply, length, crcVariant);
        if (multi)
            RequireOnlyOwnCellsChanged(driver, cellsBefore, sent, reply, full);
        else
            RequireOnlyOwnBlockChanged(imageBefore, Reread(driver, imageBefore), sent, reply);
        if (!multi && full)
            answered.push_back({sent, reply});
        if (HasCells(sent.var.area))
            driver.touched[sent.var.area] = true;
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
    static unsigned inputs = 0;
    const bool full = inputs++ % VANTOR_FUZZ_FULL_CHECK_EVERY == 0;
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

    const InPlace<Driver> driver(info);
    driver->poll.RegisterCallback(&CallbackSink, 0);
    const bool writes = QueueRequests(in, driver->lists, info);
    if (writes)
        std::fill(std::begin(driver->touched), std::end(driver->touched), true);
    bool crcVariant = true;
    PendingRequest *inFlight = nullptr;
    std::vector<Answered> answered;
    for (int i = 0; i < kExchanges && !in.Exhausted(); ++i) {
        if ((mode >> 2) & 1 && i == kExchanges / 2)
            info.protocolVariant ^= 1; // the host switches variants while running
        Exchange(in, *driver, inFlight, crcVariant, full, answered);
    }
    if (full && !writes && !driver->Multi())
        RequireImageFromReplies(*driver, answered);
    return 0;
}
