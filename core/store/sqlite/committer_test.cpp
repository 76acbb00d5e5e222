// The committer: groups, rounds, failures, the units that go together, and
// the single units of other threads that join a group.
#include "core/store/sqlite/committer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/store/sqlite/committer_testing.h"
#include "core/store/sqlite/store_testing.h"
#include "core/store/tables/import.h"
#include "tests/support/wait.h"

namespace strovia::sqlite {
namespace {

using testing::MakeSession;
using testing::QueryInt;

// A unit that writes session `id`, and sees from another connection
// whether the unit before it was committed before it wrote.
class SessionUnit : public Unit {
 public:
  SessionUnit(std::string id, Store* other = nullptr) : id_(std::move(id)), other_(other) {}
  std::string_view What() const override { return "test"; }
  base::Status Prepare(Reader) override {
    ++prepares;
    if (fail_prepare) return base::Fail(base::NewError("unit " + id_ + " not prepared"));
    return base::Ok();
  }
  base::Result<bool> Holds(Tx&) override {
    if (holds_after > 0) {
      --holds_after;
      return false;
    }
    return true;
  }
  base::Status Write(Tx& tx) override {
    writer = std::this_thread::get_id();
    if (other_ != nullptr) {
      committed_before = QueryInt(*other_, "SELECT COUNT(*) FROM sessions");
    }
    if (fail) return base::Fail(base::NewError("unit " + id_ + " failed"));
    SessionImport in;
    in.Session = MakeSession(id_);
    return ImportSession(tx, in);
  }
  base::Status Finish(Tx&) override {
    ++finishes;
    return base::Ok();
  }
  void Undo() override { ++undos; }
  std::string Key() const override { return key; }
  bool WithPrevious() const override { return with_previous; }
  bool Alone() const override { return alone; }
  int64_t Bytes() const override { return bytes; }

  int prepares = 0, finishes = 0, undos = 0;
  int holds_after = 0;  // Holds says no this many times first
  bool fail = false;
  bool fail_prepare = false;
  int64_t bytes = 0;
  bool with_previous = false;
  bool alone = false;
  std::string key;
  int64_t committed_before = -1;
  std::thread::id writer;

