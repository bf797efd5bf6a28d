// Typed views of the raw values the driver keeps: bits as 0/1, words as
// signed or unsigned 16 or 32 bits or 32-bit floats, with the word order of
// each variable. Raw bytes use the driver's host encoding: one byte per bit,
// two bytes per word, low byte first.
#ifndef VANTOR_POLL_TYPED_VIEW_H
#define VANTOR_POLL_TYPED_VIEW_H

#include "config/variables.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

namespace vantor::poll {

struct TypedValue {
    double number = 0; // exact for every integer type
    QString decimal;
    QString hex; // the raw bits, one hex digit per nibble of the type's width
};

// The variable's `count` values from its raw bytes (Units() bits or words).
QList<TypedValue> DecodeValues(const Variable &var, const QByteArray &raw);

// Raw bytes for a comma-separated list of exactly `count` values; on failure
// the message names the value that does not fit the type.
bool EncodeValues(const Variable &var, const QString &text, QByteArray *raw, QString *error);

// The one check of every write, whichever door it comes by (--write, a
// command, a broker's set): the raw bytes to send, or in `reason` why the
// variable cannot take `text`.
bool EncodeWrite(const Variable &var, const QString &text, QByteArray *raw, QString *reason);

} // namespace vantor::poll

#endif
