// One reconciliation pass: classify every discovered file against its stored
// import state, import the new and changed ones, then a bounded backfill,
// then refresh thread titles and the full-text merge setting.
#include "core/capture/reconciler.h"

#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

#include "core/agents/agents.h"
#include "core/base/json/node.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/events/bus.h"
#include "core/importer/importer.h"
#include "core/internal/crashhook/crashhook.h"
#include "core/parsers/parser.h"
#include "core/schema/schema.h"
#include "core/store/layout/fts.h"
#include "core/store/tables/chunks.h"
#include "core/store/tables/import_state.h"

namespace strovia::capture {
namespace internal {

namespace {

std::string firstNonBlank(const std::string& own, const std::string& fallback,
                          std::string_view last) {
  if (!base::TrimSpace(own).empty()) return own;
  if (!base::TrimSpace(fallback).empty()) return fallback;
  return std::string(last);
}

}  // namespace

std::string fileSourceName(const Reconciler& r, const SourceFile& f) {
  return base::TrimSpace(f.SourceName).empty() ? r.SourceName : f.SourceName;
}

std::string fileAccountHint(const Reconciler& r, const SourceFile& f) {
  return firstNonBlank(f.AccountHint, r.AccountHint, kDefaultAccountHint);
}

std::string fileMachineID(const Reconciler& r, const SourceFile& f) {
  return firstNonBlank(f.MachineID, r.MachineID, kDefaultMachineID);
}

}  // namespace internal

namespace {

using Titles = std::shared_ptr<const schema::StringMap>;

// The thread titles of the file's agent, when it keeps any.
const agents::TitleOps* titleOps(const SourceFile& f) {
  const agents::Agent* agent = agents::Find(f.SourceType);
  return agent != nullptr ? agent->Titles : nullptr;
}

// A file's key in the maps of a pass.
std::string sourceKey(std::string_view type, std::string_view path) {
  std::string key;
  key.reserve(type.size() + 1 + path.size());
  key.append(type).push_back('\0');
  key.append(path);
  return key;
}

// Below this many lookups the rows are read one by one: a bulk read costs
// the whole table, however few files a pass looks at.
constexpr size_t kBulkStateReadMin = 32;

// The stored import states of a pass, read with one query. When that query
// fails, every lookup asks the store for its one row instead, so that a read
// failure stays the failure of that file and the pass goes on.
class StoredStates {
 public:
  explicit StoredStates(sqlite::Store& store) : store_(store) {}

  // Reads the rows afresh for `lookups` coming lookups.
  void Load(size_t lookups) {
    index_.clear();
    loaded_ = false;
    if (lookups < kBulkStateReadMin) return;
    auto all = sqlite::ListImportStates(store_);
    loaded_ = all.has_value();
    if (!loaded_) return;
    index_.reserve(all->size());
    for (sqlite::ImportState& s : *all) {
      std::string key = sourceKey(s.SourceType, s.SourcePath);
      index_.emplace(std::move(key), std::move(s));
    }
  }

  // The state of the file, null when none is stored. The pointer stays valid
  // until the next Load or Get.
  base::Result<const sqlite::ImportState*> Get(const SourceFile& f) {
    if (loaded_) {
      auto it = index_.find(sourceKey(f.SourceType, f.Path));
      return it == index_.end() ? nullptr : &it->second;
    }
    std::optional<sqlite::ImportState> state =
        TRY(sqlite::IfFound(sqlite::GetImportState(store_, f.SourceType, f.Path)));
    if (!state) return nullptr;
    scratch_ = std::move(*state);
    return &scratch_;
  }

 private:
  sqlite::Store& store_;
  bool loaded_ = false;
  std::unordered_map<std::string, sqlite::ImportState> index_;
  sqlite::ImportState scratch_;
};

// The import failures recorded for files, read with one query when a pass
// first meets a file found up to date: quarantine pins a malformed file's
// state, so only its failure row tells it from a file that imported.
class RecordedFailures {
 public:
  explicit RecordedFailures(sqlite::Store& store) : store_(store) {}

  // The failure recorded for the file as it is now (same watermark), null
  // when none. A failed read is tried again by the next lookup.
  base::Result<const sqlite::ImportFailure*> Get(const SourceFile& f) {
    if (!loaded_) {
      std::vector<sqlite::ImportFailure> all = TRY(sqlite::ListImportFailures(store_));
      for (sqlite::ImportFailure& failure : all) {
        std::string key = sourceKey(failure.SourceType, failure.SourcePath);
        index_.emplace(std::move(key), std::move(failure));
      }
      loaded_ = true;
    }
    auto it = index_.find(sourceKey(f.SourceType, f.Path));
    if (it == index_.end() || it->second.Watermark != f.Watermark) return nullptr;
    return &it->second;
  }

