// The committer: units prepared outside the lock, grouped, checked and
// written in the transactions of one queue per store.
#include "core/store/sqlite/committer.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/store/sqlite/committer_testing.h"
#include "core/store/sqlite/internal.h"
#include "core/store/sqlite/lock_wait.h"
#include "core/store/sqlite/write_queue.h"

namespace strovia::sqlite {

const base::Error ErrMoved =
    base::NewSentinel("what the write was prepared on kept changing before it took the lock");

base::Result<bool> Unit::Holds(Tx&) { return true; }
base::Status Unit::Finish(Tx&) { return base::Ok(); }

CommitLimits& DefaultCommitLimits() {
  static CommitLimits limits;
  return limits;
}

namespace testing {
namespace {
std::mutex probe_mu;
PrepareProbe probe;
}  // namespace

void SetPrepareProbe(PrepareProbe p) {
  std::lock_guard<std::mutex> lock(probe_mu);
  probe = std::move(p);
}
}  // namespace testing

namespace internal {

WriteQueue& QueueOf(Store& store) { return StoreAccess::pool(store).queue(); }

}  // namespace internal

size_t testing::QueuedWriters(Store& store) { return internal::QueueOf(store).Size(); }

namespace {

using SteadyClock = std::chrono::steady_clock;

// Whether the calling thread leads a group: a commit asked for meanwhile
// (a unit's Write that commits) would wait for itself.
thread_local bool tls_leading = false;

base::Status PrepareUnit(Store& store, Unit& unit) {
  {
    std::lock_guard<std::mutex> lock(testing::probe_mu);
    if (testing::probe) testing::probe(unit.What());
  }
  return unit.Prepare(Reader(store));
}

std::optional<std::chrono::milliseconds> ThreadLimit() {
  const LockWaitLimit* limit = LockWaitLimit::Current();
  if (limit == nullptr) return std::nullopt;
  return limit->limit();
}

base::Error Busy(std::string_view what) {
  return base::Errorf("begin {} tx: database is locked", what);
}

base::Error Leading(std::string_view what) {
  return base::Errorf(
      "begin {} tx: the calling thread holds a write transaction of the archive already", what);
}

// One call's units as the committer works through them.
class Call {
 public:
  Call(Store& store, std::span<Unit* const> units, const UnitDone& done, const CommitLimits& limits)
      : store_(store),
        units_(units),
        done_(done),
        limits_(limits),
        prepared_(units.size(), false),
        rounds_(units.size(), 0),
        alone_(units.size(), false) {}

  void Run() {
    if (tls_leading) {
      for (size_t i = 0; i < units_.size(); ++i) done_(i, base::Fail(Leading(units_[i]->What())));
      return;
    }
    while (next_ < units_.size()) {
      const size_t end = PrepareGroup();
      if (end == next_) continue;  // the unit at next_ failed to prepare
      if (held_long_) std::this_thread::sleep_for(limits_.Pause);
      held_long_ = false;
      WriteGroup(end);
      if (stopped_) return;
    }
  }

 private:
  // Reports a unit, and with StopAtFailure every unit after it.
  void Report(size_t i, const base::Status& st) {
    done_(i, st);
    if (!st && limits_.StopAtFailure) {
      for (size_t k = i + 1; k < units_.size(); ++k) done_(k, st);
      next_ = units_.size();
      stopped_ = true;
    }
  }

  // Prepares the units of the next group; its end.
  size_t PrepareGroup() {
    size_t end = next_;
    int64_t bytes = 0;
    std::set<std::string> keys;
    while (end < units_.size()) {
      Unit& u = *units_[end];
      if (!prepared_[end]) {
        base::Status st = PrepareUnit(store_, u);
        if (!st) {
          if (end == next_) {
            Report(next_, st);
            if (!stopped_) ++next_;
            return next_;
          }
          break;  // it leads a group of its own, and fails there
        }
        prepared_[end] = true;
      }
      if (end > next_ && !u.WithPrevious()) {
        const Unit& first = *units_[next_];
        const std::string key = u.Key();
        if (alone_[end] || alone_[next_] || u.Alone() || first.Alone() ||
            end - next_ >= limits_.GroupUnits || bytes + u.Bytes() > limits_.GroupBytes ||
            (!key.empty() && keys.contains(key))) {
          break;
        }
      }
      bytes += u.Bytes();
      if (std::string key = u.Key(); !key.empty()) keys.insert(std::move(key));
      ++end;
      // Its record goes with it.
      while (end < units_.size() && units_[end]->WithPrevious()) {
        if (!prepared_[end]) {
          base::Status st = PrepareUnit(store_, *units_[end]);
          if (!st) {
            // The group fails as one: nothing of it is written.
            for (size_t k = next_; k <= end; ++k) Report(k, st);
            next_ = end + 1;
            return next_;
          }
          prepared_[end] = true;
        }
        ++end;
      }
    }
    return end;
  }

