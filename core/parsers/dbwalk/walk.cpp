/*
 * Runs a walk in two phases. Load resolves and checks the path, opens the database read-only, lets
 * the caller's load callback read through a Reader inside one transaction, and hands back the
 * shared WalkInfo plus a session count. Walk then loops over that count, with the connection
 * already gone, and calls skip, build and visitor by index. The callbacks must therefore keep the
 * loaded rows themselves; no Reader may be used after load returns.
 */
#include "core/parsers/dbwalk/walk.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "core/base/sql/sql.h"
#include "core/base/text.h"
#include "core/parsers/dbwalk/dsn.h"

namespace strovia::parsers::dbwalk {
namespace {

base::Result<sql::Connection> OpenReadOnly(const std::string& absolute_path) {
  sql::OpenOptions options;
  options.flags = SQLITE_OPEN_READONLY;
  options.uri = true;
  // An agent's database is outside input like any file we did not write:
  // no schema-defined function runs on our behalf.
  options.untrusted = true;
  options.busy_timeout_ms = 5000;
  sql::Connection db = TRY(sql::Connection::Open(ReadOnlyDSN(absolute_path), options));
  TRY(db.Exec("PRAGMA query_only = 1"));
  return db;
}

// Steps up to the release of the read transaction; the connection is closed
// on every way out.
base::Result<WalkInfo> Load(const Config& config, std::string_view database_path,
                            std::string_view source_path, const LoadFn& load, size_t& sessions) {
  const std::string_view label = config.label;
  // Without require_path a blank path is not refused here; it goes on to AbsPath and the file
  // checks below.
  if (config.require_path && base::TrimSpace(database_path).empty()) {
    return base::Fail(base::Errorf("{} database path is required", label));
  }
  WalkInfo info;
  auto abs = AbsPath(database_path);
  if (!abs) return base::Fail(base::Wrapf(abs.error(), "resolve {} database path", label));
  info.database_path = std::move(*abs);

  struct stat st;
  // stat follows symbolic links, so a link to a regular file passes the checks below.
  if (::stat(info.database_path.c_str(), &st) != 0) {
    return base::Fail(base::Wrapf(base::ErrnoError("stat", info.database_path, errno),
                                  "stat {} database", label));
  }
  if (config.regular_file_only && !S_ISREG(st.st_mode)) {
    return base::Fail(base::Errorf("{} database path is not a regular file", label));
  }
  if (!config.regular_file_only && S_ISDIR(st.st_mode)) {
    return base::Fail(base::Errorf("{} database path is a directory", label));
  }

  if (base::TrimSpace(source_path).empty()) {
    info.source_path = info.database_path;
  } else {
    auto abs_source = AbsPath(source_path);
    // A source path that cannot be resolved is no failure: it only labels the sessions and is
    // never opened here.
    info.source_path = abs_source ? *abs_source : std::string(source_path);
  }

  auto db = OpenReadOnly(info.database_path);
  if (!db) {
    // The open has already been tried in both cases; connect_lazily only chooses the wording of
    // the failure.
    if (config.connect_lazily) {
      return base::Fail(base::Wrapf(db.error(), "begin {} read transaction", label));
    }
    return base::Fail(base::Wrapf(db.error(), "open {} database", label));
  }
  {
    // The inner scope ends the transaction object before the connection it was begun on.
    auto tx = sql::Transaction::Begin(*db, sql::Transaction::Mode::kRead);
    if (!tx) return base::Fail(base::Wrapf(tx.error(), "begin {} read transaction", label));
    Reader reader(config, *db);
    auto loaded = load(reader);
    if (!loaded) {
      (void)tx->Rollback();  // the load failure is the one worth reporting
      return base::Fail(loaded.error());
    }
    sessions = *loaded;
    // Never committed: the transaction only pinned one snapshot of the rows.
    base::Status released = tx->Rollback();
    if (!released)
      return base::Fail(base::Wrapf(released.error(), "release {} read transaction", label));
  }
  // Measured after the release, so the size may include writes made since the snapshot was taken.
  info.parse_offset = DatabaseSize(info.database_path);
  return info;
}

}  // namespace

base::Status Walk(const Config& config, std::string_view database_path,
                  std::string_view source_path, const SessionVisitor& visitor,
                  const ProgressFn& progress, const LoadFn& load, const BuildFn& build,
                  const SkipFn& skip) {
  // Checked first, so a missing visitor is reported before the path is looked at.
  if (!visitor) return base::Fail(base::Errorf("{} session visitor is required", config.label));
  size_t n = 0;
  // On failure TRY returns before any progress call, so (0, n) is reported only after a complete
  // load.
  WalkInfo info = TRY(Load(config, database_path, source_path, load, n));
  const int64_t total = static_cast<int64_t>(n);
  if (progress) progress(0, total);
  std::optional<base::Error> first_failure;
  for (size_t i = 0; i < n; ++i) {
    if (skip && skip(i, info)) {
      if (progress) progress(static_cast<int64_t>(i) + 1, total);
      continue;
    }
    auto parsed = build(i, info);
    if (!parsed) {
      // Only the first build failure is kept; later ones are dropped, and the session still counts
      // as progress below.
      if (!first_failure) first_failure = parsed.error();
    } else {
      // A visitor error returns at once, without progress for this session, and takes precedence
      // over an earlier build failure.
      TRY(visitor(std::move(*parsed)));
    }
    if (progress) progress(static_cast<int64_t>(i) + 1, total);
  }
  if (first_failure) return base::Fail(*first_failure);
  return base::Ok();
}

}  // namespace strovia::parsers::dbwalk
