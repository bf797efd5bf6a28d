#include "line/owed_replies.h"

#include <QtCore/QStringList>

#include <algorithm>

namespace vantor::poll {

QString FunctionText(int function) {
    return QStringLiteral("%1").arg(function, 2, 16, QLatin1Char('0')).toUpper();
}

QString ShapeText(const ReplyShape &shape) {
    if (shape.function == 0)
        return QStringLiteral("%1 bytes").arg(shape.length);
    return QStringLiteral("%1/%2 bytes").arg(FunctionText(shape.function)).arg(shape.length);
}

bool OwedReplies::MayGo(int station, const QByteArray &frame, const ReplyShape &shape) const {
    const auto s = stations_.find(station);
    if (s == stations_.end())
        return true;
    const auto owed = s->second.owed.find(shape);
    return owed == s->second.owed.end() || owed->second.frame == frame;
}

bool OwedReplies::IsOwed(int station, const ReplyShape &shape) const {
    const auto s = stations_.find(station);
    return s != stations_.end() && s->second.owed.count(shape) != 0;
}

bool OwedReplies::ExceptionOwedBeside(int station, int function, const ReplyShape &own) const {
    const auto s = stations_.find(station);
    if (s == stations_.end())
        return false;
    return std::any_of(s->second.owed.begin(), s->second.owed.end(), [&](const auto &owed) {
        return owed.first != own && ExceptionMayAnswer(owed.first, function);
    });
}

QString OwedReplies::Describe(int station) const {
    QStringList shapes;
    const auto s = stations_.find(station);
    if (s != stations_.end())
        for (const auto &owed : s->second.owed)
            shapes << ShapeText(owed.first);
    return shapes.join(QStringLiteral(", "));
}

std::vector<int> OwedReplies::Lengths(int station) const {
    std::vector<int> lengths;
    const auto s = stations_.find(station);
    if (s != stations_.end())
        for (const auto &owed : s->second.owed)
            lengths.push_back(owed.first.length);
    return lengths;
}

int OwedReplies::MayStillCome(int station) const {
    const auto s = stations_.find(station);
    if (s == stations_.end())
        return 0;
    uint64_t first = s->second.sent;
    for (const auto &owed : s->second.owed)
        first = std::min(first, owed.second.first);
    return static_cast<int>(s->second.sent - first + 1);
}

void OwedReplies::Sent(int station, const QByteArray &frame, const ReplyShape &shape) {
    const auto s = stations_.find(station);
    if (s == stations_.end())
        return;
    ++s->second.sent;
    Record(s->second, frame, shape);
}

void OwedReplies::Unanswered(int station, const QByteArray &frame, const ReplyShape &shape) {
    const bool fresh = !Owes(station);
    Station &s = stations_[station];
    if (fresh)
        ++s.sent;
    Record(s, frame, shape);
}

void OwedReplies::Record(Station &station, const QByteArray &frame, const ReplyShape &shape) {
    const auto placed = station.owed.try_emplace(shape, Owed{frame, station.sent, station.sent});
    if (!placed.second) {
        placed.first->second.frame = frame;
        placed.first->second.last = station.sent;
    }
}

void OwedReplies::Heard(int station, const ReplyShape &shape) {
    const auto s = stations_.find(station);
    if (s == stations_.end())
        return;
    const auto owed = s->second.owed.find(shape);
    if (owed != s->second.owed.end())
        SettleThrough(station, owed->second.first);
}

void OwedReplies::HeardException(int station, int function) {
    const auto s = stations_.find(station);
    if (s == stations_.end())
        return;
    bool any = false;
    uint64_t earliest = s->second.sent;
    for (const auto &owed : s->second.owed) {
        if (ExceptionMayAnswer(owed.first, function)) {
            any = true;
            earliest = std::min(earliest, owed.second.first);
        }
    }
    if (any)
        SettleThrough(station, earliest);
}

// The reply answered the request counted `cut` or a later one: everything up
// to `cut` is answered or never will be, and what may still come was sent
// after it.
void OwedReplies::SettleThrough(int station, uint64_t cut) {
    std::map<ReplyShape, Owed> &owed = stations_[station].owed;
    for (auto it = owed.begin(); it != owed.end();) {
        if (it->second.last <= cut) {
            it = owed.erase(it);
            continue;
        }
        it->second.first = std::max(it->second.first, cut + 1);
        ++it;
    }
    if (owed.empty())
        stations_.erase(station);
}

} // namespace vantor::poll
