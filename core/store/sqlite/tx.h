// The write transaction every table family's writes run in: it owns its
// connection, so which connection a write uses never depends on the thread
// that calls it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/base/error.h"

namespace strovia::sqlite {

class Store;

namespace internal {
class Conn;
class Lease;
class WriteTx;
struct StoreAccess;
}  // namespace internal

class SavepointGuard;

// A write transaction that owns its connection: every write function of a
// table family that takes one runs on it, and reads through it see its
// writes. Begun with BEGIN IMMEDIATE, waiting for the write lock as every
// writer of the archive waits; rolled back on destruction unless committed.
// Move-only; one thread at a time. Only the committer (committer.h) begins
// and commits one: a writer is handed it in its unit's Holds and Write.
//
//   base::Status Write(sqlite::Tx& tx) override {
//     TRY(sqlite::ImportSession(tx, import_));
//     return sqlite::UpsertChunks(tx, chunks_);
//   }
//
// A thread holds at most one of a store's at a time: a second Begin on a
// thread that holds one fails, as would waiting for the lock it holds
// itself. Everything done while it is open goes through it; on ":memory:"
// (one connection, which the transaction has), a call of the store instead
// of the transaction fails naming that mistake.
class Tx {
 public:
  Tx(Tx&& o) noexcept;
  Tx& operator=(Tx&&) = delete;
  ~Tx();

  // Makes the writes durable and gives the connection back; the
  // transaction is over either way. Error: "commit <what> tx: %w".
  base::Status Commit();
  bool open() const { return lease_ != nullptr; }
  Store& store() const { return *store_; }

  // A point inside the transaction to roll back to: the guard's Release
  // keeps what was written since, its destruction without Release undoes
  // it and leaves the transaction open. `name` is an identifier (letters,
  // digits, '_'). Errors: "begin savepoint <name>: %w".
  base::Result<SavepointGuard> Savepoint(std::string_view name);

 private:
  friend struct internal::StoreAccess;
  // `what` names it in errors and must outlive it (a constant): "begin
  // <what> tx: %w" (naming the lock's holder when it gave up waiting);
  // "begin <what> tx: the calling thread holds a write transaction of the
  // archive already". Through internal::StoreAccess::Begin.
  static base::Result<Tx> Begin(Store& store, std::string_view what);
  Tx(Store* store, std::unique_ptr<internal::Lease> lease, std::unique_ptr<internal::WriteTx> tx,
     std::string_view what);
  // Rolls back unless committed and gives the connection back.
  void End();
  Store* store_;
  // Declared before the transaction, which is ended first.
  std::unique_ptr<internal::Lease> lease_;
  std::unique_ptr<internal::WriteTx> tx_;
  std::string_view what_;
  std::thread::id thread_;  // the thread that began it
};

// See Tx::Savepoint. Move-only.
class SavepointGuard {
 public:
  SavepointGuard(SavepointGuard&& o) noexcept;
  SavepointGuard& operator=(SavepointGuard&&) = delete;
  ~SavepointGuard();
  // Keeps the writes since the savepoint in the transaction. Error:
  // "release savepoint <name>: %w".
  base::Status Release();

 private:
  friend class Tx;
  SavepointGuard(internal::Conn* conn, std::string name) : conn_(conn), name_(std::move(name)) {}
  internal::Conn* conn_;  // null once released
  std::string name_;
};

}  // namespace strovia::sqlite
