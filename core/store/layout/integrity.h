// Whether the archive file is whole: SQLite's quick check of its pages, and
// the test of whether an error is SQLite's word that a database is damaged.
// `doctor`, the capture daemon and the local API judge the archive with these
// alone, so the three never disagree about the same file.
//
//   auto checked = TRY(sqlite::QuickCheckArchive(path));
//   if (checked.Damaged()) return Refuse(sqlite::DamageText(path, checked));
//
// The check reads every page of the file (minutes for a large archive), so it
// is bounded in time and callers decide when it is worth its cost: at start,
// after a corruption error, and on a schedule of hours, never on every pass.
// It runs on a read-only connection of its own, so it neither waits for nor
// blocks the archive's writers. Thread-safe: nothing is shared between calls.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/time.h"
#include "core/store/sqlite/not_found.h"

namespace strovia::sqlite {

// How long one quick check may run before it stops with what it has read.
inline constexpr base::Duration kQuickCheckLimit = 10 * base::kSecond;

// What a quick check found.
struct QuickCheckResult {
  // At most ten findings, as SQLite words them (one line each); empty when
  // nothing was wrong in what was checked.
  std::vector<std::string> Problems;
  // The limit (or the caller's context) ended the check before the end of
  // the file: nothing wrong so far, the rest unread.
  bool CutShort = false;

  // Findings in what the archive can rebuild from its chunks, kept apart
  // from Problems: the full-text index (its own check's findings too) and
  // the embeddings with their search copy. The rest of the archive is whole
  // when only these have findings, and `strovia index rebuild` mends them.
  std::vector<std::string> FullText = {};
  std::vector<std::string> Embeddings = {};
  // The full-text index's own check did not run to its end: the limit came
  // first, or another writer held the archive for all of it.
  bool FullTextCutShort = false;

  bool Damaged() const { return !Problems.empty(); }
  bool RebuildableDamaged() const { return !FullText.empty() || !Embeddings.empty(); }
  // The first finding, with " (and N more)" when there are more.
  std::string Found() const;
};

// The command that rebuilds the full-text index and the embeddings.
inline constexpr char kRebuildCommand[] = "strovia index rebuild";

// SQLite's quick check of the database at `file`, on a read-only connection
// of its own, then the full-text index's own check (FTS5's integrity-check
// against the chunks), all stopped once `limit` has passed or `ctx` has
// ended. Findings of the quick check that lie only in the full-text index or
// the embeddings (each table checked on its own shows where) go to FullText
// and Embeddings, not Problems. The full-text check is a write statement to
// SQLite, though it changes nothing: it runs on a writable connection of its
// own and holds the archive's write lock while it reads (within the limit);
// it is passed over (FullTextCutShort) on an archive this process may not
// write or that another writer holds past the limit. A file too damaged to
// be walked at all is a finding (Damaged), not a failure. Fails only when
// the check cannot run (the file cannot be opened, the database is busy past
// the 5 s timeout).
// REQUIRES: the caller holds the archive's shared lock.
base::Result<QuickCheckResult> QuickCheckArchive(
    const std::string& file, base::Duration limit = kQuickCheckLimit,
    const base::Context& ctx = base::Context::Background());

// "archive damaged (<file>: <first finding> (and N more))": the words every
// command uses to refuse, or to report, a damaged archive.
std::string DamageText(const std::string& file, const QuickCheckResult& checked);

// "full-text index damaged (<first finding>); rebuild it with: strovia index
// rebuild" and the same for "embeddings", one line each ("; " between them);
// empty when neither has findings.
std::string RebuildableDamageText(const QuickCheckResult& checked);

// Whether `err` carries SQLite's result code for a damaged database file
// (SQLITE_CORRUPT) or a file that is not a database (SQLITE_NOTADB). Such an
// error may come from any database a command reads, an agent's included: it
// is a reason to check the archive, not proof that the archive is damaged.
bool IsCorruption(const base::Error& err);

// How often a long-running process checks its archive again.
inline constexpr base::Duration kArchiveCheckEvery = base::kHour;

// How a long-running process (the capture daemon, the local API) keeps its
// judgement of the archive without paying a whole check often: a check at
// start, again once `Every` has passed since the last, and sooner when a
// corruption error makes the archive suspect (at most once per
// `SuspectEvery`, since an agent's damaged database raises the same error on
// every pass until it changes). Damage once found is kept until Recheck finds
// the archive whole again. Thread-safe; checks run one at a
// time.
class ArchiveWatch {
 public:
  struct Options {
    base::Duration Limit = kQuickCheckLimit;          // of each check
    base::Duration Every = kArchiveCheckEvery;        // between scheduled checks
    base::Duration SuspectEvery = 5 * base::kMinute;  // between suspect checks
    const base::Clock* Clock = nullptr;               // null: the system clock; not owned
  };
  explicit ArchiveWatch(std::string file) : ArchiveWatch(std::move(file), Options{}) {}
  ArchiveWatch(std::string file, Options options) : file_(std::move(file)), options_(options) {}

  // Checks the archive when a check is due (none yet, `Every` passed, or
  // `suspect` and `SuspectEvery` passed) and returns the damage known after
  // it (DamageText), empty when none is known. A check that cannot run is
  // returned as its error and leaves the schedule as it was.
  base::Result<std::string> Check(bool suspect,
                                  const base::Context& ctx = base::Context::Background());
  // Checks the archive now, whatever is known, and keeps this verdict in
  // place of the last: how a process that stopped on damage learns that the
  // archive was repaired in place. A check that cannot run is returned as
  // its error and leaves the verdict as it was.
  base::Result<std::string> Recheck(const base::Context& ctx = base::Context::Background());
  // The damage known so far, empty when none; never checks.
  std::string Damage() const;
  // The damage of what the archive can rebuild (RebuildableDamageText) that
  // the last check found, empty when none; never checks.
  std::string RebuildableDamage() const;
  const std::string& file() const { return file_; }

 private:
  base::Time Now() const;

  const std::string file_;
  const Options options_;
  std::mutex checking_;  // held for a whole check
  mutable std::mutex mu_;
  base::Time last_;          // end of the last check that ran; zero: none yet
  std::string damage_;       // guarded by mu_
  std::string rebuildable_;  // guarded by mu_
};

// What to say when the archive cannot be written: SQLite's own text ("unable
// to open database file") names neither the file nor the reason.
// Why an archive at `path` cannot be written, when that is so: "archive %s
// is not writable (%s)" for the file, "archive directory %s is not writable
// (%s)" for the directory that holds it and its write-ahead log (a read-only
// mount, a directory without write permission). Empty when both can be
// written, or the path is ":memory:". Store::Open puts it in place of
// SQLite's text when it cannot open or write the archive.
std::string ArchiveWriteProblem(const std::string& path);

// `err`, a failure to open the archive, with its innermost cause (SQLite's
// bare "unable to open database file" or "attempt to write a readonly
// database") replaced by `problem`, the wrapping before it kept; the result
// still unwraps to `err`.
base::Error WithArchiveWriteProblem(const base::Error& err, std::string_view problem);

// Whether SQLite's check of the embeddings' tables (with their search copy)
// finds damage.
base::Result<bool> EmbeddingTablesDamaged(Store& store);
// Drops the embeddings' tables and makes them anew, empty: what damaged
// pages there held is made again by embedding the chunks.
base::Status ResetEmbeddings(Store& store);

}  // namespace strovia::sqlite
