// The line's own requests and what it reads of the driver's: the look of a
// request's reply, the look of a reply that came, and the sync, a short read
// from where a request begins whose reply looks like no owed one. A sync is
// framed as the driver frames its requests, so that a slave that serves the
// driver serves it too.
#ifndef VANTOR_POLL_SYNC_REQUEST_H
#define VANTOR_POLL_SYNC_REQUEST_H

#include "line/owed_replies.h"

#include <QtCore/QByteArray>

#include <optional>

namespace vantor::poll {

// How the driver frames its requests.
enum class Framing { Crc, Sum };

// The look of the reply to `frame`, `expected` bytes long.
ReplyShape RequestShape(const QByteArray &frame, int expected, Framing framing);
// The look of a whole frame that came from a station (not an exception).
ReplyShape ReplyShapeOf(const QByteArray &frame, Framing framing);

struct SyncRequest {
    QByteArray frame;
    int expected = 0; // the reply's length
    ReplyShape shape;
};

// A read of `count` units (bytes of bits, or words) from where `next`
// begins: for a read the same table, for a write the table written (coils,
// holding registers). Nothing when `next` is not a request of the driver's
// or the read would ask more than one read may or run past the table's end.
std::optional<SyncRequest> SyncRead(const QByteArray &next, Framing framing, int count);

} // namespace vantor::poll

#endif
