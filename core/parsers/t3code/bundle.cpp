// The T3 Code failure bundle: a consistent copy of a database that failed to
// parse, kept as one JSON document, and its replay.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/context.h"
#include "core/base/encoding.h"
#include "core/base/files.h"
#include "core/base/json/record.h"
#include "core/base/json/writer.h"
#include "core/base/path.h"
#include "core/base/sql/sql.h"
#include "core/base/text.h"
#include "core/parsers/dbwalk/dsn.h"
#include "core/parsers/t3code/bundle_internal.h"
#include "core/parsers/t3code/t3code.h"

namespace strovia::parsers::t3code {
namespace internal {

std::string failureSnapshotDSN(std::string_view absolute_path) {
  // The walk's connection string with the query-only setting left out: the
  // source stays read-only through mode=ro, and VACUUM INTO may write its copy.
  std::string dsn = dbwalk::ReadOnlyDSN(absolute_path);
  // Needs a "?" in the string: without one, find gives npos and resize throws.
  dsn.resize(dsn.find('?'));  // the path is escaped: its first "?" starts the query
  // %28 and %29 are escaped parentheses, so the value reads busy_timeout(5000), the same five
  // seconds that sqliteSnapshot sets in its options.
  return dsn + "?_pragma=busy_timeout%285000%29&mode=ro";
}

// O_EXCL makes the call fail if the path already exists, so nothing is overwritten or followed
// through a link, and mode 0600 keeps the database contents to the owner.
base::Status writeBundleFile(const std::string& path, std::string_view data) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) return base::Fail(base::ErrnoError("open", path, errno));
  base::Status written = base::WriteAll(fd.get(), data, path);
  if (!written) return written;  // closed by fd
  // Release comes first so that fd does not close the same descriptor again. The result is checked
  // because a delayed write error may be reported only at close.
  if (::close(fd.Release()) != 0) return base::Fail(base::ErrnoError("close", path, errno));
  return base::Ok();
}

// Copies the database with VACUUM INTO, then reads the copy whole. Reading the source file
// directly could catch a half-finished write or miss commits still in the write-ahead log; the
// statement works from one consistent read transaction. The temporary directory has to stay in
// scope until the copy is read.
base::Result<std::string> sqliteSnapshot(const std::string& absolute_path, base::Duration timeout) {
  auto dir = PrivateTempDir::Create("strovia-t3-code-snapshot-");
  if (!dir) return base::Fail(base::Wrap(dir.error(), "create T3 Code failure snapshot directory"));
  std::string copy = base::filepath::Join(dir->path(), "state.sqlite");
  // Made empty and private first: VACUUM INTO fills an empty file, and would
  // otherwise create it with the process's default mode.
  if (auto made = writeBundleFile(copy, ""); !made) {
    return base::Fail(base::Wrap(made.error(), "snapshot T3 Code database for failure bundle"));
  }

  sql::OpenOptions options;
  options.flags = SQLITE_OPEN_READONLY;
  options.uri = true;
  options.untrusted = true;
  options.busy_timeout_ms = 5000;
  auto db = sql::Connection::Open(failureSnapshotDSN(absolute_path), options);
  if (!db) return base::Fail(base::Wrap(db.error(), "open T3 Code database for failure snapshot"));

  // SQLite asks every 100 virtual-machine steps whether to stop.
  base::Context deadline = base::Context::Background().WithTimeout(timeout);
  ::sqlite3_progress_handler(
      db->handle(), 100, [](void* ctx) { return static_cast<base::Context*>(ctx)->Done() ? 1 : 0; },
      &deadline);
  // The lambda collects each outcome, early returns from TRY included, so that the progress
  // handler is always removed before the result is looked at. The handler holds a pointer to the
  // local deadline and must not outlive it.
  base::Status vacuumed = [&]() -> base::Status {
    if (deadline.Done()) return base::Fail(base::ErrDeadlineExceeded);
    sql::Statement st = TRY(db->Prepare("VACUUM INTO ?"));
    // Bound as a parameter, so quotes in the temporary path need no escaping.
    st.BindText(1, copy);
    base::Status ran = st.Run();
    // A stop asked for by the handler arrives as an SQLite interrupt error; it is reported as the
    // deadline error instead.
    if (!ran && deadline.Done()) return base::Fail(base::ErrDeadlineExceeded);
    return ran;
  }();
  ::sqlite3_progress_handler(db->handle(), 0, nullptr, nullptr);
  if (!vacuumed) {
    (void)db->Close();  // the snapshot failure is the one to report
    return base::Fail(base::Wrap(vacuumed.error(), "snapshot T3 Code database for failure bundle"));
  }
  // A failed close fails the whole snapshot, even though the copy has been written by then.
  if (auto closed = db->Close(); !closed) {
    return base::Fail(base::Wrap(closed.error(), "close T3 Code failure snapshot source"));
  }
  auto bytes = base::ReadFile(copy);
  if (!bytes) return base::Fail(base::Wrap(bytes.error(), "read T3 Code failure snapshot"));
  return bytes;
}

}  // namespace internal

