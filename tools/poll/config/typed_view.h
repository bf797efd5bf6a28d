// Typed views of the raw values the driver keeps, as the plant reads them:
// bits as 0/1; words as signed or unsigned 16, 32 or 64 bits, 32- or 64-bit
// floats or a string, in each variable's byte order; a bit or a bit field of
// a register; and numbers scaled to engineering values (raw * scale +
// offset). This is the one place where values are decoded and encoded. Raw
// bytes use the driver's host encoding: one byte per bit, two bytes per
// word, low byte first.
#ifndef VANTOR_POLL_TYPED_VIEW_H
#define VANTOR_POLL_TYPED_VIEW_H

#include "config/variables.h"

#include <QtCore/QByteArray>
#include <QtCore/QJsonValue>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

namespace vantor::poll {

struct TypedValue {
    // As shown and published: the engineering value with its decimals (a
    // float32 with the fewest digits that give it back), or a string's text.
    QString text;
    double number = 0; // `text` as a number; 0 for a string
    QJsonValue json;   // `number`, or a string's text
    QJsonValue raw;    // the device's number before scale and offset; null for a string
    QString hex;       // the raw bits of the registers read, one hex digit per nibble
};

// The variable's values (ValueCount()) from its raw bytes (Units() bits or
// words); bytes missing from `raw` read as zero.
QList<TypedValue> DecodeValues(const Variable &var, const QByteArray &raw);

// Raw bytes for a comma-separated list of exactly ValueCount() engineering
// values (a string's whole text is its one value); on failure the message
// names the value that does not fit. A bit field's value comes in place,
// the register's other bits zero: MergeWrite puts the rest in.
bool EncodeValues(const Variable &var, const QString &text, QByteArray *raw, QString *error);

// The one check of every write, whichever door it comes by (--write, a
// command, a broker's set): the raw bytes to send, or in `reason` why the
// variable cannot take `text`.
bool EncodeWrite(const Variable &var, const QString &text, QByteArray *raw, QString *reason);

// A broker's set payload as the text of a write, only if it is all of it: a
// NUL would end the text early and leave the rest unread, and bytes that
// are not UTF-8 are no text. False with the reason.
bool PayloadText(const QByteArray &payload, QString *text, QString *reason);

// The engineering values a number takes, lowest first: its type's (or its
// field's) raw numbers times scale plus offset; `step` is the distance
// between two neighbours, |scale|, and 0 for a float, which takes any value
// in between.
struct ValueRange {
    double low;
    double high;
    double step;
};
ValueRange EngineeringRange(const Variable &var);

// A field's write as it goes out: its bits from `written` (as EncodeWrite
// made it), the register's others from `current`, as just read. Any other
// variable's write is `written` itself.
QByteArray MergeWrite(const Variable &var, const QByteArray &current, const QByteArray &written);

} // namespace vantor::poll

#endif
