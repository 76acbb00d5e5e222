// The committer: units prepared outside the lock, grouped, checked and
// written in the transactions of one queue per store.
#include "core/store/sqlite/committer.h"

#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/base/sql/sql.h"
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

// The turn in this process's queue that did not come in time: busy as the
// lock itself would be, and told so the same way.
base::Error Busy(std::string_view what) {
  return base::WithPayload(fmt::format("begin {} tx: database is locked", what),
                           sql::SqliteError{SQLITE_BUSY, SQLITE_BUSY});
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
        alone_(units.size(), false),
        failed_(units.size()) {}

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

  // The end of the chain that `head` begins: it and the units that go
  // with it.
  size_t ChainEnd(size_t head) const {
    size_t end = head + 1;
    while (end < units_.size() && units_[end]->WithPrevious()) ++end;
    return end;
  }

  // Prepares the chain [head, end); the failure of one of its units. A
  // failure is kept: the unit is not prepared again to fail where its chain
  // leads a group.
  std::optional<base::Error> PrepareChain(size_t head, size_t end) {
    for (size_t k = head; k < end; ++k) {
      if (failed_[k]) return failed_[k];
      if (prepared_[k]) continue;
      if (base::Status st = PrepareUnit(store_, *units_[k]); !st) {
        failed_[k] = st.error();
        return failed_[k];
      }
      prepared_[k] = true;
    }
    return std::nullopt;
  }

  // Prepares the units of the next group, a chain at a time; its end. The
  // bounds hold for a chain whole: only a chain that leads its group may
  // pass them.
  size_t PrepareGroup() {
    size_t end = next_;
    int64_t bytes = 0;
    std::set<std::string> keys;
    while (end < units_.size()) {
      const size_t chain = ChainEnd(end);
      if (std::optional<base::Error> failed = PrepareChain(end, chain)) {
        if (end > next_) break;  // the group ends before it; it fails where it leads
        // The units written with the one that failed fail with it, and
        // only they: none of the chain is written without it.
        for (size_t k = end; k < chain && !stopped_; ++k) Report(k, base::Fail(*failed));
        if (!stopped_) next_ = chain;
        return next_;
      }
      int64_t chain_bytes = 0;
      std::vector<std::string> chain_keys;
      for (size_t k = end; k < chain; ++k) {
        chain_bytes += units_[k]->Bytes();
        if (std::string key = units_[k]->Key(); !key.empty()) chain_keys.push_back(std::move(key));
      }
      if (end > next_) {
        const Unit& first = *units_[next_];
        const bool clash = std::any_of(chain_keys.begin(), chain_keys.end(),
                                       [&](const std::string& k) { return keys.contains(k); });
        if (alone_[end] || alone_[next_] || units_[end]->Alone() || first.Alone() ||
            end - next_ >= limits_.GroupUnits || bytes + chain_bytes > limits_.GroupBytes ||
            clash) {
          break;
        }
      }
      bytes += chain_bytes;
      keys.insert(chain_keys.begin(), chain_keys.end());
      end = chain;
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
      // A unit of another call joins only where one of this call's would:
      // within the group's bytes, and with no key the group holds.
      int64_t bytes = 0;
      std::set<std::string> keys;
      for (size_t k = next_; k < end; ++k) {
        bytes += units_[k]->Bytes();
        if (std::string key = units_[k]->Key(); !key.empty()) keys.insert(std::move(key));
      }
      joined = queue.TakeJoinable(me, limits_.GroupUnits - (end - next_), [&](const Unit& u) {
        if (bytes + u.Bytes() > limits_.GroupBytes) return false;
        std::string key = u.Key();
        if (!key.empty() && !keys.insert(std::move(key)).second) return false;
        bytes += u.Bytes();
        return true;
      });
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
      const size_t chain = ChainEnd(head);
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
  std::vector<bool> alone_;                         // written in a group of its own
  std::vector<std::optional<base::Error>> failed_;  // its preparation's failure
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
