// The archive opener that every archive command calls: the verified shared
// archive lock, then the store on "strovia.db" in the resolved data
// directory.
//
//   auto archive = TRY(openCLIStore(dataDir));
//   archive.store().ListSessions();
//   // archive.Close() (or its destruction) closes the database, then unlocks.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cli/internal/lifecycle/lifecycle_lock.h"
#include "core/base/error.h"
#include "core/store/sqlite/store.h"

namespace strovia::lifecycle {

inline constexpr std::string_view kArchiveFileName = "strovia.db";

// An open archive under the shared lock. Move-only; closing (explicitly or on
// destruction) closes the database before it releases the lock, so that no
// process can take the exclusive lock while the database is still open.
class CLIStore {
 public:
  CLIStore(std::string data_dir, base::FileLock lock, std::unique_ptr<sqlite::Store> store)
      : data_dir_(std::move(data_dir)), lock_(std::move(lock)), store_(std::move(store)) {}
  CLIStore(CLIStore&&) noexcept = default;
  CLIStore& operator=(CLIStore&&) = delete;
  ~CLIStore() { (void)Close(); }  // a close error has no one left to report to

  // REQUIRES: not closed.
  sqlite::Store& store() { return *store_; }
  // The resolved data directory: name every file of the archive from it.
  const std::string& dataDir() const { return data_dir_; }

  // Closes the database and releases the lock; later calls do nothing.
  base::Status Close();

 private:
  std::string data_dir_;
  base::FileLock lock_;  // declared before the store: released after it
  std::unique_ptr<sqlite::Store> store_;
};

// Takes the verified archive lock (acquireCLIArchive; its errors unchanged)
// and opens the store for `access` (sqlite::Access: a command that only
// reads takes the archive as it finds it, never waiting for a writer); a
// store error is returned unchanged after the lock is released. A missing
// archive is made, whatever the access.
base::Result<CLIStore> openCLIStore(std::string_view data_dir,
                                    sqlite::Access access = sqlite::Access::kWrite);

}  // namespace strovia::lifecycle
