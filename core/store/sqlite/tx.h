// The write transaction every table family's writes run in: it owns its
// connection, so which connection a write uses never depends on the thread
// that calls it.
#pragma once

#include <functional>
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
// Move-only; one thread at a time.
//
//   auto tx = TRY(sqlite::Tx::Begin(store, "note"));
//   TRY(sqlite::ImportSession(tx, import));
//   TRY(sqlite::UpsertChunks(tx, chunks));
//   TRY(tx.Commit());
//
// A thread holds at most one of a store's at a time: a second Begin on a
// thread that holds one fails, as would waiting for the lock it holds
// itself. Everything done while it is open goes through it; on ":memory:"
// (one connection, which the transaction has), a call of the store instead
// of the transaction fails naming that mistake.
class Tx {
 public:
  // `what` names it in errors and must outlive it (a constant): "begin
  // <what> tx: %w"; "begin <what> tx: the calling thread holds a write
  // transaction of the archive already".
  static base::Result<Tx> Begin(Store& store, std::string_view what = "write");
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

// ---- the commit of prepared work ----
//
// Every writer prepares outside the write lock (parses, unites, cuts,
// encodes) and then commits here: the lock taken, the states the work was
// prepared on checked, and only then its rows written. A single write is a
// commit of one unit like any other.
//
//   TRY(sqlite::Commit(store, {.What = "note",
//                              .Write = [&](sqlite::Tx& tx) -> base::Status {
//                                TRY(sqlite::ImportSession(tx, import));
//                                return sqlite::UpsertChunks(tx, chunks);
//                              }}));
struct CommitSteps {
  // Names the transaction in errors ("begin <What> tx: %w"); a constant.
  std::string_view What = "write";
  // Whether what the work was prepared on still holds, read in the
  // transaction before anything is written. Unset: nothing to check.
  std::function<base::Result<bool>(Tx&)> Holds;
  // Prepares the work again on what the archive holds now: outside the
  // lock (a null transaction) for the first rounds, so that other writers
  // never wait on it, then inside it (the open transaction), where nothing
  // can move it any more. Unset: work whose states moved is not written
  // (ErrMoved).
  std::function<base::Status(Tx*)> Again;
  // Writes every unit of the work: rows, chunks, artifacts, import states.
  std::function<base::Status(Tx&)> Write;
};

// What Commit and BeginHolding give when the states the work was prepared
// on moved and there is no preparing it again. Nothing was written.
extern const base::Error ErrMoved;

// Takes the lock (Tx::Begin), checks Holds, prepares Again where it does
// not hold, writes and commits; any failure rolls the whole back. Errors:
// Begin's, ErrMoved, the steps' own, Commit's.
base::Status Commit(Store& store, const CommitSteps& steps);

// The first half of Commit, for a writer that writes as it reads (a
// database walk): the transaction begun and `holds` checked in it; ErrMoved,
// the transaction rolled back, when it does not hold.
base::Result<Tx> BeginHolding(Store& store, std::string_view what,
                              const std::function<base::Result<bool>(Tx&)>& holds);

}  // namespace strovia::sqlite
