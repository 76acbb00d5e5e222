// The reconciler keeps the archive up to date with the agents' files. One
// pass discovers every source file of the configured roots, compares each
// file's watermark and parser version with the import state stored for it,
// imports new and changed files, re-imports a bounded number of unchanged
// files whose stored import is stale (backfill), quarantines files that a
// parser reports malformed so that they are parsed again only when they
// change (each pass still counts them failed), refreshes Codex thread
// titles, and turns the full-text index's automatic merging back on once no
// backfill is left.
//
//   capture::Reconciler r{.Store = store.get(), .Sources = sources, .BlobDir = blobs};
//   auto summary = r.Reconcile(ctx);          // one pass
//   base::Status s = r.Run(ctx, 5 * base::kSecond, print_summary);
//
// A Reconciler holds no state between passes: what a pass knows comes from
// discovery and from the archive's import-state and import-failure rows. A
// pass over many files reads the stored states with one query, so a file
// found unchanged costs a hash lookup and a comparison of two texts on top
// of its discovery (a few microseconds); a pass over a few files reads their
// rows one by one.
//
// Runs on the caller's thread, takes no locks, and calls its callbacks
// synchronously on that thread. One process runs one pass at a time; the
// archive arbitrates writes of other processes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/time.h"
#include "core/capture/discover.h"
#include "core/capture/source_config.h"
#include "core/llm/embedder.h"
#include "core/store/sqlite/store.h"

namespace strovia::events {
class Bus;
}

namespace strovia::capture {

// Backfill files per pass when Reconciler::MaxBackfill is 0 or less.
inline constexpr int64_t kDefaultMaxBackfill = 32;
// The wait between passes of Run when its interval is 0 or less.
inline constexpr base::Duration kDefaultPollInterval = 5 * base::kSecond;

// One file that failed within a pass.
struct FileError {
  std::string SourceType;
  std::string Path;
  base::Error Err;
};

// A file whose session rows of another file already held: its messages
// were added to that session, not put in the place of the other file's.
struct MergedFile {
  std::string SourceType;
  std::string Path;
  std::string SessionID;
  int64_t Added = 0;       // messages of the file added
  int64_t Duplicates = 0;  // messages of the file the archive already held
};

// The line a command prints for such a file.
std::string DescribeMerge(const MergedFile& m);

struct ReconcileSummary {
  int64_t Scanned = 0;   // discovered files
  int64_t Imported = 0;  // imported successfully, backfills included
  int64_t Skipped = 0;   // found up to date and imported
  int64_t Failed = 0;    // always Errors.size()
  // Files set aside as malformed (quarantined) and not changed since, when
  // RetryQuarantined is unset: the same parser would fail the same bytes
  // again, so they are counted here and not in Failed until they change.
  // Those set aside in this pass are listed in NewlyQuarantined as well.
  int64_t Quarantined = 0;
  std::vector<FileError> NewlyQuarantined;
  // Entries that discovery passed over (a link to nothing, a file removed
  // after the listing, a directory or root that cannot be read); counted in
  // Failed and listed first in Errors as well.
  int64_t Unreadable = 0;
  int64_t Backfilled = 0;  // backfill files imported successfully
  // Backfill left for later passes: the files beyond the limit plus the
  // backfills that failed.
  int64_t BackfillPending = 0;
  std::vector<FileError> Errors;   // in the order they happened
  std::vector<MergedFile> Merged;  // in the order they happened
  // Configured roots that are not there (or of the wrong kind): a note for
  // each, never a failure (Discovery::PassedOver).
  std::vector<FileError> PassedOver;
};

// Handed to the progress callback after each file (and once at the start
// with zeros). Done ends at Total less the backfill left beyond the limit.
struct ReconcileProgress {
  int64_t Total = 0;
  int64_t Done = 0;
  int64_t Imported = 0;
  int64_t Skipped = 0;
  int64_t Failed = 0;
};

// What one pass gives: its summary, and its own failure (store missing,
// discovery, or the title update). Per-file failures are in the summary.
struct ReconcileResult {
  ReconcileSummary Summary;
  base::Status Status;
};

// The pause between two passes: waits `d` or until ctx ends; an error once
// ctx has ended.
using PassWaiter = std::function<base::Status(const base::Context& ctx, base::Duration d)>;

struct Reconciler {
  sqlite::Store* Store = nullptr;  // required; not owned
  std::vector<SourceConfig> Sources;
  // How discovery treats the roots (DiscoverOptions): set when Sources come
  // from the sources file, so that a configured root that went missing is
  // reported on every pass while the other sources are still captured.
  DiscoverOptions Roots;
  // Identity for files whose own is blank after trimming; the account hint
  // and machine id fall back further to "local" and "machine_unconfigured".
  std::string SourceName;
  std::string AccountHint;
  std::string MachineID;
  // The blob store directory; blank after trimming turns raw-source
  // preservation off.
  std::string BlobDir;
  std::shared_ptr<const llm::Embedder> Embedder;  // may be null
  // "daemon.reconciled" and "session.imported" are published only when set.
  // Not owned; must outlive every pass.
  events::Bus* Bus = nullptr;
  // The pass time; unset means the system clock. Read once per pass.
  std::function<base::Time()> Now;
  std::function<void(const ReconcileProgress&)> Progress;  // may be unset
  int64_t MaxBackfill = 0;                                 // 0 or less: kDefaultMaxBackfill
  // Threads that parse files ahead of the one that writes them: 0 means one
  // per core, 1 parses each file in turn. The archive is the same either way.
  int ImportThreads = 0;
  // Unset (the daemon): a file quarantined as malformed is counted as
  // quarantined, not failed, and is not parsed again until it changes, so a
  // pass over it costs one read of the failure rows. Set (an import the user
  // asked for): it is tried again, and its failure counts as failed.
  bool RetryQuarantined = false;