 private:
  sqlite::Store& store_;
  bool loaded_ = false;
  std::unordered_map<std::string, sqlite::ImportFailure> index_;
};

// One file waiting for import within a pass.
struct PendingImport {
  Titles titles;  // files of agents that keep thread titles
  const SourceFile* file = nullptr;
  sqlite::ImportState state;  // a copy of the stored state when found
  bool found = false;
  std::string parser_version;  // the current one for the file
};

class Pass {
 public:
  Pass(const Reconciler& r, const base::Context& ctx)
      : r_(r), ctx_(ctx), states_(*r.Store), failures_(*r.Store) {}

  ReconcileResult Run() {
    auto discovered = Discover(ctx_, r_.Sources, r_.Roots);
    if (!discovered) return {{}, base::Fail(discovered.error())};
    const std::vector<SourceFile>& files = discovered->Files;

    pass_time_ = (r_.Now ? r_.Now() : base::Now()).UTC();
    summary_.Scanned = static_cast<int64_t>(files.size());
    for (SkippedEntry& e : discovered->Skipped) {
      ++summary_.Unreadable;
      FailFile(e.SourceType, e.Path, std::move(e.Err));
    }
    for (SkippedEntry& e : discovered->PassedOver) {
      summary_.PassedOver.push_back(FileError{e.SourceType, e.Path, std::move(e.Err)});
    }
    Report();
    raw_on_ = !base::TrimSpace(r_.BlobDir).empty();

    std::vector<PendingImport> imports;
    std::vector<PendingImport> backfill;
    std::vector<std::string> title_homes(files.size());
    states_.Load(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
      const SourceFile& f = files[i];
      Titles titles;
      if (const agents::TitleOps* ops = titleOps(f)) {
        title_homes[i] = ops->Root(f.Path);
        titles = TitlesOf(*ops, title_homes[i]);
      }
      auto stored = ReadState(f);
      if (!stored) {
        FailFile(f, stored.error());
        FinishFile();
        continue;
      }
      const sqlite::ImportState* state = *stored;
      std::string version = importer::ParserVersionForPath(f.SourceType, f.Path);
      const bool same_watermark = state != nullptr && state->Watermark == f.Watermark;
      bool retry = false;
      if (same_watermark && state->ParserVersion == version && (!raw_on_ || state->RawPreserved)) {
        auto failed = failures_.Get(f);
        if (!failed) {
          FailFile(f, failed.error());
        } else if (*failed == nullptr) {
          ++summary_.Skipped;
        } else if (!r_.RetryQuarantined) {
          // Quarantined and unchanged: the same parser would fail the same
          // bytes again.
          ++summary_.Quarantined;
        } else {
          retry = true;
        }
        if (!retry) {
          FinishFile();
          continue;
        }
      }
      PendingImport p{std::move(titles), &f, {}, state != nullptr, std::move(version)};
      if (state != nullptr) p.state = *state;
      // Unchanged but stale: a newer parser, or a raw copy still to keep.
      (same_watermark && !retry ? backfill : imports).push_back(std::move(p));
    }

    const int64_t limit = r_.MaxBackfill > 0 ? r_.MaxBackfill : kDefaultMaxBackfill;
    if (static_cast<int64_t>(backfill.size()) > limit) {
      summary_.BackfillPending = static_cast<int64_t>(backfill.size()) - limit;
      backfill.resize(static_cast<size_t>(limit));
    }
    if (!backfill.empty()) {
      // Merging segments while thousands of chunks are rewritten is wasted
      // work; the first pass without backlog turns it back on. Best effort.
      (void)sqlite::SetFTSAutomerge(*r_.Store, 0);
    }
    ImportAll(imports, /*backfill=*/false);
    ImportAll(backfill, /*backfill=*/true);
    // Sessions several files hold that another writer changed since, or
    // one of whose files went: derived again from the files that are there.
    importer::DeriveSharedSessions(ctx_, r_.Store,
                                   [this](const sqlite::SessionCopy& c, const base::Error& err) {
                                     FailFile(c.SourceType, c.SourcePath, err);
                                   });

    if (auto titled = RefreshTitles(files, title_homes); !titled) {
      return {std::move(summary_), titled};
    }
    if (summary_.BackfillPending == 0) RestoreAutomerge();
    if (r_.Bus != nullptr) {
      events::Publish(r_.Bus, events::kDaemonReconciled,
                      {{"scanned", json::Node::Int(summary_.Scanned)},
                       {"imported", json::Node::Int(summary_.Imported)},
                       {"skipped", json::Node::Int(summary_.Skipped)},
                       {"failed", json::Node::Int(summary_.Failed)},
                       {"backfilled", json::Node::Int(summary_.Backfilled)},
                       {"backfill_pending", json::Node::Int(summary_.BackfillPending)}});
    }
    return {std::move(summary_), base::Ok()};
  }

