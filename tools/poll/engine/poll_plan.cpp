#include "engine/poll_plan.h"

#include <algorithm>
#include <tuple>

namespace vantor::poll {

bool BlockKey::operator<(const BlockKey &o) const {
    return std::tie(station, area, address, count) <
           std::tie(o.station, o.area, o.address, o.count);
}

PollPlan::PollPlan(const QList<Variable> &variables, const PlanSettings &settings,
                   Clock::time_point now)
    : vars_(variables), settings_(settings), layout_(variables, settings.maxUnits),
      state_(static_cast<std::size_t>(variables.size())) {
    for (int i = 0; i < vars_.size(); ++i) {
        const Variable &var = vars_[i];
        if (var.writeOnly) {
            state_[i].placement = Placement::WriteOnly;
            Station &station = stations_[var.station];
            station.hasSetup = true;
            station.nextSetup = now;
            continue;
        }
        AreaIndex &area = index_[GroupKey(var.station, var.area)];
        area.vars.push_back(i);
        area.longest = std::max(area.longest, var.Units());
        Station &station = stations_[var.station];
        if (station.probeVar < 0)
            station.probeVar = i;
        if (var.periodMs > 0) {
            state_[i].placement = Placement::Periodic;
            Schedule(now, {i, ReadPurpose::Period});
        }
    }
    for (auto &entry : index_)
        std::stable_sort(entry.second.vars.begin(), entry.second.vars.end(),
                         [this](int a, int b) { return FirstOf(a) < FirstOf(b); });
    for (const TableBlock &block : layout_.Blocks()) {
        std::vector<int> cyclic;
        for (int var : block.vars)
            if (state_[static_cast<std::size_t>(var)].placement == Placement::Compiled)
                cyclic.push_back(var);
        if (cyclic.empty())
            continue;
        AddGroup(cyclic);
        tableGroups_.insert(nextGroup_ - 1);
    }
}

CyclicList PollPlan::TakeCyclic() {
    changed_ = false;
    CyclicList list;
    for (int i = 0; i < vars_.size(); ++i)
        if (state_[i].placement == Placement::Compiled && Polled(StationOf(i)))
            list.compiled << i;
    for (const auto &group : groups_)
        if (Polled(StationOf(group.second.front())))
            list.ready << BlocksOf(group.second);
    return list;
}

QList<PlannedRead> PollPlan::TakeDueReads(Clock::time_point now) {
    QList<PlannedRead> due;
    std::vector<std::pair<Clock::time_point, PlannedRead>> waiting;
    while (!schedule_.empty() && schedule_.begin()->first <= now) {
        const Clock::time_point at = schedule_.begin()->first;
        PlannedRead read = schedule_.begin()->second;
        read.dueAt = at;
        schedule_.erase(schedule_.begin());
        Station &station = stations_[StationOf(read.var)];
        const Placement placement = state_[read.var].placement;
        switch (read.purpose) {
        case ReadPurpose::StationProbe:
            // A probe of an earlier demotion, or of one that ended, is stale.
            if (station.demoted && at == station.nextProbe)
                due << read;
            break;
        case ReadPurpose::Period:
        case ReadPurpose::BadAddressProbe:
            if (placement !=
                (read.purpose == ReadPurpose::Period ? Placement::Periodic : Placement::BadAddress))
                break;
            // A demoted station is asked nothing but its probe; the read
            // waits until the station can answer again.
            if (station.demoted)
                waiting.emplace_back(station.nextProbe, read);
            else if (!Polled(StationOf(read.var)))
                station.held.push_back(read); // until its set-up went through
            else
                due << read;
            break;
        }
    }
    for (const auto &entry : waiting)
        Schedule(entry.first, entry.second);
    return due;
}

void PollPlan::ReadEnded(const BlockKey &key, bool cyclic, const RequestEnd &end,
                         Clock::time_point now) {
    const int id = BlockFor(key);
    if (end.kind == EndKind::Good) {
        blocks_[id].lastGood = now;
        blocks_[id].exceptionStreak = 0;
        return;
    }
    const bool hole =
        end.kind == EndKind::Exception && (end.exceptionCode == 2 || end.exceptionCode == 3);
    if (!hole) {
        blocks_[id].exceptionStreak = 0;
        return;
    }
    ++blocks_[id].exceptionStreak;
    if (!cyclic || !settings_.split)
        return;
    const auto group = groupOfReadyBlock_.find(key);
    if (group != groupOfReadyBlock_.end()) {
        // A split-out block already failed as part of a bigger one: split on.
        // A table block as the layout made it is as unproven as a compiled
        // one, and waits for a second cycle too.
        if (!tableGroups_.count(group->second) || blocks_[id].exceptionStreak >= 2)
            SplitGroup(group->second, end.exceptionCode, now);
    } else if (blocks_[id].exceptionStreak >= 2) {
        // Two cycles in a row, so not a passing fault of the device.
        SplitCompiled(blocks_[id], end.exceptionCode, now);
    }
}

void PollPlan::StationRequestEnded(int stationNumber, const RequestEnd &end,
                                   Clock::time_point now) {
    Station &station = stations_[stationNumber];
    switch (end.kind) {
    case EndKind::Good:
    case EndKind::Exception: // an exception is an answer: the station is alive
        station.streak = 0;
        station.skipsCycle = false;
        if (station.demoted) {
            station.demoted = false;
            changed_ = true;
        }
        break;
    case EndKind::NoAnswer:
        station.skipsCycle = true;
        if (!station.demoted && ++station.streak >= settings_.demoteAfter)
            Demote(station, now);
        break;
    case EndKind::Garbled:
    case EndKind::Dropped:
        break;
    }
}

void PollPlan::PlannedReadEnded(const PlannedRead &read, const RequestEnd &end,
                                Clock::time_point now) {
    const Variable &var = vars_[read.var];
    if (end.kind == EndKind::Dropped) {
        // It was never asked: ask again at once.
        Station &station = stations_[var.station];
        if (read.purpose == ReadPurpose::StationProbe && station.demoted)
            station.nextProbe = now;
        Schedule(now, read);
        return;
    }
    switch (read.purpose) {
    case ReadPurpose::Period:
        // Counted from when the read was due, so that cycles paced by
        // --interval find it due at their start instead of a few ms short
        // of it (a period equal to the interval would read every other
        // cycle). A read that took longer than its period is due at once,
        // once: the time lost is not made up in a burst.
        Schedule(std::max(read.dueAt + std::chrono::milliseconds(var.periodMs), now), read);
        break;
    case ReadPurpose::BadAddressProbe:
        if (end.kind == EndKind::Good) {
            state_[read.var].exceptionCode = 0;
            AddGroup({read.var});
            changed_ = true;
            break;
        }
        if (end.kind == EndKind::Exception)
            state_[read.var].exceptionCode = end.exceptionCode;
        Schedule(now + settings_.badAddressProbe, read);
        break;
    case ReadPurpose::StationProbe: {
        Station &station = stations_[var.station];
        if (!station.demoted)
            break; // it answered
        station.interval = std::min(station.interval * 2, settings_.probeMax);
        station.nextProbe = now + station.interval;
        Schedule(station.nextProbe, read);
        break;
    }
    }
}

std::vector<int> PollPlan::TakeDueSetups(Clock::time_point now) {
    std::vector<int> due;
    for (auto &entry : stations_) {
        Station &station = entry.second;
        if (!station.hasSetup || station.setupDone || station.setupRunning ||
            (station.demoted ? station.nextProbe : station.nextSetup) > now)
            continue;
        station.setupRunning = true;
        station.setupAsProbe = station.demoted;
        due.push_back(entry.first);
    }
    return due;
}

void PollPlan::SetupEnded(int stationNumber, bool ok, Clock::time_point now) {
    Station &station = stations_[stationNumber];
    station.setupRunning = false;
    station.setupFailed = !ok;
    if (ok) {
        station.setupDone = true;
        station.interval = {};
        changed_ = true;
        for (const PlannedRead &read : station.held)
            Schedule(now, read);
        station.held.clear();
        return;
    }
    // A set-up that demoted its station keeps the first probe Demote gave it.
    if (station.demoted && !station.setupAsProbe)
        return;
    station.interval = station.interval.count() == 0
                           ? settings_.probeFirst
                           : std::min(station.interval * 2, settings_.probeMax);
    (station.demoted ? station.nextProbe : station.nextSetup) = now + station.interval;
}

VariableStatus PollPlan::StatusOf(int varIndex, Clock::time_point now) const {
    const Variable &var = vars_[varIndex];
    const VarState &state = state_[varIndex];
    const long long first = FirstOf(varIndex);
    const long long end = first + var.Units();
    // Each unit is as fresh as the newest block that read it; the value is
    // as old as its stalest unit.
    std::vector<std::optional<Clock::time_point>> unitRead(static_cast<std::size_t>(var.Units()));
    for (int id : state.blocks) {
        const Block &block = blocks_[static_cast<std::size_t>(id)];
        if (!block.lastGood)
            continue;
        const auto units = UnitsOf(block.key);
        for (long long u = std::max(first, units.first); u < std::min(end, units.second); ++u) {
            auto &read = unitRead[static_cast<std::size_t>(u - first)];
            if (!read || *read < *block.lastGood)
                read = block.lastGood;
        }
    }
    VariableStatus status;
    if (std::all_of(unitRead.begin(), unitRead.end(), [](const auto &t) { return t.has_value(); }))
        status.age = now - **std::min_element(unitRead.begin(), unitRead.end());
    if (IsDemoted(var.station)) {
        status.status = ValueStatus::Offline;
    } else if (state.placement == Placement::BadAddress) {
        status.status = ValueStatus::BadAddress;
        status.exceptionCode = state.exceptionCode;
    } else {
        status.status = status.age ? ValueStatus::Good : ValueStatus::None;
    }
    return status;
}

bool PollPlan::SkipsRestOfCycle(int stationNumber) const {
    const auto it = stations_.find(stationNumber);
    return it != stations_.end() && it->second.skipsCycle;
}

void PollPlan::CycleEnded() {
    for (auto &station : stations_)
        station.second.skipsCycle = false;
}

void PollPlan::ProbeNow(Clock::time_point now) {
    for (auto &entry : stations_) {
        Station &station = entry.second;
        station.skipsCycle = false;
        if (station.setupRunning)
            continue;
        if (station.demoted && station.nextProbe > now) {
            // The probe scheduled for later turns stale (TakeDueReads).
            station.nextProbe = now;
            if (!station.hasSetup && station.probeVar >= 0)
                Schedule(now, {station.probeVar, ReadPurpose::StationProbe});
        } else if (!station.demoted && station.hasSetup) {
            // The device behind a link that came back may have been
            // power-cycled with it: its set-up goes again before it is read.
            if (station.setupDone)
                changed_ = true;
            station.setupDone = false;
            station.nextSetup = now;
        }
    }
}

StationPlanState PollPlan::StationState(int stationNumber) const {
    const auto it = stations_.find(stationNumber);
    if (it == stations_.end())
        return {};
    const Station &s = it->second;
    return {s.demoted,     s.since,    s.nextProbe, s.hasSetup && !s.setupDone,
            s.setupFailed, s.nextSetup};
}

std::pair<long long, long long> PollPlan::UnitsOf(const BlockKey &key) {
    const long long units = key.area == 3 ? key.count : 8LL * key.count;
    return {key.address, key.address + units};
}

int PollPlan::StationOf(int var) const { return vars_[var].station; }

bool PollPlan::Polled(int stationNumber) const {
    const StationPlanState state = StationState(stationNumber);
    return !state.demoted && !state.setupPending;
}

std::vector<int> PollPlan::VarsCovering(const BlockKey &key) const {
    std::vector<int> covered;
    const auto area = index_.find(GroupKey(key.station, key.area));
    if (area == index_.end())
        return covered;
    const auto units = UnitsOf(key);
    const std::vector<int> &vars = area->second.vars;
    // No variable that starts before this can reach into the block.
    const long long from = units.first - area->second.longest;
    auto it = std::lower_bound(vars.begin(), vars.end(), from,
                               [this](int var, long long unit) { return FirstOf(var) < unit; });
    for (; it != vars.end() && FirstOf(*it) < units.second; ++it)
        if (FirstOf(*it) + vars_[*it].Units() > units.first)
            covered.push_back(*it);
    return covered;
}

int PollPlan::BlockFor(const BlockKey &key) {
    const auto found = blockIds_.find(key);
    if (found != blockIds_.end())
        return found->second;
    const int id = static_cast<int>(blocks_.size());
    blocks_.push_back({key, std::nullopt, 0});
    blockIds_[key] = id;
    for (int var : VarsCovering(key))
        state_[static_cast<std::size_t>(var)].blocks.push_back(id);
    return id;
}

QList<BlockKey> PollPlan::BlocksOf(const std::vector<int> &group) const {
    const Variable &head = vars_[group.front()];
    long long first = FirstOf(group.front());
    long long end = first;
    for (int var : group) {
        first = std::min<long long>(first, FirstOf(var));
        end = std::max<long long>(end, FirstOf(var) + vars_[var].Units());
    }
    const int station = head.station;
    QList<BlockKey> blocks;
    const int limit = settings_.maxUnits;
    if (head.IsBitArea()) {
        // Bit requests start on a byte and count bytes.
        const long long start = first / 8 * 8;
        const long long bytes = (end - start + 7) / 8;
        for (long long at = 0; at < bytes; at += limit)
            blocks << BlockKey{station, head.area, static_cast<int>(start + 8 * at),
                               static_cast<int>(std::min<long long>(limit, bytes - at))};
    } else {
        for (long long at = first; at < end; at += limit)
            blocks << BlockKey{station, head.area, static_cast<int>(at),
                               static_cast<int>(std::min<long long>(limit, end - at))};
    }
    return blocks;
}

void PollPlan::SplitCompiled(const Block &block, int exceptionCode, Clock::time_point now) {
    std::vector<int> vars;
    for (int var : VarsCovering(block.key))
        if (state_[static_cast<std::size_t>(var)].placement == Placement::Compiled)
            vars.push_back(var);
    if (vars.empty())
        return; // already split; the driver had not been told yet
    AddGroup(vars);
    SplitGroup(nextGroup_ - 1, exceptionCode, now);
}

void PollPlan::SplitGroup(int group, int exceptionCode, Clock::time_point now) {
    const std::vector<int> vars = groups_[group];
    groups_.erase(group);
    tableGroups_.erase(group);
    for (auto it = groupOfReadyBlock_.begin(); it != groupOfReadyBlock_.end();)
        it = it->second == group ? groupOfReadyBlock_.erase(it) : std::next(it);
    changed_ = true;
    if (vars.size() == 1) {
        MarkBadAddress(vars.front(), exceptionCode, now);
        return;
    }
    const auto middle = vars.begin() + static_cast<long>(vars.size() / 2);
    AddGroup(std::vector<int>(vars.begin(), middle));
    AddGroup(std::vector<int>(middle, vars.end()));
}

void PollPlan::MarkBadAddress(int var, int exceptionCode, Clock::time_point now) {
    state_[static_cast<std::size_t>(var)].placement = Placement::BadAddress;
    state_[static_cast<std::size_t>(var)].exceptionCode = exceptionCode;
    Schedule(now + settings_.badAddressProbe, {var, ReadPurpose::BadAddressProbe});
}

void PollPlan::AddGroup(std::vector<int> vars) {
    for (int var : vars)
        state_[static_cast<std::size_t>(var)].placement = Placement::Grouped;
    const int group = nextGroup_++;
    for (const BlockKey &key : BlocksOf(vars))
        groupOfReadyBlock_[key] = group;
    groups_[group] = std::move(vars);
}

void PollPlan::Demote(Station &station, Clock::time_point now) {
    station.demoted = true;
    station.streak = 0;
    station.since = now;
    station.interval = settings_.probeFirst;
    station.nextProbe = now + station.interval;
    changed_ = true;
    // It may come back power-cycled: its set-up is its probe, and nothing of
    // it is read before that went through.
    if (station.hasSetup)
        station.setupDone = false;
    else if (station.probeVar >= 0)
        Schedule(station.nextProbe, {station.probeVar, ReadPurpose::StationProbe});
}

void PollPlan::Schedule(Clock::time_point at, const PlannedRead &read) {
    schedule_.emplace(at, read);
}

} // namespace vantor::poll
