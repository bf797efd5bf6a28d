// What the poll loop does to the request lists while it holds queueLock.
#include "vars/request_lists.h"
#include "vars/plc_var.h"

#include <algorithm>

namespace vantor::vars {

QList<PlcVar> *RequestLists::Locked::Find(Source source) const {
    switch (source) {
    case kSourceCyclic:
        return &lists.cyclicList;
    case kSourceWrites:
        return &lists.writeQueue;
    case kSourceOnce:
        return &lists.onceQueue;
    default:
        return nullptr;
    }
}

const QList<PlcVar> &RequestLists::Locked::List(Source source) const {
    static const QList<PlcVar> none;
    const QList<PlcVar> *list = Find(source);
    return list ? *list : none;
}

const PlcVar *RequestLists::Locked::Head(Source source) const {
    const QList<PlcVar> *list = Find(source);
    return list && !list->isEmpty() ? &list->constFirst() : nullptr;
}

void RequestLists::Locked::SkipHead(Source source) {
    QList<PlcVar> *list = Find(source);
    if (!list || list->isEmpty())
        return;
    if (source == kSourceCyclic)
        list->move(0, list->size() - 1);
    else
        list->removeFirst();
}

void RequestLists::Locked::AdvanceHead(Source source, PlcVar &result) {
    QList<PlcVar> *list = Find(source);
    if (!list || list->isEmpty())
        return;
    CopyWithoutValue(list->constFirst(), result);
    SkipHead(source);
}

// The cyclic list keeps every block.
void RequestLists::Locked::PurgeQueues(const Purge &purge) {
    const auto dropped = [&purge](const PlcVar &var) { return purge.Drops(var); };
    for (QList<PlcVar> *queue : {&lists.onceQueue, &lists.writeQueue})
        queue->erase(std::remove_if(queue->begin(), queue->end(), dropped), queue->end());
}

void RequestLists::Locked::CountCycleReply(ComInfo &info) {
    if (info.cycleFinished == 0 && ++lists.cycleReplyCount > lists.cyclicList.size()) {
        lists.cycleReplyCount = 0;
        info.cycleFinished = 1;
    }
}

void RequestLists::Locked::RestartCycle(ComInfo &info) {
    lists.cycleReplyCount = 0;
    info.cycleFinished = 0;
}

} // namespace vantor::vars
