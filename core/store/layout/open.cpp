#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>

#include "core/base/files.h"
#include "core/store/layout/integrity.h"
#include "core/store/layout/internal.h"
#include "core/store/layout/layout_digest.h"
#include "core/store/layout/schema_sql.h"
#include "core/store/sqlite/lock_wait.h"

namespace strovia::sqlite {

namespace {

// The directory part of a path, as filepath.Dir gives it for our paths.
std::string ParentDir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Creates dir and its missing ancestors with mode 0700; existing ones are
// left as they are.
base::Status MkdirAll(const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return base::Fail(base::ErrnoError("mkdir", dir, ENOTDIR));
  }
  std::string parent = ParentDir(dir);
  if (parent != dir && parent != "." && parent != "/") TRY(MkdirAll(parent));
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(base::ErrnoError("mkdir", dir, errno));
  }
  return base::Ok();
}

// Clears the group and other bits of an open file.
base::Status NarrowMode(int fd, const std::string& path) {
  struct stat st;
  if (fstat(fd, &st) != 0) return base::Fail(base::ErrnoError("stat", path, errno));
  if ((st.st_mode & 077) == 0) return base::Ok();
  if (fchmod(fd, st.st_mode & 07700) != 0)
    return base::Fail(base::ErrnoError("chmod", path, errno));
  return base::Ok();
}

// The archive holds every secret as it was captured, so only its owner may
// read it. SQLite creates its log and shared-memory files with the mode of
// the database file, so a private database file before SQLite's first open
// makes all three private; creating it here rather than changing the umask
// keeps other threads' files out of it. Files left wider by an earlier
// version are narrowed, the log and shared-memory files included (they exist
// while another process has the archive open).
//
// A reader narrows what it may and leaves the rest: an archive it may not
// change (another account's, on a read-only mount) is narrowed by its
// owner's next writer, and is read all the same.
base::Status MakeArchivePrivate(const std::string& path, bool reading) {
  // Read-only, so that a database file we may only read still opens the way
  // SQLite would open it; creating and changing modes need no write access.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | (reading ? 0 : O_CREAT) | O_CLOEXEC, 0600));
  if (!fd.valid()) return base::Fail(base::ErrnoError("open", path, errno));
  auto narrow = [reading](int fd, const std::string& name) -> base::Status {
    base::Status st = NarrowMode(fd, name);
    if (st || !reading) return st;
    const auto* p = base::As<base::PathError>(st.error());
    if (p != nullptr && (p->code == EPERM || p->code == EROFS)) return base::Ok();
    return st;
  };
  TRY(narrow(fd.get(), path));
  // SQLite names its companions after the database file's real path.
  char real[PATH_MAX];
  const std::string base_path =
      ::realpath(path.c_str(), real) != nullptr ? std::string(real) : path;
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string companion = base_path + suffix;
    base::UniqueFd c(::open(companion.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!c.valid()) {
      if (errno == ENOENT || (reading && errno == EACCES)) continue;
      return base::Fail(base::ErrnoError("open", companion, errno));
    }
    TRY(narrow(c.get(), companion));
  }
  return base::Ok();
}

// The C library's text for `code`, spelled in lower case like our other
// errno messages.
std::string LowerErrnoText(int code) {
  std::string text = std::strerror(code);
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// SQLite reports a file or directory it may not write as one of these, with
// a text that names neither the file nor the reason.
bool CouldBeUnwritable(const base::Error& err) {
  const int code = sql::ErrorCode(err);
  return code == SQLITE_CANTOPEN || code == SQLITE_READONLY || code == SQLITE_PERM;
}

base::Error ExplainOpenFailure(const std::string& path, const base::Error& err) {
  if (!CouldBeUnwritable(err)) return err;
  const std::string problem = ArchiveWriteProblem(path);
  if (problem.empty()) return err;
  return WithArchiveWriteProblem(err, problem);
}

}  // namespace

