// Any variable lists and ComInfo values (limits of 0 or less, huge counts,
// negative and extreme addresses and areas, both station modes) through
// CompileReadList, AddListReadVar, AddListWriteVar, AddListOnceReadVar
// and a few turns of the poll loop. Besides memory safety and bounded work it
// checks: each export returns the size it promises; the queues grow past
// 1024 only by forced appends; with a usable limit every compiled block is a
// read of the shape the builders expect, and every variable that lies inside
// its area is covered by the blocks of its area and station.
#include "driver/poll_cycle.h"
#include "fuzz_input.h"
#include "in_place.h"
#include "modbus_reply.h"
#include "protocol/request_limits.h"
#include "require.h"
#include "vars/address_conversion.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace {

using vantor::image::RegisterImage;
using vantor::vars::ConvertPlcAddress;
using vantor::vars::IsBitArea;

constexpr int kOperations = 12;
constexpr int kQueueLimit = 1024;

int64_t UnitsInArea(int32_t area) {
    return IsBitArea(area) ? int64_t(RegisterImage::kBitAreaBytes) * 8 : RegisterImage::kWords;
}

// A variable's blocks number about its count over the request limit: with a
// small limit, a huge count is cut to 200 blocks' worth, so that one
// input stays microseconds of work. Counts past any area, and the overflow
// of address plus count, still come with the larger limits.
int32_t BoundedCount(int32_t count, int32_t limit) {
    const int64_t most = 200 * int64_t(std::max(limit, 1));
    return count > most ? int32_t(most - count % 8) : count;
}

QList<VarDesc> VarListFrom(FuzzInput &in, const ComInfo &info) {
    QList<VarDesc> vars;
    const int count = in.Byte() % 9;
    for (int i = 0; i < count; ++i) {
        VarDesc var{};
        const uint8_t area = in.Byte();
        var.area = area < 200 ? area % 4 : area;
        var.station = in.Flag() ? in.Byte() % 3 : in.Byte();
        var.addressText = in.AddressText();
        var.name = QStringLiteral("var%1").arg(i);
        var.count =
            in.Flag() ? 1 + in.Byte() % 64 : BoundedCount(in.Number(), info.maxUnitsPerRequest);
        vars.append(var);
    }
    return vars;
}

PlcVar RecordFrom(FuzzInput &in, const ComInfo &info) {
    PlcVar var{};
    var.requestKind = in.Number();
    var.hostId = in.Number();
    var.direction = in.Byte() % 3;
    var.variantFlag = info.protocolVariant;
    var.variantCode = info.variantCode;
    const uint8_t area = in.Byte();
    var.area = area < 230 ? area % 4 : in.Number();
    var.addressText = in.AddressText();
    var.address = in.Number();
    var.station = in.Flag() ? in.Byte() % 3 : in.Number();
    var.count = in.Flag() ? in.Byte() % 64 : in.Number();
    var.value = in.Bytes(16);
    return var;
}

// The bits [first, end) that no block can read: in the CRC variant, the byte
// of a bit area whose bits run past the last Modbus address into 0. A block
// of whole bytes cannot end inside it, so the lists leave it out.
std::pair<int64_t, int64_t> UnreadableByte(const ComInfo &info, int32_t area) {
    const std::optional<uint32_t> offset = vantor::protocol::PduReadOffset(area);
    if (info.protocolVariant != 0 || !offset || !IsBitArea(area))
        return {0, 0};
    const int64_t end = vantor::protocol::PduUnitsBeforeEnd(*offset, 0);
    return {end / 8 * 8, (end + 7) / 8 * 8};
}

// Intervals [start, end) of units covered by the blocks of one area and
// station, sorted by their start.
using Intervals = std::vector<std::pair<int64_t, int64_t>>;

bool Covers(const Intervals &blocks, int64_t start, int64_t end) {
    int64_t reached = start;
    for (const auto &[from, to] : blocks) {
        if (from > reached)
            break;
        reached = std::max(reached, to);
        if (reached >= end)
            return true;
    }
    return reached >= end;
}

// The rooms the registration calls and the poll cycle work on.
struct Driver {
    vantor::vars::RequestLists lists;
    vantor::image::RegisterStore store;
    vantor::driver::PollCycle poll{lists, store};

    QList<PlcVar> List(vantor::vars::Source source) { return lists.Lock().List(source); }
};

