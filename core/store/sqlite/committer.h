// The one committer of every writer of the archive, in the shape of a write
// queue: a writer hands in units of work; the committer prepares them
// outside the write lock, groups them, takes the lock, checks that what
// each was prepared on still holds, writes, commits, paces and gives up.
// No writer begins a transaction of its own.
//
//   class NoteUnit : public sqlite::Unit {
//     std::string_view What() const override { return "note"; }
//     base::Status Prepare(sqlite::Reader) override { chunks_ = Cut(note_); return base::Ok(); }
//     base::Status Write(sqlite::Tx& tx) override {
//       TRY(sqlite::ImportSession(tx, import_));
//       return sqlite::UpsertChunks(tx, chunks_);
//     }
//   };
//   NoteUnit note(...);
//   TRY(sqlite::Commit(store, note));
//
// A unit's life: Prepare (no transaction open on the calling thread: read
// files, parse, unite copies, cut, scan, embed; reads of the archive go
// through the store's reader), then, inside a write transaction, Holds (is
// what Prepare read still so?) and Write. When Holds says no, the unit is
// prepared again outside the lock and tried in a later transaction; after
// CommitLimits::Rounds such rounds the committer gives up on it (ErrMoved).
//
// Groups: consecutive units of one call are written in one transaction, up
// to the limits (units, bytes), each checked just before its writes; a
// unit that does not hold ends its writer's part of the group (the units
// after it wait for it). A unit's write that fails rolls the whole group
// back; the group's units are then written one at a time, each in a
// transaction of its own, so that one bad unit takes no other with it
// (StopAtFailure: the call ends instead, nothing of the group written). A
// single unit of another thread that waits behind the group may join it
// (the leader writes it in the same transaction), as a batch of LevelDB's
// write queue does.
//
// Pacing: a group that holds the lock for CommitLimits::Hold commits, and
// the writer leaves the lock free for CommitLimits::Pause before its next
// group, so that a writer of another process gets its turn within its busy
// timeout. Writers of one process take their turns in the order they came.
//
// Giving up: the lock that cannot be had (the busy handler's wait of
// lock_wait.h over) fails the group's units with "begin <What> tx: %w",
// naming the holder for every writer alike (NameLockHolder).
//
// Thread safety: any thread may commit; units of one call are prepared and
// reported on the calling thread. A unit's Holds and Write may run on the
// thread of another call that leads the group it joined.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/store/sqlite/reader.h"
#include "core/store/sqlite/tx.h"

namespace strovia::sqlite {

class Store;

// One piece of a writer's work.
class Unit {
 public:
  virtual ~Unit() = default;
  // Names the unit's transaction in errors; a constant.
  virtual std::string_view What() const = 0;
  // What the write needs that takes no lock. Called with no transaction
  // open on the thread; `read` reads the archive as it is now. Called again
  // when Holds says what it read moved. Its error fails the unit.
  virtual base::Status Prepare(Reader read) = 0;
  // Whether what Prepare read still holds, read in the transaction before
  // the unit writes anything. Default: nothing to check.
  virtual base::Result<bool> Holds(Tx& tx);
  virtual base::Status Write(Tx& tx) = 0;
  // Called once every unit of the group has written, in the group's order:
  // what a unit writes after the others' rows (writes that are cheaper
  // together, then its record). Default: nothing.
  virtual base::Status Finish(Tx& tx);
  // The transaction the unit wrote in ended without a commit: undo what
  // Write did outside the archive (a file moved into place). The unit may
  // then be checked and written again on the same preparation (its group
  // failed, and it is written alone): Write leaves what Prepare made as it
  // found it.
  virtual void Undo() {}

  // ---- grouping ----
  // What the unit's write weighs, for the group's bound.
  virtual int64_t Bytes() const { return 0; }
  // Written in a transaction of its own (it holds the lock long).
  virtual bool Alone() const { return false; }
  // Units with the same non-empty key never share a group: the second is
  // prepared on what the first writes.
  virtual std::string Key() const { return {}; }
  // Committed in the same transaction as the unit before it, whatever the
  // group's bounds (a file's record after its last rows); the unit and the
  // ones that go with it are all checked (Holds) before any of them writes.
  virtual bool WithPrevious() const { return false; }
};

struct CommitLimits {
  size_t GroupUnits = 32;
  int64_t GroupBytes = 8 << 20;
  // A group that has held the lock this long commits before its next unit,
  // and its writer leaves the lock free for Pause (longer than a waiting
  // writer's longest sleep between tries) before it takes it again.
  std::chrono::nanoseconds Hold = std::chrono::seconds(1);
  std::chrono::nanoseconds Pause = std::chrono::milliseconds(120);
  // Preparations of a unit whose reads moved before the committer gives up.
  int Rounds = 8;
  // A failed unit ends the call: the units after it are not written and
  // report the failure too.
  bool StopAtFailure = false;
};

// What the committer gives when a unit's reads kept moving for all its
// rounds. Nothing of the unit was written.
extern const base::Error ErrMoved;

using UnitDone = std::function<void(size_t index, const base::Status& status)>;

// Commits `units` in their order, each whole, and calls `done(i, status)`
// for each in that order, on the calling thread, once the transaction that
// holds it committed (or it failed). Callers: every writer.
void Commit(Store& store, std::span<Unit* const> units, const UnitDone& done,
            const CommitLimits& limits = {});
// One unit. Its error, or Ok once committed.
base::Status Commit(Store& store, Unit& unit, const CommitLimits& limits = {});
// A write of one unit that needs no preparing: `write` in a transaction of
// the committer's, named `what`.
base::Status CommitWrite(Store& store, std::string_view what,
                         const std::function<base::Status(Tx&)>& write);

// The committer's pacing of this process (tests shorten it).
CommitLimits& DefaultCommitLimits();

}  // namespace strovia::sqlite