std::string ArchiveWriteProblem(const std::string& path) {
  if (path == internal::kMemoryPath) return "";
  // access() answers for the effective user, root included: a read-only
  // mount refuses even root, where a permission check would not.
  if (::access(path.c_str(), F_OK) == 0 && ::access(path.c_str(), W_OK) != 0) {
    const int code = errno;
    return fmt::format("archive {} is not writable ({})", path, LowerErrnoText(code));
  }
  const std::string dir = ParentDir(path);
  if (::access(dir.c_str(), W_OK) != 0) {
    const int code = errno;
    return fmt::format("archive directory {} is not writable ({})", dir, LowerErrnoText(code));
  }
  return "";
}

base::Error WithArchiveWriteProblem(const base::Error& err, std::string_view problem) {
  base::Error leaf = err;
  for (std::vector<base::Error> causes = leaf.causes(); !causes.empty(); causes = leaf.causes()) {
    leaf = causes.front();
  }
  std::string text = err.message();
  const std::string& bare = leaf.message();
  if (!bare.empty() && text.size() >= bare.size() &&
      text.compare(text.size() - bare.size(), bare.size(), bare) == 0) {
    text.replace(text.size() - bare.size(), bare.size(), problem);
  } else {
    text = fmt::format("{}: {}", text, problem);
  }
  return base::WrapMessage(std::move(text), err);
}

Store::Store(std::unique_ptr<internal::Pool> pool, const base::Clock& clock)
    : pool_(std::move(pool)), clock_(&clock), path_(pool_->path()) {}

Store::~Store() = default;

namespace {

// Whether a reader opens the archive as an unchanging file: one it may not
// write, with no write-ahead log beside it. SQLite reads such an archive
// only through the shared-memory file that readers of a log keep, which
// cannot be made where nothing may be written; with no log there is nothing
// to share, and no one who could write it (a log is made by any writer
// first).
bool ReadUnchanging(const std::string& path) {
  if (ArchiveWriteProblem(path).empty()) return false;
  auto wal = base::Stat(path + "-wal");
  return !wal || wal->size == 0;
}

}  // namespace

base::Result<std::unique_ptr<Store>> Store::Open(const std::string& path,
                                                 const base::Clock& clock) {
  return Open(path, Access::kWrite, clock);
}

base::Result<std::unique_ptr<Store>> Store::Open(const std::string& path, Access access,
                                                 const base::Clock& clock) {
  if (path.empty()) return base::Fail(base::NewError("sqlite path is required"));
  const bool memory = path == internal::kMemoryPath;
  // A reader that finds no archive makes one: there is nothing to read
  // as it is, nor anything older to keep.
  const bool reading = access != Access::kWrite && !memory && base::Stat(path).has_value();
  internal::Pool::Options options;
  if (!memory) {
    if (!reading) {
      base::Status made = MkdirAll(ParentDir(path));
      if (!made) return base::Fail(base::Wrap(made.error(), "create sqlite parent dir"));
    }
    base::Status private_files = MakeArchivePrivate(path, reading);
    if (!private_files) {
      // An archive that cannot be created or narrowed is most often one that
      // cannot be written at all; say so, as a failed open would.
      base::Error err = base::Wrap(private_files.error(), "open sqlite");
      const std::string problem = ArchiveWriteProblem(path);
      return base::Fail(problem.empty() ? err : WithArchiveWriteProblem(err, problem));
    }
    if (reading) {
      options.reading = true;
      if (ReadUnchanging(path)) {
        options.uri = sql::Connection::FileURI(path, "immutable=1");
      }
    }
  }
  auto pool = internal::Pool::Open(path, std::move(options));
  if (!pool) return base::Fail(ExplainOpenFailure(path, base::Wrap(pool.error(), "open sqlite")));
  std::unique_ptr<Store> store(new Store(std::move(*pool), clock));
  store->access_ = access;
  base::Status opened = reading ? store->OpenToRead() : store->Migrate();
  if (!opened) {
    (void)store->Close();  // the open's error is the one to report
    return base::Fail(ExplainOpenFailure(path, opened.error()));
  }
  return store;
}