namespace {

// Starts to count once the source database is open, so it limits the copy and not the opening.
constexpr base::Duration kSnapshotTimeout = 30 * base::kSecond;

struct BundleFile {
  std::string name;
  // Base64 text, because a JSON string cannot hold arbitrary bytes.
  std::string data;
};
constexpr auto JsonFields(const BundleFile*) {
  return std::tuple{json::Field{"name", &BundleFile::name}, json::Field{"data", &BundleFile::data}};
}

struct Bundle {
  std::string format;
  std::string original_source_path;
  BundleFile database;
};
constexpr auto JsonFields(const Bundle*) {
  return std::tuple{json::Field{"format", &Bundle::format},
                    json::Field{"original_source_path", &Bundle::original_source_path},
                    json::Field{"database", &Bundle::database}};
}

// Decoded before the full Bundle, so a file of another format is told apart from a damaged bundle.
struct Probe {
  std::string format;
};
constexpr auto JsonFields(const Probe*) {
  return std::tuple{json::Field{"format", &Probe::format}};
}

}  // namespace

base::Result<std::string> BuildFailureBundle(std::string_view database_path) {
  if (base::TrimSpace(database_path).empty()) {
    return base::Fail(base::NewError("T3 Code database path is required"));
  }
  auto abs = dbwalk::AbsPath(database_path);
  if (!abs) return base::Fail(base::Wrap(abs.error(), "resolve T3 Code database path"));
  // The error is passed on as it is, since sqliteSnapshot has already named the failing step.
  std::string copy = TRY(internal::sqliteSnapshot(*abs, kSnapshotTimeout));

  Bundle bundle;
  bundle.format = std::string(kFailureBundleFormat);
  // Recorded in absolute form so that a replay can label its sessions with the original location,
  // whatever the working directory is then.
  bundle.original_source_path = *abs;
  bundle.database.name = base::filepath::Base(*abs);
  bundle.database.data = base::Base64Encode(copy);
  // Swapping with an empty string frees the buffer at once, where clear() may keep it. Base64 adds
  // a third, so 3 MB of database becomes 4 MB of text before encoding.
  std::string().swap(copy);  // the bytes and their text only, never three copies
  auto encoded = json::Marshal(bundle, {.indent = true, .trailing_newline = true});
  if (!encoded) return base::Fail(base::Wrap(encoded.error(), "encode T3 Code failure bundle"));
  return encoded;
}

// Replays a bundle by writing its database to a private directory and running the ordinary
// WalkDatabase over it, so sessions come out as they would from the agent's own database. The
// buffers are released step by step, because each one can be as large as the database.
FailureBundleParse ParseFailureBundleFile(std::string_view path, const ParseOptions& options) {
  FailureBundleParse result{.Matched = false, .Sessions = std::vector<ParsedSession>()};
  // Moves result out, so each call has to be returned at once.
  auto fail = [&](base::Error err) {
    result.Sessions = base::Fail(std::move(err));
    return std::move(result);
  };
  auto raw = base::ReadFile(path);
  if (!raw) return fail(base::Wrap(raw.error(), "open T3 Code failure bundle"));

  const std::string name = base::filepath::Base(path);
  // Declared outside the block so that the parsed document is gone before the Base64 text is
  // decoded.
  Bundle bundle;
  {
    auto doc = json::Parse(*raw);
    std::string().swap(*raw);  // the document keeps its own copy
    if (!doc || !doc->root().IsObject()) return result;
    Probe probe;
    if (!json::DecodeValue(doc->root(), probe) || probe.format != kFailureBundleFormat)
      return result;
    // Set before the full decode: a damaged bundle still belongs to this format, and the caller
    // must see the error instead of trying other readings.
    result.Matched = true;
    if (auto decoded = json::DecodeValue(doc->root(), bundle); !decoded) {
      return fail(MalformedErrorf("parse T3 Code failure bundle {}: {}", name, decoded.error()));
    }
  }
  auto data = base::Base64Decode(bundle.database.data);
  std::string().swap(bundle.database.data);
  if (!data)
    return fail(MalformedErrorf("parse T3 Code failure bundle {}: {}", name, data.error()));
  // Empty text is valid Base64, so a bundle without database bytes gets past the decode and is
  // stopped here.
  if (data->empty())
    return fail(MalformedErrorf("parse T3 Code failure bundle {}: missing database bytes", name));

  // WalkDatabase takes a path, so the bytes must go back to disk. dir stays in scope until the
  // walk is over.
  auto dir = internal::PrivateTempDir::Create("strovia-t3-code-bundle-");
  if (!dir) return fail(base::Wrap(dir.error(), "materialize T3 Code failure bundle"));
  std::string database = base::filepath::Join(dir->path(), "state.sqlite");
  if (auto written = internal::writeBundleFile(database, *data); !written) {
    return fail(base::Wrap(written.error(), "materialize T3 Code failure bundle"));
  }
  std::string().swap(*data);

  // Sessions carry the original path, not the temporary one; a blank entry falls back to the
  // bundle file's own path.
  std::string source_path(base::TrimSpace(bundle.original_source_path));
  if (source_path.empty()) source_path = std::string(path);
  std::vector<ParsedSession> sessions;
  base::Status walked = WalkDatabase(
      database, source_path,
      [&](ParsedSession parsed) {
        // The visitor accepts each session, so an error from the walk is never its own.
        sessions.push_back(std::move(parsed));
        return base::Ok();
      },
      options);
  // All or nothing: a walk that fails midway drops the sessions gathered so far, and its error is
  // returned without a prefix.
  if (!walked) return fail(walked.error());
  result.Sessions = std::move(sessions);
  return result;
}

}  // namespace strovia::parsers::t3code
