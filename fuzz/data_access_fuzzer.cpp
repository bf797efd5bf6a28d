// Any positions, counts and values into GetRegisterData and SetRegisterData,
// in both station modes and every write mode, mixed with polls that send the
// queued writes (whose builders mirror them into the image). Besides memory
// safety it checks: an invalid address reads nothing and leaves the host's
// array alone; a read never touches the host's bytes past what it returns;
// what a local write stored in the image reads back unchanged.
#include "driver/vantor_core9.h"
#include "fuzz_input.h"
#include "in_place.h"
#include "modbus_reply.h"
#include "require.h"
#include "vars/address_conversion.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace {

using vantor::image::RegisterImage;
using vantor::vars::ConvertPlcAddress;

constexpr int kOperations = 16;

struct Access {
    int32_t area;
    QString text;
    int32_t station;
    int32_t count;
};

// Counts stay below what turns one call into seconds of work: a few areas'
// worth of bits in single-station mode, fewer where every unit makes a cell
// or a queued request (each queued one is compared with the queue). Most
// are small, so that an input takes microseconds; some go past a block, an
// area or the queue's bound.
Access AccessFrom(FuzzInput &in, const ComInfo &info) {
    Access access;
    const uint8_t area = in.Byte();
    access.area = area < 230 ? area % 4 : in.Number();
    access.text = in.AddressText();
    access.station = in.Flag() ? in.Byte() % 3 : in.Number();
    const int32_t limit = info.writeMode == 2 ? 130 : info.multiStation ? 4096 : 140000;
    const uint8_t kind = in.Byte() % 32;
    if (kind < 20)
        access.count = in.Byte() % 40;
    else if (kind < 26)
        access.count = int32_t((uint32_t(in.Byte()) << 8 | in.Byte()) % std::min(limit, 300));
    else if (kind < 28)
        access.count = int32_t((uint32_t(in.Byte()) << 16 | in.Byte() << 8 | in.Byte()) % limit);
    else if (kind < 30)
        access.count = -int32_t(in.Byte()) - 1;
    else
        access.count = std::min(in.Number(), limit);
    return access;
}

// Whether position i of an access is a location that keeps what is written:
// in multi-station mode every position a 32-bit cell key can name, otherwise
// those inside the arrays.
bool Kept(const ComInfo &info, const Access &access, int32_t address, int64_t i) {
    const int64_t position = int64_t(address) + i;
    if (info.multiStation)
        return position <= std::numeric_limits<int32_t>::max();
    const int64_t end = access.area == 3 ? RegisterImage::kWords : RegisterImage::kBitAreaBytes * 8;
    return position >= 0 && position < end;
}

void Read(FuzzInput &in, VantorCore9 &core, const ComInfo &info) {
    const Access access = AccessFrom(in, info);
    QByteArray out = in.Bytes(48);
    const QByteArray original = out;
    const int result =
        core.GetRegisterData(access.area, access.text, access.station, out, access.count);
    const int32_t address = ConvertPlcAddress(access.area, access.text);
    if (address < 0) {
        Require(result == 0 && out == original, "an invalid address reads nothing");
        return;
    }
    Require(result == 1, "a read at a valid address succeeds");
    if (access.area < 0 || access.area > 3 || access.count < 1) {
        Require(out == original, "a read of no locations leaves the host's bytes");
        return;
    }
    const int64_t returned = int64_t(access.count) * (access.area == 3 ? 2 : 1);
    for (int64_t i = returned; i < original.size(); ++i)
        Require(out[int(i)] == original[int(i)], "a read keeps the host's bytes past its end");
}

void Write(FuzzInput &in, VantorCore9 &core, const ComInfo &info) {
    const Access access = AccessFrom(in, info);
    const QByteArray values = in.Bytes(64);
    const int result =
        core.SetRegisterData(QStringLiteral("v"), access.area, access.text, access.station, values,
                             access.count, in.Number(), in.Number());
    const int32_t address = ConvertPlcAddress(access.area, access.text);
    if (address < 0) {
        Require(result == 0, "an invalid address writes nothing");
        return;
    }
    if (info.writeMode == 2) {
        // A write to no station the line can reach is dropped: the call only
        // tells the queue's size.
        PlcVar unsendable{};
        unsendable.station = -1;
        Require(result == 0 || result == core.AddListWriteVar(unsendable, 0),
                "a queued write returns 0 or the queue's size");
        return;
    }
    Require(result == 1, "a local write succeeds");
    if (access.area < 0 || access.area > 3 || access.count < 1)
        return;

    // Read the locations back: each one the write reached holds its value.
    QByteArray back;
    Require(core.GetRegisterData(access.area, access.text, access.station, back, access.count) == 1,
            "reading back succeeds");
    for (int64_t i = 0; i < access.count; ++i) {
        if (!Kept(info, access, address, i))
            continue;
        if (access.area == 3) {
            if (2 * i + 1 >= values.size())
                break;
            Require(back.size() > 2 * i + 1 && back[int(2 * i)] == values[int(2 * i)] &&
                        back[int(2 * i + 1)] == values[int(2 * i + 1)],
                    "a written word reads back");
        } else {
            if (i >= values.size())
                break;
            const char expected = values[int(i)] == 1 ? 1 : 0;
            Require(back.size() > i && back[int(i)] == expected, "a written bit reads back");
        }
    }
}

// One poll answered well, so that queued writes are built and mirrored.
void Poll(VantorCore9 &core, const ComInfo &info) {
    PendingRequest *request = core.ComCommunication();
    if (request)
        core.DataCom(GoodReplyFor(*request, info.protocolVariant == 0, {}), request->replyLength);
}

// Gives a read up, so that the last exchange counts as failed and queued
// writes are mirrored at once.
void FailAnExchange(VantorCore9 &core) {
    PlcVar block{};
    block.area = 3;
    block.count = 1;
    block.station = 1;
    core.AddListReadVar(block);
    if (core.ComCommunication())
        core.DataCom(QByteArray(), 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput in(data, size);
    const uint8_t mode = in.Byte();
    ComInfo info{};
    info.multiStation = mode & 1;
    info.writeMode = (mode >> 1) % 3;
    info.protocolVariant = (mode >> 3) & 1;
    info.maxUnitsPerRequest = in.Flag() ? 1 + in.Byte() % 125 : in.Number();
    info.defaultStation = in.Flag() ? 1 : in.Number();

    const InPlace<VantorCore9> core;
    core->SetComInfo(&info);
    if ((mode >> 4) & 1)
        FailAnExchange(*core);
    for (int i = 0; i < kOperations && !in.Exhausted(); ++i) {
        switch (in.Byte() % 3) {
        case 0:
            Read(in, *core, info);
            break;
        case 1:
            Write(in, *core, info);
            break;
        default:
            Poll(*core, info);
        }
    }
    return 0;
}