  // One pass. Fails as a whole only with "store is required", the context's
  // end during discovery (zero summary), or a failure of the title update
  // (the summary so far); a root that cannot be read is one skipped entry. Every other failure
  // concerns one file or entry: it is counted in the summary and the pass goes on, so a context
  // that ends mid-pass makes the remaining files fail one by one.
  [[nodiscard]] ReconcileResult Reconcile(const base::Context& ctx) const;

  // Passes until the context ends, then OK. After each successful pass
  // `on_pass` (when set) gets its summary, and the next pass starts
  // `interval` (0 or less: kDefaultPollInterval) after the callback returns,
  // through `wait` (unset: a sleep that the context's end cuts short; a
  // caller that owns the schedule, or a test, supplies its own). A failed
  // pass ends Run with its error, unless the context ended meanwhile.
  base::Status Run(const base::Context& ctx, base::Duration interval,
                   const std::function<void(const ReconcileSummary&)>& on_pass = {},
                   const PassWaiter& wait = {}) const;
};

namespace internal {

// A file's identity with the Reconciler's fallbacks: the file's own value
// when not blank after trimming, else the Reconciler's when not blank, else
// "local" / "machine_unconfigured" (the source name has no last fallback).
std::string fileSourceName(const Reconciler& r, const SourceFile& f);
std::string fileAccountHint(const Reconciler& r, const SourceFile& f);
std::string fileMachineID(const Reconciler& r, const SourceFile& f);

// Records a malformed file: keeps a copy or failure bundle when raw
// preservation is on (not for conductor and hermes), writes the import
// failure, and, except for conductor and hermes, pins the import state to
// the failing watermark so the file is skipped until it changes. `stored` is
// the file's stored state, when found. A failure to keep the copy writes
// nothing.
base::Status quarantineFailure(const Reconciler& r, const SourceFile& file,
                               const base::Error& import_err, const base::Time& pass_time,
                               const sqlite::ImportState* stored, std::string_view parser_version);

// The copy of a malformed source kept in the blob store.
struct KeptFailureSource {
  std::string ContentHash;  // "sha256:<hex>" of the kept bytes
  std::string BlobPath;     // absolute
  int64_t Bytes = 0;
  std::string BundleFormat;  // the failure bundle's format tag; blank for a plain copy
};

// Keeps a malformed source: the failure bundle of a T3 Code or OpenCode
// database or of an OpenCode legacy session (".json"), else a copy of the
// file under its own extension. Errors: "build T3 Code failure bundle: ...",
// "build OpenCode failure bundle: ...", "build legacy OpenCode failure
// bundle: ...", and the blob store's errors unchanged.
base::Result<KeptFailureSource> preserveFailureSource(std::string_view blob_dir,
                                                      std::string_view source_type,
                                                      std::string_view path);

}  // namespace internal
}  // namespace strovia::capture
