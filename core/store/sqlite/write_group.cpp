// Many operations of one thread in one write transaction.
#include "core/store/sqlite/internal.h"

namespace strovia::sqlite {

WriteGroup::WriteGroup(internal::Pool* pool, std::unique_ptr<internal::Lease> lease)
    : pool_(pool), lease_(std::move(lease)) {}

WriteGroup::WriteGroup(WriteGroup&& o) noexcept : pool_(o.pool_), lease_(std::move(o.lease_)) {}

WriteGroup::~WriteGroup() { End(); }

void WriteGroup::End() {
  if (lease_ == nullptr) return;
  pool_->Unpin();
  internal::Conn& conn = **lease_;
  conn.set_grouped(false);
  conn.set_unguarded(false);
  // Best effort: a connection given back inside a transaction is rolled
  // back by the pool in any case.
  if (conn.db().InTransaction()) (void)conn.db().Exec("ROLLBACK");
  lease_.reset();
  pool_->groups().unlock();
}

void WriteGroup::Guard(bool on) {
  if (lease_ != nullptr) (*lease_)->set_unguarded(!on);
}

base::Status WriteGroup::Commit() {
  if (lease_ == nullptr) return base::Fail(base::NewError("commit write group tx: group is over"));
  base::Status st = (*lease_)->db().Exec("COMMIT");
  End();
  if (!st) return base::Fail(base::Wrap(st.error(), "commit write group tx"));
  return base::Ok();
}

base::Result<WriteGroup> Store::GroupWrites() {
  if (pool_->PinnedHere()) {
    return base::Fail(base::NewError("begin write group tx: a group is already open"));
  }
  std::unique_lock groups(pool_->groups());
  auto acquired = pool_->Acquire();
  if (!acquired) return base::Fail(acquired.error());
  auto lease = std::make_unique<internal::Lease>(std::move(*acquired));
  base::Status st = (*lease)->db().Exec("BEGIN IMMEDIATE");
  if (!st) return base::Fail(base::Wrap(st.error(), "begin write group tx"));
  groups.release();  // the group unlocks it when it ends
  (*lease)->set_grouped(true);
  pool_->Pin(&**lease);
  return WriteGroup(pool_.get(), std::move(lease));
}

}  // namespace strovia::sqlite
