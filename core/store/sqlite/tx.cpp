// Write transactions that own their connection, and their savepoints.
#include "core/store/sqlite/tx.h"

#include <sqlite3.h>

#include <optional>

#include <fmt/format.h>

#include "core/base/text.h"
#include "core/store/sqlite/internal.h"
#include "core/store/sqlite/lock_wait.h"
#include "core/store/sqlite/reader.h"
#include "core/store/sqlite/store.h"

namespace strovia::sqlite {

Reader::Reader(Tx& tx) : store_(&tx.store()), tx_(&tx) {}

Tx::Tx(Store* store, std::unique_ptr<internal::Lease> lease, std::unique_ptr<internal::WriteTx> tx,
       std::string_view what)
    : store_(store),
      lease_(std::move(lease)),
      tx_(std::move(tx)),
      what_(what),
      thread_(std::this_thread::get_id()) {
  internal::StoreAccess::pool(*store_).TxBegun(thread_);
}

Tx::Tx(Tx&& o) noexcept
    : store_(o.store_),
      lease_(std::move(o.lease_)),
      tx_(std::move(o.tx_)),
      what_(o.what_),
      thread_(o.thread_) {}

Tx::~Tx() { End(); }

void Tx::End() {
  if (lease_ == nullptr) return;
  tx_.reset();  // rolls back on the connection before it goes back
  lease_.reset();
  internal::StoreAccess::pool(*store_).TxEnded(thread_);
}

base::Result<Tx> Tx::Begin(Store& store, std::string_view what) {
  internal::Pool& pool = internal::StoreAccess::pool(store);
  // It would wait for the lock its own thread holds: whatever runs here
  // belongs in the transaction already open.
  if (pool.HoldsTx(std::this_thread::get_id())) {
    return base::Fail(base::Errorf(
        "begin {} tx: the calling thread holds a write transaction of the archive already", what));
  }
  base::Status ready = internal::StoreAccess::PrepareWrite(store);
  if (!ready) return base::Fail(base::Wrapf(NameLockHolder(ready.error()), "begin {} tx", what));
  auto lease = std::make_unique<internal::Lease>(TRY(pool.AcquireWriter()));
  // An archive opened for reading only (one this process may not write)
  // takes a transaction and fails at its first write: said here instead.
  if (::sqlite3_db_readonly((*lease)->db().handle(), "main") == 1) {
    return base::Fail(internal::StoreAccess::ExplainWriteFailure(
        store, base::Wrapf(sql::MakeError(nullptr, SQLITE_READONLY), "begin {} tx", what)));
  }
  auto begun = internal::BeginWrite(**lease, what);
  // A writer that gave up on the lock says who holds it, whoever it is.
  if (!begun) {
    return base::Fail(
        internal::StoreAccess::ExplainWriteFailure(store, NameLockHolder(begun.error())));
  }
  auto tx = std::make_unique<internal::WriteTx>(std::move(*begun));
  return Tx(&store, std::move(lease), std::move(tx), what);
}

base::Status Tx::Commit() {
  if (tx_ == nullptr) {
    return base::Fail(
        base::Wrapf(base::NewError("transaction already finished"), "commit {} tx", what_));
  }
  base::Status st = tx_->Commit();
  End();
  return st;
}

namespace {

bool IsIdentifier(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

base::Result<SavepointGuard> Tx::Savepoint(std::string_view name) {
  if (!IsIdentifier(name)) {
    return base::Fail(base::Errorf("begin savepoint {}: not an identifier", base::Quote(name)));
  }
  if (tx_ == nullptr) {
    return base::Fail(
        base::Errorf("begin savepoint {}: transaction already finished", std::string(name)));
  }
  internal::Conn& conn = internal::StoreAccess::conn(*this);
  base::Status st = conn.db().Exec(fmt::format("SAVEPOINT \"{}\"", name));
  if (!st) return base::Fail(base::Wrapf(st.error(), "begin savepoint {}", name));
  return SavepointGuard(&conn, std::string(name));
}

SavepointGuard::SavepointGuard(SavepointGuard&& o) noexcept
    : conn_(o.conn_), name_(std::move(o.name_)) {
  o.conn_ = nullptr;
}

SavepointGuard::~SavepointGuard() {
  // Best effort, as a transaction's rollback: should it fail, the
  // transaction is rolled back whole when it ends uncommitted.
  if (conn_ != nullptr && conn_->db().InTransaction()) {
    (void)conn_->db().Exec(fmt::format("ROLLBACK TO \"{0}\"; RELEASE \"{0}\"", name_));
  }
}

base::Status SavepointGuard::Release() {
  if (conn_ == nullptr) {
    return base::Fail(base::Errorf("release savepoint {}: already ended", name_));
  }
  base::Status st = conn_->db().Exec(fmt::format("RELEASE \"{}\"", name_));
  if (!st) return base::Fail(base::Wrapf(st.error(), "release savepoint {}", name_));
  conn_ = nullptr;
  return base::Ok();
}

}  // namespace strovia::sqlite
