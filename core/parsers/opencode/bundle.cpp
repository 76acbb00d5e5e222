// The OpenCode failure bundle: a self-contained copy of a database that
// failed to parse, written as one JSON document and read back by walking the
// copy in a private temporary directory.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <tuple>

#include "core/base/context.h"
#include "core/base/encoding.h"
#include "core/base/files.h"
#include "core/base/json/record.h"
#include "core/base/json/writer.h"
#include "core/base/path.h"
#include "core/base/sql/sql.h"
#include "core/base/text.h"
#include "core/parsers/dbwalk/dsn.h"
#include "core/parsers/opencode/bundle_internal.h"
#include "core/parsers/opencode/opencode.h"
#include "core/parsers/temp_dir.h"

namespace strovia::parsers::opencode {
namespace internal {
namespace {

// One file carried inside the bundle; data holds the content as Base64 text, not raw bytes.
struct failureBundleFile {
  std::string name;
  std::string data;
};
// The unnamed pointer only selects the overload by type. The key strings are the stored format:
// renaming one changes how existing bundles decode.
constexpr auto JsonFields(const failureBundleFile*) {
  return std::tuple{json::Field{"name", &failureBundleFile::name},
                    json::Field{"data", &failureBundleFile::data}};
}

// The JSON document itself. buildFailureBundle leaves wal and shm unset, since its snapshot is a
// single complete database file, but ParseFailureBundleFile accepts bundles that carry them.
struct failureBundle {
  std::string format;
  std::string original_source_path;
  failureBundleFile database;
  std::optional<failureBundleFile> wal;
  std::optional<failureBundleFile> shm;
};
constexpr auto JsonFields(const failureBundle*) {
  using B = failureBundle;
  return std::tuple{json::Field{"format", &B::format},
                    json::Field{"original_source_path", &B::original_source_path},
                    json::Field{"database", &B::database},
                    json::Field{"wal", &B::wal, json::kOmitEmpty},
                    json::Field{"shm", &B::shm, json::kOmitEmpty}};
}

// SQLite progress handler: a nonzero result interrupts the running statement. arg points at a
// local of sqliteSnapshot, so the handler has to be removed before that local goes away.
int InterruptPastDeadline(void* arg) {
  auto* deadline = static_cast<std::chrono::steady_clock::time_point*>(arg);
  return std::chrono::steady_clock::now() >= *deadline ? 1 : 0;
}

}  // namespace

// Swaps the query of the read-only DSN for its own and keeps the encoded path. It depends on
// ReadOnlyDSN producing a query, because erase throws if no "?" is found.
std::string failureSnapshotDSN(std::string_view absolute_path) {
  std::string dsn = dbwalk::ReadOnlyDSN(absolute_path);
  // The path part is percent-encoded, so the first "?" starts the query.
  dsn.erase(dsn.find('?'));
  // %28 and %29 are parentheses, so the value reads busy_timeout(5000). SQLite's own URI parsing
  // acts on mode=ro but not on _pragma; sqliteSnapshot passes the same 5000 ms in its open
  // options.
  return dsn + "?_pragma=busy_timeout%285000%29&mode=ro";
}

// Returns the bytes of a consistent copy made by VACUUM INTO, which includes committed changes
// still sitting in the write-ahead log. The limit covers just the copy, not opening the source or
// reading the result back.
base::Result<std::string> sqliteSnapshot(const std::string& absolute_path,
                                         std::chrono::milliseconds limit) {
  auto made = parsers::ScopedTempDir::Create("strovia-opencode-snapshot-");
  if (!made)
    return base::Fail(base::Wrap(made.error(), "create opencode failure snapshot directory"));
  const parsers::ScopedTempDir dir = std::move(*made);
  // VACUUM INTO refuses a target that already has content, hence a name in a newly made directory.
  std::string target = base::filepath::Join(dir.path(), "opencode.db");

  sql::OpenOptions options;
  options.flags = SQLITE_OPEN_READONLY;
  options.uri = true;
  options.busy_timeout_ms = 5000;
  auto db = sql::Connection::Open(failureSnapshotDSN(absolute_path), options);
  // SQLite opens the file at once, where a lazy connection would meet a
  // missing or unreadable file only at the copy: it is the copy that failed.
  if (!db)
    return base::Fail(base::Wrap(db.error(), "snapshot opencode database for failure bundle"));

  // Started after the open, so time spent there does not use up the limit.
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Checked every few dozen virtual-machine steps: the clock read is cheap
  // next to the copy's page writes.
  ::sqlite3_progress_handler(db->handle(), 64, InterruptPastDeadline, &deadline);
  // The lambda confines TRY's early return, so the handler is removed on failure too, and st is
  // out of scope before the connection is closed.
  base::Status copied = [&]() -> base::Status {
    // Binding the target as a parameter avoids quoting the path inside the SQL text.
    sql::Statement st = TRY(db->Prepare("VACUUM INTO ?"));
    st.BindText(1, target);
    return st.Run();
  }();
  ::sqlite3_progress_handler(db->handle(), 0, nullptr, nullptr);
  if (!copied) {
    (void)db->Close();  // the copy's failure is the one to report
    // An interrupted copy reports whatever statement it stopped in; the
    // time limit is the cause worth naming.
    base::Error cause = std::chrono::steady_clock::now() >= deadline
                            ? base::JoinMessage(base::ErrDeadlineExceeded.message(),
                                                base::ErrDeadlineExceeded, copied.error())
                            : copied.error();
    return base::Fail(base::Wrap(cause, "snapshot opencode database for failure bundle"));
  }
  base::Status closed = db->Close();
  if (!closed)
    return base::Fail(base::Wrap(closed.error(), "close opencode failure snapshot source"));
  // Must happen before dir goes out of scope, since the copy lives in it.
  auto bytes = base::ReadFile(target);
  if (!bytes) return base::Fail(base::Wrap(bytes.error(), "read opencode failure snapshot"));
  return bytes;
}

// Creates a new file readable and writable by its owner alone. O_EXCL makes an existing path an
// error instead of overwriting it. After a failed write the partial file stays for the owner of
// the directory to remove.
base::Status writeBundleFile(const std::string& path, std::string_view bytes) {
  auto fail = [](const base::Error& err) {
    return base::Fail(base::Wrap(err, "materialize opencode failure bundle"));
  };
  base::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return fail(base::ErrnoError("open", path, errno));
  if (base::Status written = base::WriteAll(fd.get(), bytes, path); !written)
    return fail(written.error());
  // Release hands over the descriptor so that fd does not close it a second time. The result is
  // checked because some file systems report a failed write only at close.
  if (::close(fd.Release()) != 0) return fail(base::ErrnoError("close", path, errno));
  return base::Ok();
}

}  // namespace internal

base::Result<std::string> BuildFailureBundle(std::string_view database_path) {
  return internal::buildFailureBundle(database_path, internal::kFailureSnapshotLimit);
}

namespace internal {

// Goes from path to snapshot to Base64 to indented JSON. Any failing step returns its error and no
// partial bundle.
base::Result<std::string> buildFailureBundle(std::string_view database_path,
                                             std::chrono::milliseconds limit) {
  // Trimming serves only this check; a path with outer spaces is used with them.
  if (base::TrimSpace(database_path).empty()) {
    return base::Fail(base::NewError("opencode database path is required"));
  }
  auto absolute = base::filepath::Abs(database_path);
  if (!absolute) return base::Fail(base::Wrap(absolute.error(), "resolve opencode database path"));
  std::string bytes = TRY(sqliteSnapshot(*absolute, limit));

  failureBundle bundle;
  bundle.format = std::string(kFailureBundleFormat);
  bundle.original_source_path = *absolute;
  bundle.database.name = base::filepath::Base(*absolute);
  // Database pages are binary and JSON strings are text. Base64 turns 3 bytes into 4 characters,
  // so a 3 MB snapshot takes 4 MB here.
  bundle.database.data = base::Base64Encode(bytes);
  std::string out;
  json::Writer w(out, {.indent = true, .trailing_newline = true});
  json::EncodeValue(w, bundle);
  base::Status finished = w.Finish();
  if (!finished) return base::Fail(base::Wrap(finished.error(), "encode opencode failure bundle"));
  return out;
}

}  // namespace internal

// Matched separates two kinds of outcome. Until the format string is recognised, a file that is
// not such a bundle returns early without an error being set; afterwards every failure is stored
// in Sessions. An unreadable file is an error without a match.
FailureBundleParse ParseFailureBundleFile(std::string_view path, const ParseOptions& options) {
  FailureBundleParse result;
  auto text = base::ReadFile(path);
  if (!text) {
    result.Sessions = base::Fail(base::Wrap(text.error(), "open opencode failure bundle"));
    return result;
  }
  auto doc = json::Parse(*text);
  if (!doc || !doc->root().IsObject()) return result;
  json::Value format = doc->root().FindFold("format");
  if (!format.IsString() || format.String() != kFailureBundleFormat) return result;
  result.Matched = true;

  const std::string file_name = base::filepath::Base(path);
  internal::failureBundle bundle;
  // decoded is carried through the steps below, each of which runs only while it is still good, so
  // the first failure is the one reported.
  base::Status decoded = json::DecodeValue(doc->root(), bundle);
  std::string database;
  std::optional<std::string> wal;
  std::optional<std::string> shm;
  auto decode_file = [&](const std::optional<internal::failureBundleFile>& file,
                         std::optional<std::string>& out) -> base::Status {
    // An absent file is fine and leaves out unset, so no sidecar is written for it.
    if (!file) return base::Ok();
    out = TRY(base::Base64Decode(file->data));
    return base::Ok();
  };
  if (decoded) {
    auto db_bytes = base::Base64Decode(bundle.database.data);
    decoded = db_bytes ? base::Status() : base::Status(base::Fail(db_bytes.error()));
    if (db_bytes) database = std::move(*db_bytes);
  }
  if (decoded) decoded = decode_file(bundle.wal, wal);
  if (decoded) decoded = decode_file(bundle.shm, shm);
  if (!decoded) {
    result.Sessions = base::Fail(MalformedErrorf("parse opencode failure bundle {}: {}", file_name,
                                                 std::string(decoded.error().message())));
    return result;
  }
  // Needs its own check because SQLite opens a zero-byte file as a valid empty database.
  if (database.empty()) {
    result.Sessions = base::Fail(
        MalformedErrorf("parse opencode failure bundle {}: missing database bytes", file_name));
    return result;
  }

  auto made = parsers::ScopedTempDir::Create("strovia-opencode-bundle-");
  if (!made) {
    result.Sessions = base::Fail(base::Wrap(made.error(), "materialize opencode failure bundle"));
    return result;
  }
  // Has to stay alive until WalkDatabase returns, as the walk reads files inside it.
  const parsers::ScopedTempDir dir = std::move(*made);
  // The name is fixed; the one stored in the bundle plays no part in the path.
  const std::string db_path = base::filepath::Join(dir.path(), "opencode.db");
  base::Status written = internal::writeBundleFile(db_path, database);
  // SQLite finds these by adding -wal and -shm to the database's path, so they must be in place
  // before the walk opens it.
  if (written && wal) written = internal::writeBundleFile(db_path + "-wal", *wal);
  if (written && shm) written = internal::writeBundleFile(db_path + "-shm", *shm);
  if (!written) {
    result.Sessions = base::Fail(written.error());
    return result;
  }

  // Passed to the walk as the source path in place of the temporary one. A blank original path
  // falls back to the path of the bundle.
  std::string source_path(base::TrimSpace(bundle.original_source_path));
  if (source_path.empty()) source_path = std::string(path);
  std::vector<ParsedSession> sessions;
  base::Status walked = WalkDatabase(
      db_path, source_path,
      [&](ParsedSession parsed) {
        sessions.push_back(std::move(parsed));
        return base::Ok();
      },
      options);
  // Sessions gathered before the failure are dropped; the caller gets the error alone.
  if (!walked) {
    result.Sessions = base::Fail(walked.error());
    return result;
  }
  result.Sessions = std::move(sessions);
  return result;
}

}  // namespace strovia::parsers::opencode