  void WriteGroup(size_t end) {
    internal::WriteQueue& queue = internal::QueueOf(store_);
    internal::Waiter me;
    me.limit = ThreadLimit();
    // A single unit may be written by the call ahead of it, in its group.
    if (units_.size() == 1 && !units_[0]->Alone() && !alone_[0]) me.joinable = units_[0];
    std::optional<SteadyClock::time_point> deadline;
    if (me.limit) deadline = SteadyClock::now() + *me.limit;
    const std::string_view what = units_[next_]->What();
    if (!queue.Enter(me, deadline)) {
      for (size_t k = next_; k < end && !stopped_; ++k) Report(k, base::Fail(Busy(what)));
      if (!stopped_) next_ = end;
      return;
    }
    if (me.done) {
      if (me.group_failed) {
        alone_[next_] = true;
      } else if (me.moved) {
        Again(next_, next_);
      } else {
        Report(next_, me.result);
        if (!stopped_) ++next_;
      }
      return;
    }
    struct LeaveQueue {
      internal::WriteQueue& q;
      internal::Waiter& w;
      ~LeaveQueue() { q.Leave(w); }
    } leave{queue, me};
    std::vector<internal::Waiter*> joined;
    bool any_alone = false;
    for (size_t k = next_; k < end; ++k) any_alone = any_alone || units_[k]->Alone() || alone_[k];
    if (!any_alone && end - next_ < limits_.GroupUnits) {
      joined = queue.TakeJoinable(me, limits_.GroupUnits - (end - next_));
    }
    tls_leading = true;
    struct Unlead {
      ~Unlead() { tls_leading = false; }
    } unlead;

    const auto begun_at = SteadyClock::now();
    auto tx = internal::StoreAccess::Begin(store_, what);
    if (!tx) {
      for (internal::Waiter* w : joined) {
        w->moved = false;
        w->result = base::Fail(tx.error());
      }
      queue.Finish(joined);
      for (size_t k = next_; k < end && !stopped_; ++k) Report(k, base::Fail(tx.error()));
      if (!stopped_) next_ = end;
      return;
    }
    Group g = WriteInto(*tx, end, joined, begun_at);
    std::optional<base::Status>& failed = g.failed;
    if (!failed) {
      if (base::Status st = tx->Commit(); !st) failed = st;
    }
    if (failed) {
      tx = base::Fail(base::NewError("rolled back"));  // ends the transaction
      for (Unit* u : g.wrote) u->Undo();
      for (internal::Waiter* w : g.joined_wrote) w->joinable->Undo();
      // The joined units go back to their callers, who write them alone.
      for (internal::Waiter* w : joined) w->group_failed = true;
      queue.Finish(joined);
      const bool one = alone_[next_] || (end - next_ == 1 && joined.empty());
      if (limits_.StopAtFailure || one) {
        // A unit alone fails alone; a group of a call that stops fails whole.
        for (size_t k = next_; k < end && !stopped_; ++k) Report(k, *failed);
        if (!stopped_) next_ = end;
        return;
      }
      // Written again one at a time: the one that fails, fails alone.
      for (size_t k = next_; k < end; ++k) alone_[k] = !units_[k]->WithPrevious() || alone_[k];
      MarkAloneChains(end);
      return;
    }
    for (internal::Waiter* w : joined) {
      if (!w->moved) w->result = base::Ok();
    }
    queue.Finish(joined);
    for (size_t k = next_; k < g.cut; ++k) done_(k, base::Ok());
    next_ = g.cut;
    if (g.moved < end) Again(g.cut, g.moved);
  }

  // What a group's transaction wrote.
  struct Group {
    std::vector<Unit*> wrote;
    std::vector<internal::Waiter*> joined_wrote;
    std::optional<base::Status> failed;
    size_t cut = 0;    // the first unit of the call not written
    size_t moved = 0;  // the unit that did not hold (or the group's end)
  };

