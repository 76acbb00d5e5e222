// What a read of the archive runs on: the store, or a write transaction.
//
//   auto state = TRY(sqlite::GetImportState(store, "codex", path));  // on the store
//   auto state = TRY(sqlite::GetImportState(tx, "codex", path));     // as tx's writes left it
//
// Every read of a table family takes a Reader, which the store and a write
// transaction each give (it converts from either): one read, written once.
// On the store, each read takes a connection of the pool for itself; in a
// transaction, the transaction's connection, so that it sees what the
// transaction wrote. A Reader is a view: the store or the transaction it
// was made from must outlive it. Writes take the transaction (Tx&) alone.
#pragma once

namespace strovia::sqlite {

class Store;
class Tx;

namespace internal {
struct StoreAccess;
}  // namespace internal

class Reader {
 public:
  // NOLINTNEXTLINE(google-explicit-constructor): a read takes either.
  Reader(Store& store) : store_(&store) {}
  // NOLINTNEXTLINE(google-explicit-constructor)
  Reader(Tx& tx);

  Store& store() const { return *store_; }
  // The transaction it reads in, or null for the store.
  Tx* tx() const { return tx_; }

 private:
  Store* store_;
  Tx* tx_ = nullptr;
};

}  // namespace strovia::sqlite