base::Status Store::Close() {
  if (pool_ == nullptr) return base::Ok();
  return pool_->Close();
}

namespace {

// The mark an open leaves once it has migrated the archive: this build's
// layout (the digest of its sources) and the archive's schema as the
// migration left it (SQLite's schema cookie, which every change of the
// schema moves, whoever makes it). While both hold, migrating again would
// change nothing, and an open takes the archive as it is: a command that
// only reads (a search) is spared most of its work.
constexpr char kLayoutMark[] = "layout_checked";

// "<digest> <schema cookie>" of the archive as it is now; empty when it
// cannot be read.
std::string LayoutNow(internal::Conn& conn) {
  auto st = conn.db().Prepare("PRAGMA schema_version");
  if (!st) return "";
  auto row = st->Step();
  if (!row || !*row) return "";
  return fmt::format("{} {}", STROVIA_LAYOUT_DIGEST, st->ColumnInt64(0));
}

// Whether the mark says the archive is migrated as this build migrates it.
// An archive without the mark's table (new, or of the removed design) is
// not.
bool LayoutChecked(internal::Conn& conn) {
  const std::string now = LayoutNow(conn);
  if (now.empty()) return false;
  auto st = conn.db().Prepare("SELECT v FROM store_meta WHERE k = ?");
  if (!st) return false;
  st->BindText(1, kLayoutMark);
  auto row = st->Step();
  return row && *row && st->ColumnText(0) == now;
}

// Leaves the mark `now`, when the write lock is free at once; an archive
// that cannot be written is migrated again by the next open.
void MarkLayoutChecked(internal::Conn& conn, const std::string& now) {
  LockWaitLimit no_wait(std::chrono::milliseconds(0));
  auto st = conn.db().Prepare(
      "INSERT INTO store_meta(k, v) VALUES(?, ?) ON CONFLICT(k) DO UPDATE SET v = excluded.v");
  if (!st) return;
  st->BindText(1, kLayoutMark).BindText(2, now);
  (void)st->Run();
}

}  // namespace

base::Status Store::Migrate() {
  auto lease = TRY(pool_->Acquire());
  if (LayoutChecked(*lease)) {
    base::Status wal = lease->EnableWAL();
    if (!wal) return base::Fail(base::Wrap(wal.error(), "open sqlite"));
    pool_->EnableWAL();
    return base::Ok();
  }
  // Marked only by a migration that found nothing to change: one that
  // changed the schema is checked by the next open, so that a change made
  // by another process meanwhile is never taken for this one's.
  const std::string before = LayoutNow(*lease);
  TRY(MigrateOn(*lease));
  if (!before.empty() && LayoutNow(*lease) == before) MarkLayoutChecked(*lease, before);
  return base::Ok();
}

namespace {

base::Status RefuseLegacy(internal::Conn& conn) {
  // Nothing may touch the file before this check: an archive of the
  // removed design must be left exactly as it is.
  if (TRY(internal::HasColumn(conn, "sessions", "space_id"))) {
    return base::Fail(base::NewError(
        "legacy Strovia archive uses the removed Spaces schema; delete the Strovia data folder "
        "and restart"));
  }
  return base::Ok();
}

}  // namespace

base::Status Store::OpenToRead() {
  auto lease = TRY(pool_->Acquire());
  TRY(RefuseLegacy(*lease));
  const bool checked = LayoutChecked(*lease);
  base::Status wal = lease->EnableWAL(/*switch_journal=*/false);
  if (!wal) return base::Fail(base::Wrap(wal.error(), "open sqlite"));
  pool_->EnableWAL();
  if (checked) return base::Ok();
  const internal::LayoutGaps gaps = TRY(internal::FindLayoutGaps(*lease));
  // A file with no archive in it yet is made one, as a writer's open makes
  // it: nothing is upgraded, and nothing older is lost.
  if (gaps.fresh) return MigrateOn(*lease);
  if (gaps.empty()) return base::Ok();
  TRY(internal::StandInForGaps(*lease, gaps));
  pool_->SetConnSetup(
      [gaps](internal::Conn& conn) { return internal::StandInForGaps(conn, gaps); });
  older_layout_.store(true);
  return base::Ok();
}