 private:
  std::string id_;
  Store* other_;
};

struct Archive {
  testing::TempDir dir;
  std::unique_ptr<Store> store = testing::OpenOrDie(dir.path() + "/c.db");
  std::unique_ptr<Store> other = testing::OpenOrDie(dir.path() + "/c.db");
};

std::vector<Unit*> Pointers(std::vector<SessionUnit>& units) {
  std::vector<Unit*> out;
  for (SessionUnit& u : units) out.push_back(&u);
  return out;
}

// What each unit saw committed before it wrote: units of one group see
// none of the group's writes; a new group sees the ones before it.
std::vector<int64_t> Seen(const std::vector<SessionUnit>& units) {
  std::vector<int64_t> out;
  for (const SessionUnit& u : units) out.push_back(u.committed_before);
  return out;
}

TEST(CommitterTest, UnitsAreWrittenInGroupsWithinTheirBounds) {
  const struct {
    std::string name;
    CommitLimits limits;
    std::function<void(std::vector<SessionUnit>&)> shape;
    std::vector<int64_t> seen;
  } cases[] = {
      {"one group", {}, {}, {0, 0, 0, 0, 0}},
      {"two units a group", {.GroupUnits = 2}, {}, {0, 0, 2, 2, 4}},
      {"one alone", {}, [](auto& u) { u[2].alone = true; }, {0, 0, 2, 3, 3}},
      {"one key twice", {}, [](auto& u) { u[1].key = u[3].key = "k"; }, {0, 0, 0, 3, 3}},
      {"a unit that goes with the one before it",
       {.GroupUnits = 2},
       [](auto& u) { u[2].with_previous = true; },
       {0, 0, 0, 3, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Archive a;
    std::vector<SessionUnit> units;
    for (int i = 0; i < 5; ++i) units.emplace_back("s" + std::to_string(i), a.other.get());
    if (c.shape) c.shape(units);
    std::vector<std::string> done;
    std::vector<Unit*> ptrs = Pointers(units);
    Commit(
        *a.store, ptrs,
        [&](size_t i, const base::Status& st) {
          done.push_back(std::to_string(i) + (st ? "" : " " + st.error().message()));
        },
        c.limits);
    EXPECT_EQ(done, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
    EXPECT_EQ(Seen(units), c.seen);
    EXPECT_EQ(QueryInt(*a.other, "SELECT COUNT(*) FROM sessions"), 5);
    for (const SessionUnit& u : units) {
      EXPECT_EQ(u.prepares, 1);
      EXPECT_EQ(u.finishes, 1);
    }
  }
}

// A unit whose reads moved is prepared again outside the lock and written
// in a later transaction; the units after it wait for it. One whose reads
// keep moving is given up on, and the others are written.
TEST(CommitterTest, AUnitThatDoesNotHoldIsPreparedAgainOrGivenUpOn) {
  Archive a;
  std::vector<SessionUnit> units;
  for (int i = 0; i < 4; ++i) units.emplace_back("s" + std::to_string(i), a.other.get());
  units[1].holds_after = 2;
  units[2].holds_after = 100;
  std::vector<std::string> done;
  std::vector<Unit*> ptrs = Pointers(units);
  Commit(*a.store, ptrs,
         [&](size_t i, const base::Status& st) {
           done.push_back(std::to_string(i) + (st                               ? ""
                                               : base::Is(st.error(), ErrMoved) ? " moved"
                                                                                : " ?"));
         },
         {.Rounds = 4});
  EXPECT_EQ(done, (std::vector<std::string>{"0", "1", "2 moved", "3"}));
  EXPECT_EQ(units[1].prepares, 3);
  EXPECT_EQ(units[2].prepares, 4);
  EXPECT_EQ(units[0].committed_before, 0);
  EXPECT_EQ(units[1].committed_before, 1) << "written after the first committed";
  EXPECT_EQ(QueryInt(*a.other, "SELECT COUNT(*) FROM sessions"), 3);
}

// A failed write rolls its group back, undoing what its units did outside
// the archive; the units are then written one at a time and only the bad
// one fails. A call that stops at a failure writes nothing of the group.
TEST(CommitterTest, AFailedWriteFailsItsUnitAloneOrTheWholeCall) {
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stop at failure" : "go on");
    Archive a;
    std::vector<SessionUnit> units;
    for (int i = 0; i < 4; ++i) units.emplace_back("s" + std::to_string(i));
    units[2].fail = true;
    std::vector<std::string> done;
    std::vector<Unit*> ptrs = Pointers(units);
    Commit(*a.store, ptrs,
           [&](size_t i, const base::Status& st) {
             done.push_back(std::to_string(i) + (st ? "" : " " + st.error().message()));
           },
           {.StopAtFailure = stop});
    if (stop) {
      EXPECT_EQ(done, (std::vector<std::string>{"0 unit s2 failed", "1 unit s2 failed",
                                                "2 unit s2 failed", "3 unit s2 failed"}));
      EXPECT_EQ(QueryInt(*a.other, "SELECT COUNT(*) FROM sessions"), 0);
    } else {
      EXPECT_EQ(done, (std::vector<std::string>{"0", "1", "2 unit s2 failed", "3"}));
      EXPECT_EQ(QueryInt(*a.other, "SELECT COUNT(*) FROM sessions"), 3);
    }
    EXPECT_EQ(units[0].undos, 1);
    EXPECT_EQ(units[2].undos, stop ? 1 : 2);
    EXPECT_EQ(units[3].undos, 0) << "never wrote in the failed group";
  }
}

// A single unit of another thread that waits behind a call for its turn
// joins that call's group where one of the call's own units could: the
// call's thread writes it in its transaction. One that would take the group
// past its bytes, or that shares a key with a unit of the group, waits for
// a transaction of its own.
TEST(CommitterTest, ASingleUnitWaitingBehindACallJoinsItsGroupWithinItsBounds) {
  const struct {
    std::string name;
    int64_t bytes;    // of the single unit; the call's two weigh 30 each
    std::string key;  // of the single unit; the call's second has "k"
    bool joins;
  } cases[] = {
      {"within the bounds", 40, "", true},
      {"past the group's bytes", 41, "", false},
      {"a key the group holds", 0, "k", false},
      {"a key of its own", 0, "other", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Archive a;
    std::atomic<bool> entered{false}, release{false};
    class Blocking : public SessionUnit {
     public:
      using SessionUnit::SessionUnit;
      base::Status Write(Tx& tx) override {
        *entered_ = true;
        while (!*release_) std::this_thread::yield();
        return SessionUnit::Write(tx);
      }
      std::atomic<bool>* entered_ = nullptr;
      std::atomic<bool>* release_ = nullptr;
    };
    Blocking blocker("s0");
    blocker.entered_ = &entered;
    blocker.release_ = &release;
    std::thread first([&] { ASSERT_TRUE(Commit(*a.store, blocker)); });
    ASSERT_TRUE(testsupport::WaitUntil([&] { return entered.load(); }, std::chrono::seconds(10)));

    std::vector<SessionUnit> units;
    for (int i = 1; i <= 2; ++i) units.emplace_back("s" + std::to_string(i));
    for (SessionUnit& u : units) u.bytes = 30;
    units[1].key = "k";
    std::vector<Unit*> ptrs = Pointers(units);
    std::thread::id call_thread;
    std::thread call([&] {
      call_thread = std::this_thread::get_id();
      Commit(*a.store, ptrs, [](size_t, const base::Status& st) { ASSERT_TRUE(st); },
             {.GroupBytes = 100});
    });
    ASSERT_TRUE(testsupport::WaitUntil([&] { return testing::QueuedWriters(*a.store) == 2; },
                                       std::chrono::seconds(10)));
    SessionUnit joiner("s9");
    joiner.bytes = c.bytes;
    joiner.key = c.key;
    base::Status joined = base::Ok();
    std::thread::id single_thread;
    std::thread single([&] {
      single_thread = std::this_thread::get_id();
      joined = Commit(*a.store, joiner);
    });
    ASSERT_TRUE(testsupport::WaitUntil([&] { return testing::QueuedWriters(*a.store) == 3; },
                                       std::chrono::seconds(10)));
    release = true;
    first.join();
    call.join();
    single.join();
    ASSERT_TRUE(joined) << joined.error().message();
    EXPECT_EQ(joiner.writer, c.joins ? call_thread : single_thread);
    EXPECT_EQ(QueryInt(*a.other, "SELECT COUNT(*) FROM sessions"), 4);
  }
}

// A unit that cannot be prepared fails with the units written with it
// (its chain), and nothing else: the units before it are written, and no
// unit of its chain is written without it.
TEST(CommitterTest, AFailedPreparationFailsItsChainAlone) {
  const struct {
    std::string name;
    std::function<void(std::vector<SessionUnit>&)> shape;
    std::vector<std::string> done;
  } cases[] = {
      {"the middle of a chain after a unit of its own",
       [](auto& u) {
         u[2].with_previous = u[3].with_previous = true;
         u[2].fail_prepare = true;
       },
       {"0", "1 unit s2 not prepared", "2 unit s2 not prepared", "3 unit s2 not prepared", "4"}},
      {"the head of a chain",
       [](auto& u) {
         u[2].with_previous = true;
         u[1].fail_prepare = true;
       },
       {"0", "1 unit s1 not prepared", "2 unit s1 not prepared", "3", "4"}},
      {"the head of the call's first chain",
       [](auto& u) {
         u[1].with_previous = true;
         u[0].fail_prepare = true;
       },
       {"0 unit s0 not prepared", "1 unit s0 not prepared", "2", "3", "4"}},
      {"a unit of its own",
       [](auto& u) { u[3].fail_prepare = true; },
       {"0", "1", "2", "3 unit s3 not prepared", "4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Archive a;
    std::vector<SessionUnit> units;
    for (int i = 0; i < 5; ++i) units.emplace_back("s" + std::to_string(i));
    c.shape(units);
    std::vector<std::string> done;
    std::vector<Unit*> ptrs = Pointers(units);
    Commit(*a.store, ptrs, [&](size_t i, const base::Status& st) {
      done.push_back(std::to_string(i) + (st ? "" : " " + st.error().message()));
    });
    EXPECT_EQ(done, c.done);
    int64_t ok = 0;
    for (size_t i = 0; i < units.size(); ++i) {
      const bool wrote = done[i] == std::to_string(i);
      ok += wrote;
      EXPECT_EQ(units[i].finishes, wrote ? 1 : 0) << i;
      EXPECT_LE(units[i].prepares, 1) << "a failed preparation is not tried again";
    }
    EXPECT_EQ(QueryInt(*a.other, "SELECT COUNT(*) FROM sessions"), ok);
  }
}

// A chain is checked against the group's bytes whole: a group that holds
// units already ends before a chain that would take it past them, and only
// a chain that leads its group may weigh more.
TEST(CommitterTest, AChainThatWouldPassTheGroupsBytesStartsAGroupOfItsOwn) {
  Archive a;
  std::vector<SessionUnit> units;
  for (int i = 0; i < 4; ++i) units.emplace_back("s" + std::to_string(i), a.other.get());
  units[0].bytes = 40;
  units[1].bytes = 40;
  units[2].with_previous = true;
  units[2].bytes = 40;  // s1 and s2 weigh 80: with s0, 120
  units[3].bytes = 10;
  std::vector<Unit*> ptrs = Pointers(units);
  Commit(*a.store, ptrs, [](size_t, const base::Status& st) { ASSERT_TRUE(st); },
         {.GroupBytes = 100});
  EXPECT_EQ(Seen(units), (std::vector<int64_t>{0, 1, 1, 1}));
}

// Every unit is prepared with no write transaction open on its thread,
// and the probe hears of each preparation.
TEST(CommitterTest, EveryPreparationIsAnnouncedAndHeldNoLock) {
  Archive a;
  std::vector<std::string> heard;
  testing::SetPrepareProbe([&](std::string_view what) {
    // Another connection could take the lock: no one holds it.
    EXPECT_TRUE(a.other->CountRows("sessions"));
    heard.emplace_back(what);
  });
  std::vector<SessionUnit> units;
  for (int i = 0; i < 3; ++i) units.emplace_back("s" + std::to_string(i));
  units[1].holds_after = 1;
  std::vector<Unit*> ptrs = Pointers(units);
  Commit(*a.store, ptrs, [](size_t, const base::Status&) {});
  testing::SetPrepareProbe(nullptr);
  EXPECT_EQ(heard, (std::vector<std::string>{"test", "test", "test", "test"}));
}

// A write asked for from within a unit's write would wait for itself: it
// fails at once.
TEST(CommitterTest, ACommitFromWithinAWriteFailsAtOnce) {
  Archive a;
  base::Status nested = base::Ok();
  base::Status outer = CommitWrite(*a.store, "outer", [&](Tx&) {
    nested = CommitWrite(*a.store, "inner", [](Tx&) { return base::Ok(); });
    return base::Ok();
  });
  ASSERT_TRUE(outer) << outer.error().message();
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message(),
            "begin inner tx: the calling thread holds a write transaction of the archive already");
}

}  // namespace
}  // namespace strovia::sqlite
