/*
 * Turns the command's options into one import and reports it as plain text lines. runImport parses
 * and checks everything it can without touching the data directory, then importUnderLock takes the
 * lock, opens the archive, loads the machine identity and picks a route. A plain directory goes to
 * runImportDirectory; a single file, or a directory that stands for a database, goes to the
 * importer. Both routes share the store, the resolved data directory and the machine ID, and both
 * prefix their errors with "import failed".
 */
#include "cli/internal/cli/import_command.h"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>

#include "cli/internal/clibase/build_info.h"
#include "cli/internal/clibase/datadir.h"
#include "cli/internal/clibase/flagset.h"
#include "cli/internal/lifecycle/deletion.h"
#include "cli/internal/lifecycle/lifecycle_lock.h"
#include "cli/internal/lifecycle/opener.h"
#include "core/agents/agents.h"
#include "core/base/files.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/importer/importer.h"
#include "core/machine/identity.h"
#include "core/retrieval/embeddings.h"
#include "core/schema/schema.h"

namespace strovia::cli {

namespace {

// Smallest gap between two throttled lines; the test is >=, so a call exactly 250 ms after the
// last line prints and one at 249 ms does not.
constexpr base::Duration kProgressInterval = 250 * base::kMillisecond;

// Without --preserve-raw the path is empty, which both routes pass on as their BlobDir.
std::string rawBlobDir(std::string_view data_dir, bool preserve_raw) {
  return preserve_raw ? base::filepath::Join(data_dir, "blobs") : std::string();
}

}  // namespace

// A word that names no agent answers false, since Find gives null for it.
bool isDatabaseSource(std::string_view source_type) {
  const agents::Agent* agent = agents::Find(source_type);
  return agent != nullptr && agent->Database != nullptr;
}

// The gap is measured from the last printed line, not the last call, because last_ moves only past
// the early return. With a line at 0 ms, calls at 100 and 249 ms are dropped, the one at 250 ms
// prints, and the next gap starts there.
void ImportProgressPrinter::operator()(int64_t done, int64_t total) {
  const base::Time now = clock_.Now();
  const bool due = last_.IsZero() || now.Sub(last_) >= kProgressInterval;
  if (done != 0 && done != total && !due) return;
  last_ = now;
  // The callback knows only done and total, so done fills both counts and the skipped and failed
  // fields are constant zeros.
  out_ << fmt::format(
      "progress source_total={} source_processed={} imported={} skipped=0 failed=0 unit=sessions\n",
      total, done, done);
  out_.flush();  // a program that runs the command reads these as they come
}

// Carries real skipped and failed counts, and no unit field, which is how a reader tells these
// lines from the session ones. The flush serves the same live reader.
void printReconcileProgress(std::ostream& out, const capture::ReconcileProgress& p) {
  out << fmt::format(
      "progress source_total={} source_processed={} imported={} skipped={} failed={}\n", p.Total,
      p.Done, p.Imported, p.Skipped, p.Failed);
  out.flush();
}

// Takes no lock itself: the caller must hold the archive lock and keep the store open until this
// returns. There are two ways to fail: a pass that breaks off returns its error with no summary,
// while a completed pass with failed files prints summary and file lines first.
base::Status runImportDirectory(const base::Context& ctx, sqlite::Store* store,
                                const ImportDirectoryRequest& request, std::ostream& out,
                                std::ostream& err) {
  auto source_type = schema::ParseSourceType(request.SourceWord);
  if (!source_type) {
    return base::Fail(base::Wrap(source_type.error(), "import failed"));
  }
  // Trimmed once because it goes in twice, on the source entry and on the reconciler itself.
  const std::string source_name(base::TrimSpace(request.SourceName));
  capture::Reconciler reconciler{
      .Store = store,
      .Sources = {{.SourceType = *source_type, .Root = request.Path, .SourceName = source_name}},
      .SourceName = source_name,
      .AccountHint = std::string(base::TrimSpace(request.AccountHint)),
      .MachineID = request.MachineID,
      .BlobDir = rawBlobDir(request.DataDir, request.PreserveRaw),
      .Embedder = retrieval::DataDirEmbedder(request.DataDir),
      // The user asked for these files: one that failed before is tried
      // again, and counts as failed until it imports.
      .RetryQuarantined = true,
  };
  if (request.Progress) {
    // Captures the stream by reference; the reconciler holding the callback is local, so it is
    // gone before the caller's stream.
    reconciler.Progress = [&out](const capture::ReconcileProgress& p) {
      printReconcileProgress(out, p);
    };
  }
  capture::ReconcileResult result = reconciler.Reconcile(ctx);
  // Progress lines may already be out by now, so a reader must not take them as a sign of success.
  if (!result.Status) {
    return base::Fail(base::Wrap(result.Status.error(), "import failed"));
  }
  const capture::ReconcileSummary& summary = result.Summary;
  out << fmt::format("imported {} directory {}: scanned={} imported={} skipped={} failed={}\n",
                     request.SourceWord, request.Path, summary.Scanned, summary.Imported,
                     summary.Skipped, summary.Failed);
  for (const capture::MergedFile& m : summary.Merged) out << capture::DescribeMerge(m) << "\n";
  // Failures go to the error stream, keeping the output stream to progress, summary and merge
  // lines.
  for (const capture::FileError& file : summary.Errors) {
    err << fmt::format("import failed: {} {}: {}\n", file.SourceType, file.Path,
                       file.Err.message());
  }
  // Each failed file has had its line; the command still fails.
  if (summary.Failed > 0) return base::Fail(clibase::Reported());
  return base::Ok();
}

namespace {

struct ImportRequest {
  std::string word;  // trimmed, lower-cased
  std::string path;  // as given
  std::string data_dir;
  // Still untrimmed, like the account hint; each route trims them when it fills its own options.
  std::string source_name;
  std::string account_hint;
  bool preserve_raw = false;
  bool progress = false;
};

// Everything after the option checks: lock, open, identity, then the
// route; the archive closes before the lock goes.
base::Status importUnderLock(const ImportRequest& req, bool is_dir, std::ostream& out,
                             std::ostream& err) {
  // Must stay a named local declared before the archive: locals are destroyed in reverse order,
  // and that is what closes the archive while the lock is still held.
  auto lock = lifecycle::tryAcquireArchiveLifecycleLock(req.data_dir);
  if (!lock) return base::Fail(base::Wrap(lock.error(), "import failed"));
  // Checked under the lock and before the open, so a data directory whose deletion is unfinished
  // gets no new database or identity file.
  if (auto st = lifecycle::requireArchiveDeletionComplete(req.data_dir); !st) {
    return base::Fail(base::Wrap(st.error(), "import failed"));
  }
  auto archive = lifecycle::openCLIStore(req.data_dir);
  if (!archive) return base::Fail(base::Wrap(archive.error(), "import failed: open local store"));
  // Files of the data directory are named from the resolved path, the one
  // the lock and the archive use.
  const std::string& data_dir = archive->dataDir();
  // Comes after the open, so an import refused earlier leaves no identity behind. Both routes pass
  // the ID on as MachineID.
  auto identity = machine::LoadOrCreate(data_dir);
  if (!identity) return base::Fail(base::Wrap(identity.error(), "import failed: machine identity"));

  const base::Context ctx = base::Context::Background();
  std::string path = req.path;
  const agents::Agent* agent = agents::Find(req.word);
  // Order matters: the agent with a named import file must be tested before the plain directory
  // case. For hermes, ~/.hermes becomes ~/.hermes/state.db and falls through to the single-file
  // import below; any other directory returns from the second branch.
  if (is_dir && agent != nullptr && !agent->DirectoryImportFile.empty()) {
    // The agent's home directory stands for its database; the importer
    // reports a missing one.
    path = base::filepath::Join(path, agent->DirectoryImportFile);
  } else if (is_dir) {
    return runImportDirectory(ctx, &archive->store(),
                              {.SourceWord = req.word,
                               .Path = path,
                               .DataDir = data_dir,
                               .MachineID = identity->ID,
                               .SourceName = req.source_name,
                               .AccountHint = req.account_hint,
                               .PreserveRaw = req.preserve_raw,
                               .Progress = req.progress},
                              out, err);
  }

  importer::ImportOptions options{
      .SourceType = req.word,
      .SourceName = std::string(base::TrimSpace(req.source_name)),
      // Known by the name capture finds it by: "./x.jsonl" and the same
      // file found in a pass are one copy, not two.
      .Path = importer::SourceFileIdentity(path),
      .AccountHint = std::string(base::TrimSpace(req.account_hint)),
      .MachineID = identity->ID,
      .BlobDir = rawBlobDir(data_dir, req.preserve_raw),
      .Embedder = retrieval::DataDirEmbedder(data_dir),
  };
  // The printer starts with no line recorded, so its first call is due whatever done is.
  if (req.progress) options.Progress = ImportProgressPrinter(out);
  auto result = importer::ImportFile(ctx, &archive->store(), std::move(options));
  if (!result) return base::Fail(base::Wrap(result.error(), "import failed"));
  // Chosen by the source type, not by whether a directory was given, so naming state.db directly
  // yields the same summary. A database has many sessions, hence a count where a single file shows
  // its session ID.
  if (isDatabaseSource(result->SourceType)) {
    out << fmt::format(
        "imported {} source {}: {} sessions, {} messages, {} events, {} chunks, {} redactions, {} "
        "artifacts\n",
        result->SourceType, path, result->Sessions, result->Messages, result->Events,
        result->Chunks, result->Redactions, result->Artifacts);
  } else {
    out << fmt::format(
        "imported {} session {}: {} messages, {} events, {} chunks, {} redactions, {} artifacts\n",
        result->SourceType, result->SessionID, result->Messages, result->Events, result->Chunks,
        result->Redactions, result->Artifacts);
  }
  // The merge line reuses the message count of the summary above as the number added.
  if (result->Merged) {
    out << capture::DescribeMerge({.SourceType = result->SourceType,
                                   .Path = path,
                                   .SessionID = result->SessionID,
                                   .Added = result->Messages,
                                   .Duplicates = result->Duplicates})
        << "\n";
  }
  return base::Ok();
}

}  // namespace

// Every check here ends in exit status 2 and runs before the lock is taken, so a mistyped command
// creates neither lock file nor data directory.
base::Status runImport(const Args& args, std::ostream& out, std::ostream& err) {
  auto fs = clibase::newFlagSet("import", err);
  std::string source, path, data_dir, account_hint, source_name;
  bool preserve_raw = false, progress = false;
  fs->StringVar(&source, "source", "", "source type to import");
  fs->StringVar(&path, "path", "", "file or directory path to import");
  fs->StringVar(&data_dir, "data-dir", clibase::defaultDataDir(), "local Strovia data directory");
  fs->BoolVar(&preserve_raw, "preserve-raw", false,
              "preserve local raw source snapshots (uses additional disk space)");
  fs->BoolVar(&progress, "progress", false, "emit machine-readable import progress");
  fs->StringVar(&account_hint, "account-hint", "local", "source profile or account label");
  fs->StringVar(&source_name, "source-name", "", "user-facing source name");
  // The flag set was given err and has already written its message and usage there, so only the
  // status is passed on.
  if (!clibase::parseFlags(*fs, args)) return base::Fail(clibase::Reported(kStatusUsage));

  // " CODEX " becomes "codex" here; the unsupported-source error below still quotes the text
  // exactly as typed.
  const std::string word = base::ToLower(base::TrimSpace(source));
  if (word.empty()) {
    return base::Fail(clibase::UsageError("import failed: --source is required"));
  }
  if (!clibase::isSourceWord(word)) {
    return base::Fail(
        clibase::UsageError("import failed: unsupported source " + base::Quote(source)));
  }
  // Trimming serves only this emptiness test; the path goes on untouched, so names with outer
  // spaces still work.
  if (base::TrimSpace(path).empty()) {
    return base::Fail(clibase::UsageError("import failed: --path is required"));
  }
  // Answers two questions at once: whether the path can be examined, and whether it is a
  // directory, which decides the route later.
  auto info = base::Stat(path);
  if (!info) {
    return base::Fail(
        clibase::UsageError(base::Wrapf(info.error(), "import failed: path {}", path)));
  }
  return importUnderLock({.word = word,
                          .path = path,
                          .data_dir = data_dir,
                          .source_name = source_name,
                          .account_hint = account_hint,
                          .preserve_raw = preserve_raw,
                          .progress = progress},
                         info->IsDir(), out, err);
}

}  // namespace strovia::cli