void CheckCompiledList(Driver &core, const ComInfo &info, const QList<VarDesc> &vars) {
    const int64_t m = info.maxUnitsPerRequest;
    if (m < 1)
        return;
    std::map<std::pair<int32_t, int32_t>, Intervals> covered;
    for (const PlcVar &block : core.List(vantor::vars::kSourceCyclic)) {
        Require(block.direction == 0 && block.hostId == -1 && block.requestKind == 0,
                "a compiled block is a read of the driver's own");
        if (info.multiStation == 0)
            Require(block.station == info.defaultStation,
                    "single-station blocks go to the default");
        if (IsBitArea(block.area)) {
            Require(block.address % 8 == 0, "a bit block starts on a byte");
            Require(block.count >= 1 && block.count <= m + 1, "a bit block fits a request");
            covered[{block.area, block.station}].push_back(
                {block.address, int64_t(block.address) + 8 * int64_t(block.count)});
        } else {
            Require(block.count >= 1 && block.count <= m, "a word block fits a request");
            covered[{block.area, block.station}].push_back(
                {block.address, int64_t(block.address) + block.count});
        }
    }
    for (auto &entry : covered)
        std::sort(entry.second.begin(), entry.second.end());
    for (const VarDesc &var : vars) {
        const int32_t address = ConvertPlcAddress(var.area, var.addressText);
        if (var.area > 3 || address < 0 || var.count < 1 ||
            int64_t(address) + var.count > UnitsInArea(var.area))
            continue;
        const int32_t station = info.multiStation ? var.station : info.defaultStation;
        if (station < 0 || station > 255)
            continue;
        Intervals &blocks = covered[{int32_t(var.area), station}];
        const int64_t end = int64_t(address) + var.count;
        const std::pair<int64_t, int64_t> gap = UnreadableByte(info, var.area);
        Require(Covers(blocks, address, std::min(end, std::max<int64_t>(address, gap.first))) &&
                    Covers(blocks, std::max<int64_t>(address, gap.second), end),
                "a variable inside its area is read by some block");
    }
}

struct Fuzzer {
    FuzzInput &in;
    ComInfo &info;
    Driver &core;
    int forcedWrites = 0;
    int forcedReads = 0;

    int Size(vantor::vars::Source source) { return core.List(source).size(); }

    void Compile() {
        const QList<VarDesc> vars = VarListFrom(in, info);
        const int result = core.lists.CompileReadList(&info, vars);
        if (vars.isEmpty() || info.multiStation == 0)
            Require(result == 0, "compiling returns 0 in single-station mode or for no variables");
        else
            Require(result == Size(vantor::vars::kSourceCyclic),
                    "compiling returns the number of blocks");
        CheckCompiledList(core, info, vars);
    }

    void AddBlock() {
        const int result = core.lists.AddListReadVar(RecordFrom(in, info));
        Require(result == Size(vantor::vars::kSourceCyclic),
                "AddListReadVar returns the list's size");
    }

    void AddWrite() {
        const bool force = in.Flag();
        forcedWrites += force;
        const int result = core.lists.AddListWriteVar(RecordFrom(in, info), force ? 1 : 0);
        Require(result == Size(vantor::vars::kSourceWrites),
                "AddListWriteVar returns the queue's size");
        Require(result <= kQueueLimit + forcedWrites, "the write queue stays bounded");
    }

    void AddOnceRead() {
        const bool force = in.Flag();
        PlcVar var = RecordFrom(in, info);
        const int result = core.lists.AddListOnceReadVar(&info, var, force ? 1 : 0);
        forcedReads += force;
        Require(result == 0 || result == Size(vantor::vars::kSourceOnce),
                "AddListOnceReadVar returns 0 or the queue's size");
        Require(Size(vantor::vars::kSourceOnce) <= kQueueLimit + forcedReads,
                "the one-shot queue stays bounded");
    }

    // A few polls, each answered well, badly or not at all.
    void Poll() {
        for (int turns = 1 + in.Byte() % 3; turns > 0; --turns) {
            PendingRequest *request = core.poll.ComCommunication(info);
            if (!request)
                continue;
            switch (in.Byte() % 3) {
            case 0:
                core.poll.DataCom(&info,
                                  GoodReplyFor(*request, info.protocolVariant == 0, in.Bytes(8)),
                                  request->replyLength);
                break;
            case 1:
                core.poll.DataCom(&info, QByteArray(), 0);
                break;
            default: {
                const QByteArray junk = in.Bytes(16);
                core.poll.DataCom(&info, junk, junk.size());
            }
            }
        }
    }
};

int CallbackSink(int32_t, int32_t, int32_t, int32_t) { return 0; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput in(data, size);
    const uint8_t mode = in.Byte();
    ComInfo info{};
    info.multiStation = mode & 1;
    info.protocolVariant = (mode >> 1) & 1;
    info.maxUnitsPerRequest = (mode >> 2) & 1 ? 1 + in.Byte() % 125 : in.Number();
    info.defaultStation = (mode >> 3) & 1 ? 1 : in.Number();
    info.retryLimit = in.Byte() % 3;
    info.variantCode = in.Byte() % 2;

    const InPlace<Driver> core;
    core->poll.RegisterCallback(&CallbackSink, 0);
    Fuzzer fuzzer{in, info, *core};
    for (int i = 0; i < kOperations && !in.Exhausted(); ++i) {
        switch (in.Byte() % 5) {
        case 0:
            fuzzer.Compile();
            break;
        case 1:
            fuzzer.AddBlock();
            break;
        case 2:
            fuzzer.AddWrite();
            break;
        case 3:
            fuzzer.AddOnceRead();
            break;
        default:
            fuzzer.Poll();
        }
    }
    return 0;
}