 private:
  // Titles are read once per agent home and pass (a blank home included).
  Titles TitlesOf(const agents::TitleOps& ops, const std::string& home) {
    auto key = std::make_pair(&ops, home);
    auto it = titles_.find(key);
    if (it == titles_.end()) {
      auto read = std::make_shared<const schema::StringMap>(ops.Read(ctx_, home));
      it = titles_.emplace(std::move(key), std::move(read)).first;
    }
    return it->second;
  }

  // The archive calls take no context, so an ended one fails the read here,
  // as it would fail a cancellable query.
  base::Result<const sqlite::ImportState*> ReadState(const SourceFile& f) {
    if (ctx_.Done()) return base::Fail(ctx_.Err().error());
    return states_.Get(f);
  }

  void Report() {
    if (!r_.Progress) return;
    r_.Progress(ReconcileProgress{summary_.Scanned, done_, summary_.Imported, summary_.Skipped,
                                  summary_.Failed});
  }

  void FinishFile() {
    ++done_;
    Report();
  }

  void FailFile(const SourceFile& f, base::Error err) {
    FailFile(f.SourceType, f.Path, std::move(err));
  }
  void FailFile(const std::string& type, const std::string& path, base::Error err) {
    ++summary_.Failed;
    summary_.Errors.push_back(FileError{type, path, std::move(err)});
  }

  importer::ImportOptions OptionsFor(const PendingImport& p, bool backfill) const {
    const SourceFile& f = *p.file;
    importer::ImportOptions options;
    options.CodexTitles = p.titles;
    options.SourceType = f.SourceType;
    options.SourceName = internal::fileSourceName(r_, f);
    options.Path = f.Path;
    options.AccountHint = internal::fileAccountHint(r_, f);
    options.MachineID = internal::fileMachineID(r_, f);
    options.BlobDir = r_.BlobDir;
    options.Embedder = r_.Embedder;
    // A backfill that must keep the raw source parses the whole file.
    if (p.found && !(backfill && raw_on_ && !p.state.RawPreserved)) options.ImportState = p.state;
    // The file's new state is committed with its rows: a crash or a failure
    // between the two would have the next pass resume from the old offset
    // over rows already written.
    options.RecordResult = [this, &p](sqlite::Tx& tx, const importer::ImportResult& result) {
      return RecordState(tx, p, result);
    };
    return options;
  }

  base::Status RecordState(sqlite::Tx& tx, const PendingImport& p,
                           const importer::ImportResult& result) const {
    const SourceFile& f = *p.file;
    TRY(sqlite::DeleteImportFailure(tx, f.SourceType, f.Path));
    crashhook::Maybe("capture.after_import_before_watermark");
    std::string session_id = result.SessionID;
    if (session_id.empty() && p.found) session_id = p.state.SessionID;
    return sqlite::UpsertImportState(tx, sqlite::ImportState{.SourceType = f.SourceType,
                                                             .SourcePath = f.Path,
                                                             .Watermark = f.Watermark,
                                                             .ParserVersion = result.ParserVersion,
                                                             .ParseOffset = result.ParseOffset,
                                                             .PrefixHash = result.PrefixHash,
                                                             .SessionID = session_id,
                                                             .RawPreserved = raw_on_,
                                                             .LastImportedAt = pass_time_});
  }

  // The files are parsed on several threads, but imported and recorded one
  // after another in their order, each as if alone.
  void ImportAll(const std::vector<PendingImport>& pending, bool backfill) {
    std::vector<importer::ImportOptions> sources;
    sources.reserve(pending.size());
    for (const PendingImport& p : pending) sources.push_back(OptionsFor(p, backfill));
    importer::ImportFiles(ctx_, r_.Store, std::move(sources), {.Threads = r_.ImportThreads},
                          [&](size_t i, base::Result<importer::ImportResult> result) {
                            if (!Record(pending[i], backfill, std::move(result)) && backfill) {
                              ++summary_.BackfillPending;
                            }
                            FinishFile();
                          });
  }

