#include "config/json_keys.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QSet>

#include <vector>

namespace vantor::poll {
namespace {

struct Level {
    bool object;
    bool keyNext; // the next text in an object is a key
    QSet<QString> keys;
};

// The key of a quoted text, with its escapes ("n\u0061me" is "name").
QString KeyOf(const QByteArray &quoted, bool escaped) {
    if (!escaped)
        return QString::fromUtf8(quoted.mid(1, quoted.size() - 2));
    return QJsonDocument::fromJson('[' + quoted + ']').array().at(0).toString();
}

} // namespace

// The text parsed, so its brackets and quotes pair up; the bounds are kept
// all the same, so that no text can make the look read past its end.
bool FindDuplicateKey(const QByteArray &text, QString *key, int *offset) {
    std::vector<Level> levels;
    for (int i = 0; i < text.size(); ++i) {
        switch (text[i]) {
        case '{':
            levels.push_back(Level{true, true, {}});
            break;
        case '[':
            levels.push_back(Level{false, false, {}});
            break;
        case '}':
        case ']':
            if (levels.empty())
                return false;
            levels.pop_back();
            break;
        case ',':
            if (!levels.empty() && levels.back().object)
                levels.back().keyNext = true;
            break;
        case '"': {
            const int start = i;
            bool escaped = false;
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (text[i] == '\\') {
                    escaped = true;
                    ++i;
                }
            }
            if (levels.empty() || !levels.back().keyNext)
                break;
            Level &level = levels.back();
            level.keyNext = false;
            const QString name = KeyOf(text.mid(start, i - start + 1), escaped);
            if (level.keys.contains(name)) {
                *key = name;
                *offset = start;
                return true;
            }
            level.keys.insert(name);
            break;
        }
        default:
            break;
        }
    }
    return false;
}

QJsonDocument JsonWithoutDuplicates(const QByteArray &text) {
    QString key;
    int offset = 0;
    return FindDuplicateKey(text, &key, &offset) ? QJsonDocument() : QJsonDocument::fromJson(text);
}

} // namespace vantor::poll
