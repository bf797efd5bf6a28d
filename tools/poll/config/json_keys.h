// QJsonDocument takes an object's key given twice as its last value and says
// nothing; in a file that describes a plant, two "device" keys are a mistake
// to point at, not to guess about.
#ifndef VANTOR_POLL_JSON_KEYS_H
#define VANTOR_POLL_JSON_KEYS_H

#include <QtCore/QByteArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QString>

namespace vantor::poll {

// In a JSON text that parses, the first key that an object holds twice, and
// the byte offset where it is given again; false when there is none.
bool FindDuplicateKey(const QByteArray &text, QString *key, int *offset);

// The document of a JSON text, or a null one when an object of it holds a
// key twice: Qt 5's parser loses the memory of an array or object that a
// later value of the same key replaces, so such a text never reaches it.
// FindDuplicateKey names the key for a message.
QJsonDocument JsonWithoutDuplicates(const QByteArray &text);

} // namespace vantor::poll

#endif
