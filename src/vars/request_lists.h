// The variable registration room: the three request lists and the lock that
// guards them. Hosts change the lists through the registration calls, each of
// which holds queueLock for the whole call; the poll loop works on them
// through a Locked hold.
#ifndef VANTOR_VARS_REQUEST_LISTS_H
#define VANTOR_VARS_REQUEST_LISTS_H

#include <vantorcore9/records.h>

#include <QtCore/QList>
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>

#include <cstdint>
#include <functional>

namespace vantor::vars {

// The list a request is taken from: the value of currentSource.
enum Source : int32_t {
    kSourceCyclic = 0,
    kSourceWrites = 1,
    kSourceOnce = 2,
    kSourceNone = 100, // before anything was served
};

// Which queued requests a give-up drops: those of one station, or all of
// them in single-station mode.
struct Purge {
    bool everyStation;
    int32_t station;

    bool Drops(const PlcVar &var) const { return everyStation || var.station == station; }
};

// The PLC writes one SetRegisterData call makes of `count` units from
// `address`: one per bit of areas 1 and 2, runs of words of area 3 of at most
// what one request carries, none for other areas. Each carries its own value
// bytes, 0 where `values` falls short.
class HostWritePlan {
  public:
    using Visit = std::function<void(const PlcVar &)>;

    // `record` carries every field but address, count and value.
    HostWritePlan(const ComInfo &info, const PlcVar &record, int32_t address,
                  const QByteArray &values, int count)
        : info(info), record(record), address(address), values(values), count(count) {}
    // Every request of the plan, in order.
    void ForEach(const Visit &visit) const;

  private:
    void ForEachBit(const Visit &visit) const;
    void ForEachWordRun(const Visit &visit) const;

    // The settings of the call that makes the plan, which outlives it.
    const ComInfo &info;
    PlcVar record;
    int32_t address;
    QByteArray values;
    int count;
};

class RequestLists {
  public:
    // Registration from the host; `info` may be null before SetComInfo.
    int CompileReadList(ComInfo *info, const QList<VarDesc> &vars);
    int AddListReadVar(const PlcVar &block);
    int AddListWriteVar(const PlcVar &var, int force);
    int AddListOnceReadVar(const ComInfo *info, PlcVar &var, int force);
    // Queues every write of `plan` under one hold; the write queue's size
    // after the last, or 0 for an empty plan.
    int QueueHostWrites(const HostWritePlan &plan);

    // The poll loop's hold of queueLock, with what it may do to the lists.
    class Locked {
      public:
        explicit Locked(RequestLists &lists) : lists(lists), lock(&lists.queueLock) {}
        const QList<PlcVar> &List(Source source) const;
        // The head of a list, or null when it is empty or names no list.
        const PlcVar *Head(Source source) const;
        // The head no frame can carry moves out of the way: a queued request
        // is dropped, a cyclic block goes to the end.
        void SkipHead(Source source);
        // A finished or given-up request: its head, copied without value into
        // `result`, leaves its queue or moves to the end of the cyclic list.
        void AdvanceHead(Source source, PlcVar &result);
        void PurgeQueues(const Purge &purge);
        // Counts a successful reply toward the end of a read cycle and sets
        // cycleFinished once more replies came than the cyclic list holds.
        void CountCycleReply(ComInfo &info);
        // A failed reply starts the count of a cycle again.
        void RestartCycle(ComInfo &info);

      private:
        QList<PlcVar> *Find(Source source) const;

        RequestLists &lists;
        QMutexLocker lock;
    };
    Locked Lock() { return Locked(*this); }

  private:
    int AppendWrite(const PlcVar &var, int force);

    QList<PlcVar> cyclicList;
    QList<PlcVar> writeQueue;
    QList<PlcVar> onceQueue;
    // Successful replies counted toward the end of a read cycle; a
    // compilation starts it again.
    int32_t cycleReplyCount = 0;
    QMutex queueLock;
};

} // namespace vantor::vars

#endif