base::Status Store::PrepareWrite() {
  if (!older_layout_.load()) return base::Ok();
  // An upgrade may wait for the lock: a write that may not wait at all
  // (what a read decided and would write back) leaves the layout to a
  // writer, as a reader's does.
  const LockWaitLimit* limit = LockWaitLimit::Current();
  const bool waits = limit == nullptr || limit->limit().count() > 0;
  if (access_ == Access::kRead || !waits) {
    return base::Fail(base::NewError(
        "the archive's layout is older than this build's: it is read as it is, and written only "
        "once a writer has upgraded it"));
  }
  std::lock_guard lock(upgrade_mu_);
  if (!older_layout_.load()) return base::Ok();  // another thread's write upgraded it
  // On a connection of its own: the pool's read through what stands in for
  // the layout's gaps, which the upgrade must not take for the archive's.
  auto conn = TRY(pool_->OpenDetached());
  TRY(MigrateOn(*conn));
  pool_->SetConnSetup(nullptr);
  pool_->Renew();
  older_layout_.store(false);
  return base::Ok();
}

base::Error Store::ExplainWriteFailure(const base::Error& err) const {
  return ExplainOpenFailure(path_, err);
}

base::Status Store::MigrateOn(internal::Conn& conn) {
  TRY(RefuseLegacy(conn));
  // Only a writer upgrades the layout, and it says what: a command that
  // then waits for the write lock says why.
  const internal::LayoutGaps gaps = TRY(internal::FindLayoutGaps(conn));
  if (!gaps.fresh && !gaps.empty()) {
    SayArchiveNotice(
        fmt::format("upgrading the archive's layout ({}): adding {}", path_, gaps.Describe()));
  }
  base::Status wal = conn.EnableWAL();
  if (!wal) return base::Fail(base::Wrap(wal.error(), "open sqlite"));
  pool_->EnableWAL();

  auto run = [&](size_t i) -> base::Status {
    base::Status st = conn.db().Exec(std::string(internal::kSchemaStatements[i]));
    if (!st) return base::Fail(base::Wrapf(st.error(), "migration {}", i + 1));
    return base::Ok();
  };
  for (size_t i = 0; i < internal::kFirstVectorBlockStatement; ++i) TRY(run(i));
  // The search copy of the embeddings starts with its triggers and with
  // every block that already holds an embedding marked stale, all at once:
  // no writer, and no search, ever sees the table without the rest.
  const bool first_vector_blocks = !TRY(internal::HasTable(conn, "chunk_vector_blocks"));
  std::optional<internal::WriteTx> tx;
  if (first_vector_blocks) tx.emplace(TRY(internal::BeginWrite(conn, "vector block migration")));
  for (size_t i = internal::kFirstVectorBlockStatement; i < internal::kSchemaStatements.size();
       ++i) {
    TRY(run(i));
  }
  if (tx) {
    TRY(internal::MarkAllVectorBlocksStale(conn));
    TRY(tx->Commit());
  }
  TRY(internal::MigrateFTSLayout(conn));
  internal::NarrowRiskIndex(conn);
  TRY(internal::MigrateChunkSecrets(conn));
  TRY(internal::MigrateSessionSecrets(conn));
  struct Table {
    std::string_view name;
    std::span<const internal::AddedColumn> columns;
  };
  const Table tables[] = {{"import_state", internal::kImportStateColumns},
                          {"artifact_uploads", internal::kArtifactUploadColumns}};
  for (const Table& table : tables) {
    for (const internal::AddedColumn& col : table.columns) {
      if (TRY(internal::HasColumn(conn, table.name, col.name))) continue;
      base::Status st = conn.db().Exec(
          fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table.name, col.name, col.declaration));
      if (!st) return base::Fail(base::Wrapf(st.error(), "add {}.{}", table.name, col.name));
    }
  }
  return base::Ok();
}

}  // namespace strovia::sqlite