  // Whether the file was imported and its new state recorded.
  bool Record(const PendingImport& p, bool backfill, base::Result<importer::ImportResult> result) {
    const SourceFile& f = *p.file;
    if (!result) {
      base::Error err = result.error();
      if (base::Is(err, parsers::ErrMalformedSource)) {
        // A database that is read again every pass fails the same way each
        // time: set aside once, it is not news again.
        auto recorded = failures_.Get(f);
        const bool known = recorded && *recorded != nullptr;
        auto kept = internal::quarantineFailure(r_, f, err, pass_time_,
                                                p.found ? &p.state : nullptr, p.parser_version);
        if (!kept) {
          err = base::WrapMessage(
              fmt::format("{}; quarantine failed: {}", err.message(), kept.error().message()), err);
        } else if (!r_.RetryQuarantined) {
          ++summary_.Quarantined;
          if (!known) summary_.NewlyQuarantined.push_back(FileError{f.SourceType, f.Path, err});
          return false;
        }
      }
      FailFile(f, std::move(err));
      return false;
    }
    std::string session_id = result->SessionID;
    if (session_id.empty() && p.found) session_id = p.state.SessionID;
    ++summary_.Imported;
    if (backfill) ++summary_.Backfilled;
    if (result->Merged) {
      summary_.Merged.push_back(
          MergedFile{f.SourceType, f.Path, session_id, result->Messages, result->Duplicates});
    }
    if (r_.Bus != nullptr && !session_id.empty()) {
      events::Publish(r_.Bus, events::kSessionImported,
                      {{"sessionId", json::Node::String(session_id)},
                       {"source", json::Node::String(f.SourceType)}});
    }
    return true;
  }

  // Renaming a thread in the agent (Codex) renames the archived session. The
  // states are read again: this pass's imports may have linked new sessions.
  base::Status RefreshTitles(const std::vector<SourceFile>& files,
                             const std::vector<std::string>& title_homes) {
    std::vector<std::pair<const SourceFile*, std::string>> titled;
    for (size_t i = 0; i < files.size(); ++i) {
      const SourceFile& f = files[i];
      const agents::TitleOps* ops = titleOps(f);
      // Transcripts only: memory files keep the titles they carry.
      if (ops == nullptr || base::filepath::Ext(f.Path) != ".jsonl") continue;
      if (base::TrimSpace(title_homes[i]).empty()) continue;
      std::string title = ops->ForPath(*TitlesOf(*ops, title_homes[i]), f.Path, "");
      if (base::TrimSpace(title).empty()) continue;
      titled.emplace_back(&f, std::move(title));
    }
    std::map<std::string, std::string> by_session;
    states_.Load(titled.size());
    for (auto& [f, title] : titled) {
      auto stored = ReadState(*f);
      if (!stored) {
        FailFile(*f, stored.error());
        continue;
      }
      const sqlite::ImportState* state = *stored;
      if (state == nullptr || state->SessionID.empty()) continue;
      by_session[state->SessionID] = std::move(title);  // a later file wins
    }
    return r_.Store->UpdateSessionTitles(by_session);
  }

  // Merging comes back on, with one optimization, in the first pass that
  // ends without backlog. Every failure here is left for the next pass.
  void RestoreAutomerge() {
    auto setting = sqlite::FTSAutomerge(*r_.Store);
    if (!setting || *setting != 0) return;  // never written, or merging already on
    if (!sqlite::SetFTSAutomerge(*r_.Store, 4)) return;
    (void)sqlite::OptimizeFTS(*r_.Store);
  }

  const Reconciler& r_;
  const base::Context& ctx_;
  StoredStates states_;
  RecordedFailures failures_;
  std::map<std::pair<const agents::TitleOps*, std::string>, Titles> titles_;
  base::Time pass_time_;
  bool raw_on_ = false;
  ReconcileSummary summary_;
  int64_t done_ = 0;
};

}  // namespace

std::string DescribeMerge(const MergedFile& m) {
  return fmt::format(
      "merged {} {} into session {}, which another file's rows already held: {} messages "
      "added, {} already archived left out, none replaced",
      m.SourceType, m.Path, m.SessionID, m.Added, m.Duplicates);
}

ReconcileResult Reconciler::Reconcile(const base::Context& ctx) const {
  if (Store == nullptr) return {{}, base::Fail(base::NewError("store is required"))};
  return Pass(*this, ctx).Run();
}

base::Status Reconciler::Run(const base::Context& ctx, base::Duration interval,
                             const std::function<void(const ReconcileSummary&)>& on_pass,
                             const PassWaiter& wait) const {
  if (interval <= 0) interval = kDefaultPollInterval;
  while (!ctx.Done()) {
    ReconcileResult pass = Reconcile(ctx);
    if (!pass.Status) {
      if (ctx.Done()) return base::Ok();
      return pass.Status;
    }
    if (on_pass) on_pass(pass.Summary);
    const base::Status waited = wait ? wait(ctx, interval) : ctx.Sleep(interval);
    if (!waited) return base::Ok();
  }
  return base::Ok();
}

}  // namespace strovia::capture
