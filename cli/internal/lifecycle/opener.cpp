#include "cli/internal/lifecycle/opener.h"

#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "core/base/files.h"
#include "core/base/path.h"
#include "core/base/sql/sql.h"

namespace strovia::lifecycle {

namespace {

// A new archive is made whole under a name of its own and only then linked
// into place: a process killed while making it, or a full disk, never leaves
// an empty "strovia.db" behind, so an empty one is always one that lost its
// contents, never one still being made by a process beside us.
base::Status createArchive(const std::string& path) {
  // Named for this process and this call: threads of one process may both
  // find the archive missing.
  static std::atomic<uint64_t> calls{0};
  const std::string staged = fmt::format("{}.creating-{}-{}", path, ::getpid(), calls.fetch_add(1));
  auto remove_staged = [&staged] {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) (void)base::Remove(staged + suffix);
  };
  remove_staged();
  auto store = sqlite::Store::Open(staged);
  if (!store) {
    remove_staged();
    return base::Fail(store.error());
  }
  base::Status closed = (*store)->Close();
  auto wal = base::Stat(staged + "-wal");
  if (!closed || (wal && wal->size > 0)) {
    remove_staged();
    return base::Fail(
        closed ? base::NewError(fmt::format("create archive {}: its log was not merged", path))
               : base::Wrap(closed.error(), "create archive " + path));
  }
  // link() never replaces: a process that got there first keeps its archive.
  if (::link(staged.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    const int code = errno;
    remove_staged();
    return base::Fail(base::ErrnoError("link", path, code));
  }
  remove_staged();
  return base::Ok();
}

// What the user can do when the archive could not be made or opened because
// this machine's disk had no room for a write (or a file-size limit stopped
// it). An archive that cannot be written at all says so by itself
// (sqlite::ArchiveWriteProblem).
constexpr std::string_view kNoRoomHint =
    "free space on this machine (or choose another data directory with --data-dir) and run the "
    "command again";

bool noRoom(const base::Error& err) {
  if (const auto* p = base::As<base::PathError>(err))
    return p->code == ENOSPC || p->code == EDQUOT || p->code == EFBIG;
  // SQLite reports a write the file-size limit stopped as an I/O error.
  const int code = sql::ErrorCode(err);
  return code == SQLITE_FULL || code == SQLITE_IOERR;
}

base::Error withLocalWriteHint(const base::Error& err) {
  if (!noRoom(err)) return err;
  return base::WrapMessage(err.message() + "; " + std::string(kNoRoomHint), err);
}

}  // namespace

base::Status CLIStore::Close() {
  base::Status result = base::Ok();
  if (store_ != nullptr) {
    result = store_->Close();
    store_.reset();
  }
  lock_.Unlock();
  return result;
}

base::Result<CLIStore> openCLIStore(std::string_view data_dir, sqlite::Access access) {
  ArchiveLease lease = TRY(acquireCLIArchive(data_dir));
  const std::string path = base::filepath::Join(lease.dataDir, kArchiveFileName);
  auto info = base::Stat(path);
  if (info && info->IsRegular() && info->size == 0) {
    // SQLite would take an empty file for a new database and start afresh,
    // over the archive that should be there.
    return base::Fail(
        base::NewError(fmt::format("archive {} is empty (0 bytes) where an archive was expected; "
                                   "restore it from a copy, or move it "
                                   "aside to start a new archive",
                                   path)));
  }
  if (!info && base::Is(info.error(), base::ErrNotExist)) {
    if (auto made = createArchive(path); !made) return base::Fail(withLocalWriteHint(made.error()));
  }
  auto store = sqlite::Store::Open(path, access);
  // The lease's lock goes with a failure.
  if (!store) return base::Fail(withLocalWriteHint(store.error()));
  return CLIStore(std::move(lease.dataDir), std::move(lease.lock), std::move(*store));
}

}  // namespace strovia::lifecycle
