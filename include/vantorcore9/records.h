// Records shared between the driver and its host. Host and driver must agree on
// them member for member, so their layouts are pinned below for both ABIs we
// ship (x86_64 and i386). Both sides must be built against the same Qt 5 Core
// and for the same ABI: the Qt values inside these records are passed as they
// are, one pointer wide each.
#ifndef VANTORCORE9_RECORDS_H
#define VANTORCORE9_RECORDS_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <cstddef>
#include <cstdint>

// The host's settings record. The driver keeps its address and reads and writes
// the members in place; members marked "host's own" are never touched.
struct ComInfo {
    int32_t hostOwn1;
    int32_t hostOwn2;
    int32_t hostOwn3;
    int32_t hostOwn4;
    int32_t maxUnitsPerRequest; // block limit: words for area 3, bytes for the bit areas
    int32_t hostOwn6;
    int32_t defaultStation;   // station of every variable in single-station mode
    int32_t retryLimit;       // resends after failed replies before a give-up
    int32_t retryCount;       // failed replies since the last give-up
    int32_t multiStation;     // 0: single-station mode, else multi-station mode
    int32_t clearedBySetup11; // set to 0 by SetComInfo, otherwise unused
    int32_t repliesNeeded;    // successful replies the request in flight needs
    int32_t repliesReceived;  // successful replies counted for it
    int32_t clearedBySetup14; // set to 0 by SetComInfo, otherwise unused
    int32_t protocolVariant;  // 0: CRC variant (Modbus RTU), else sum variant
    int32_t variantCode;      // copied into every record the driver makes
    int32_t writeMode;        // 2: host writes are queued for the PLC
    int32_t cycleFinished;    // 1 once a read cycle completed or nothing is left
    int32_t callbackTag;      // first argument of every callback
};

// A variable, a queued request and the result record all share this shape.
struct PlcVar {
    int32_t requestKind; // 1..11 shift the failure codes; handed back in callbacks
    int32_t hostId;      // the host's id of the request; -1 in compiled blocks
    int32_t direction;   // 0 read, 1 write
    int32_t variantFlag; // protocolVariant at the time the record was made
    int32_t variantCode; // variantCode at the time the record was made
    int32_t resultCode;  // meaningful only in the record DataCom returns
    QString name;
    QString addressText; // "byte.bit" for areas 0-2, an even byte offset for area 3
    int32_t area;        // 0, 1, 2: bit areas; 3: word area
    int32_t address;     // bit number (areas 0-2) or word number (area 3)
    int32_t station;
    int32_t count; // bits or words as registered; bytes or words in blocks
    int32_t aux1;
    int32_t aux2;
    QByteArray value; // write data: one byte per bit, two bytes per word (low first)
};

// The host's descriptor of a variable to be read cyclically.
struct VarDesc {
    uint8_t hostOwnByte0;
    uint8_t area;
    uint8_t station; // used in multi-station mode only
    uint8_t hostOwnByte3;
    int32_t hostOwnWord;
    QString addressText;
    QString name;
    int32_t count; // bits for areas 0-2, words for area 3
};

// The request in flight, owned by the driver; the host sends `frameLength`
// bytes of `frame` and hands the reply to DataCom.
struct PendingRequest {
    QByteArray frame;
    int32_t frameLength;
    int32_t replyLength;     // exact reply length expected; 0 when none is expected
    int32_t replyDataOffset; // offset of the first data byte in the reply
    int32_t replyDataLength; // number of data bytes in the reply
    PlcVar var;              // copy of the variable the request was built from
    int32_t reserved[3];     // always 0
};

namespace vantor_layout {
constexpr std::size_t kPtr = sizeof(void *);
static_assert(sizeof(QString) == kPtr && sizeof(QByteArray) == kPtr,
              "Qt values must be one pointer wide");
static_assert(kPtr == 8 || kPtr == 4, "only x86_64 and i386 are supported");
constexpr bool kWide = kPtr == 8;
} // namespace vantor_layout

static_assert(sizeof(ComInfo) == 76, "ComInfo is 19 int32 members");
static_assert(offsetof(ComInfo, maxUnitsPerRequest) == 16);
static_assert(offsetof(ComInfo, defaultStation) == 24);
static_assert(offsetof(ComInfo, multiStation) == 36);
static_assert(offsetof(ComInfo, protocolVariant) == 56);
static_assert(offsetof(ComInfo, callbackTag) == 72);

static_assert(offsetof(PlcVar, resultCode) == 20);
static_assert(offsetof(PlcVar, name) == 24);
static_assert(offsetof(PlcVar, addressText) == (vantor_layout::kWide ? 32 : 28));
static_assert(offsetof(PlcVar, area) == (vantor_layout::kWide ? 40 : 32));
static_assert(offsetof(PlcVar, count) == (vantor_layout::kWide ? 52 : 44));
static_assert(offsetof(PlcVar, aux2) == (vantor_layout::kWide ? 60 : 52));
static_assert(offsetof(PlcVar, value) == (vantor_layout::kWide ? 64 : 56));
static_assert(sizeof(PlcVar) == (vantor_layout::kWide ? 72 : 60));

static_assert(offsetof(VarDesc, area) == 1);
static_assert(offsetof(VarDesc, station) == 2);
static_assert(offsetof(VarDesc, addressText) == 8);
static_assert(offsetof(VarDesc, name) == (vantor_layout::kWide ? 16 : 12));
static_assert(offsetof(VarDesc, count) == (vantor_layout::kWide ? 24 : 16));
static_assert(sizeof(VarDesc) == (vantor_layout::kWide ? 32 : 20));

static_assert(offsetof(PendingRequest, frameLength) == (vantor_layout::kWide ? 8 : 4));
static_assert(offsetof(PendingRequest, replyDataLength) == (vantor_layout::kWide ? 20 : 16));
static_assert(offsetof(PendingRequest, var) == (vantor_layout::kWide ? 24 : 20));
static_assert(offsetof(PendingRequest, reserved) == (vantor_layout::kWide ? 96 : 80));
static_assert(sizeof(PendingRequest) == (vantor_layout::kWide ? 112 : 92));

#endif