  // Checks and writes, in `tx`, the call's units from next_ up to `end`
  // (each with the ones that go with it), then the units of other calls
  // that joined, then each written unit's Finish. Stops at a unit that does
  // not hold, at a failure, and where the group has held the lock long
  // enough.
  Group WriteInto(Tx& tx, size_t end, const std::vector<internal::Waiter*>& joined,
                  SteadyClock::time_point begun_at) {
    Group g;
    g.cut = end;
    g.moved = end;
    for (size_t k = next_; k < end && g.cut == end;) {
      // A unit and the ones that go with it are checked before any of
      // them writes, and written together.
      size_t chain = k + 1;
      while (chain < end && units_[chain]->WithPrevious()) ++chain;
      for (size_t j = k; j < chain; ++j) {
        auto holds = units_[j]->Holds(tx);
        if (!holds) {
          g.failed = base::Status(base::Fail(holds.error()));
          g.cut = k;
          break;
        }
        if (!*holds) {
          g.moved = j;
          g.cut = k;
          break;
        }
      }
      if (g.cut != end) break;
      for (size_t j = k; j < chain; ++j) {
        g.wrote.push_back(units_[j]);
        if (base::Status st = units_[j]->Write(tx); !st) {
          g.failed = st;
          g.cut = k;
          break;
        }
      }
      if (g.cut != end) break;
      k = chain;
      // Long work gives the lock up between two units.
      if (SteadyClock::now() - begun_at >= limits_.Hold && k < end) {
        g.cut = k;
        held_long_ = true;
      }
    }
    if (g.failed) return g;
    for (internal::Waiter* w : joined) {
      auto holds = w->joinable->Holds(tx);
      if (!holds) {
        g.failed = base::Status(base::Fail(holds.error()));
        return g;
      }
      if (!*holds) {
        w->moved = true;
        continue;
      }
      g.joined_wrote.push_back(w);
      if (base::Status st = w->joinable->Write(tx); !st) {
        g.failed = st;
        return g;
      }
    }
    for (Unit* u : g.wrote) {
      if (base::Status st = u->Finish(tx); !st) {
        g.failed = st;
        return g;
      }
    }
    for (internal::Waiter* w : g.joined_wrote) {
      if (base::Status st = w->joinable->Finish(tx); !st) {
        g.failed = st;
        return g;
      }
    }
    return g;
  }

  // The unit at `i`, of the chain that starts at `head`, did not hold:
  // prepared again, a round more, or the chain given up on.
  void Again(size_t head, size_t i) {
    if (++rounds_[i] >= limits_.Rounds) {
      size_t chain = head + 1;
      while (chain < units_.size() && units_[chain]->WithPrevious()) ++chain;
      for (size_t k = head; k < chain && !stopped_; ++k) Report(k, base::Fail(ErrMoved));
      if (!stopped_) next_ = chain;
      return;
    }
    prepared_[i] = false;
  }

  // A unit written alone takes the units that go with it.
  void MarkAloneChains(size_t end) {
    for (size_t k = next_; k < end; ++k) {
      if (units_[k]->WithPrevious() && k > 0) alone_[k] = alone_[k - 1];
    }
  }

  Store& store_;
  std::span<Unit* const> units_;
  const UnitDone& done_;
  const CommitLimits& limits_;
  std::vector<bool> prepared_;
  std::vector<int> rounds_;
  std::vector<bool> alone_;  // written in a group of its own
  size_t next_ = 0;
  bool held_long_ = false;
  bool stopped_ = false;
};

}  // namespace

void Commit(Store& store, std::span<Unit* const> units, const UnitDone& done,
            const CommitLimits& limits) {
  Call(store, units, done, limits).Run();
}

base::Status Commit(Store& store, Unit& unit, const CommitLimits& limits) {
  base::Status out = base::Ok();
  Unit* one[] = {&unit};
  Commit(
      store, one, [&](size_t, const base::Status& st) { out = st; }, limits);
  return out;
}

base::Status CommitWrite(Store& store, std::string_view what,
                         const std::function<base::Status(Tx&)>& write) {
  class One final : public Unit {
   public:
    One(std::string_view what, const std::function<base::Status(Tx&)>& write)
        : what_(what), write_(write) {}
    std::string_view What() const override { return what_; }
    base::Status Prepare(Reader) override { return base::Ok(); }
    base::Status Write(Tx& tx) override { return write_(tx); }

   private:
    std::string_view what_;
    const std::function<base::Status(Tx&)>& write_;
  };
  One one(what, write);
  return Commit(store, one);
}

}  // namespace strovia::sqlite
