// Applying one group of staged artifacts: the conflict rules, the file to
// parse, the parser-version policy, the re-import through the importer, and
// the preservation of every staged artifact in the blob store.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>

#include "core/agents/agents.h"
#include "core/base/encoding.h"
#include "core/base/files.h"
#include "core/base/path.h"
#include "core/base/sha256.h"
#include "core/base/text.h"
#include "core/blobstore/blobstore.h"
#include "core/copies/copies.h"
#include "core/importer/importer.h"
#include "core/internal/crashhook/crashhook.h"
#include "core/parsers/temp_dir.h"
#include "core/restore/grouping.h"
#include "core/restore/runner.h"
#include "core/restore/staging_files.h"
#include "core/store/sqlite/committer.h"
#include "core/store/tables/artifacts.h"
#include "core/store/tables/chunks.h"
#include "core/store/tables/import_state.h"
#include "core/syncmodel/syncmodel.h"

namespace strovia::restore {

namespace fp = base::filepath;

namespace {

// The parser version an artifact names. Projections are described as
// "<source type>:<version>" (or "<source type>_legacy:<version>"), plain
// files by the version alone; anything else is compared as given.
std::string manifestParserVersion(const std::string& source_type, const std::string& hint) {
  for (const std::string& prefix : {source_type + ":", source_type + "_legacy:"}) {
    if (hint.starts_with(prefix)) return hint.substr(prefix.size());
  }
  return hint;
}

// Removes what a group made in the scratch directory when the group ends,
// whatever its outcome; a failed removal is left for the manifest's clean-up.
class ScratchGuard {
 public:
  ~ScratchGuard() {
    for (const std::string& p : paths_) (void)base::RemoveAll(p);
  }
  void Add(std::string path) {
    if (!path.empty()) paths_.push_back(std::move(path));
  }

 private:
  std::vector<std::string> paths_;
};

schema::StringMap Provenance(std::string_view manifest_id, const Artifact& a) {
  return schema::StringMap{
      {"restore_classification", std::string(kSourceBacked)},
      {"restore_manifest_id", std::string(manifest_id)},
      {"restore_artifact_id", a.ArtifactID},
      {"restore_generation", std::to_string(a.Generation)},
      {"restore_source_checksum", a.Checksum},
      {"restore_source_parser_version", a.ParserVersion},
      {"restore_coverage", a.Coverage.Mode},
  };
}

// A memory's session takes its times from its file's modification time,
// which the backup does not carry. The artifact's last activity (its
// session's, on the machine that captured it) stands in for it, so that a
// restored memory keeps its place in time rather than taking the restore's.
// Best effort: without it the memory is still restored whole.
void keepMemoryTimes(const std::string& path, const Artifact& a) {
  if (a.LastActivityAt.UnixSeconds() <= 0) return;  // none, or before any file's time
  const struct timespec at = {.tv_sec = static_cast<time_t>(a.LastActivityAt.UnixSeconds()),
                              .tv_nsec = a.LastActivityAt.Nanosecond()};
  const struct timespec times[2] = {at, at};
  (void)::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Feeds the file's bytes to the hasher; false when it cannot be read.
bool feedFile(const std::string& path, base::Sha256Hasher& hasher) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string block(131072, '\0');
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    hasher.Write(block.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return ok;
}

// Whether a restored session holds what its messages make: the message rows
// and their chunks (without which search never finds it).
base::Result<bool> restoredWhole(sqlite::Reader store, const schema::Session& session) {
  if (session.MessageCount <= 0) return true;
  auto last = TRY(sqlite::IfFound(sqlite::GetLastMessage(store, session.ID)));
  if (!last) return false;
  return !TRY(sqlite::ListChunks(store, session.ID, 1)).empty();
}

}  // namespace

base::Status Runner::applyGroup(const base::Context& ctx, std::string_view key,
                                const std::vector<Entry>& entries, restore::Result& result,
                                const Manifest& manifest) {
  if (entries.empty()) return base::Ok();
  if (!entries.back().Artifact) return base::Fail(codeError(kCodeArtifactMissing));
  // What the newest coverage holds: the history after a cut alone, never
  // joined to the one before it.
  const std::string& manifest_id = manifest.ManifestID;
  ChainOptions chain_options{.GenerationsSelected = selectsGenerations(manifest), .Feed = {}};
  chain_options.Feed = [&](const Entry& e, base::Sha256Hasher& hasher) {
    auto staged = stagedPath(ctx, manifest_id, e);
    return staged && feedFile(staged->Path, hasher);
  };
  CoverageChain chain = coverageChain(entries, chain_options);
  // A gap in the chain: the restore says which generation it lacks and,
  // with partial restore, restores what comes before it; without, the gap
  // is a failure like any other and nothing of the session is written.
  const bool partial = options_.AllowPartial || manifest.Scope.AllowPartial;
  auto lacks = [&](const Artifact& first, uint64_t missing) -> base::Status {
    result.Items.push_back(ItemError{.ArtifactID = first.ArtifactID,
                                     .SessionID = first.SessionID,
                                     .Code = kCodeGenerationMissing,
                                     .Generation = missing});
    if (!partial) return base::Fail(itemFailure(first.ArtifactID, kCodeGenerationMissing));
    result.Partial = true;
    return base::Ok();
  };
  if (!chain.Unjoined.empty()) TRY(lacks(*chain.Unjoined.front().Artifact, chain.Missing));
  if (chain.Entries.empty()) return base::Ok();
  const Entry& last = chain.Entries.back();
  const Artifact& la = *last.Artifact;
  sqlite::Store& store = *options_.Store;
  // What the group applies: every entry but those past a gap.
  std::vector<Entry> applied;
  for (const Entry& e : entries) {
    const bool unjoined =
        std::any_of(chain.Unjoined.begin(), chain.Unjoined.end(), [&](const Entry& u) {
          return u.Artifact->ArtifactID == e.Artifact->ArtifactID &&
                 u.Artifact->Generation == e.Artifact->Generation;
        });
    if (!unjoined) applied.push_back(e);
  }
  // What no reader takes is passed over with a note: the rest of the
  // backup restores all the same.
  auto skip = [&] {
    ++result.Skipped;
    result.SkippedItems.push_back(ItemError{la.ArtifactID, la.SessionID, kCodeParserUnsupported});
    return base::Ok();
  };
  if (!hasReader(la)) return skip();

  // What the file does not hold of its session, the cloud's record may
  // (a memory's title and project, a Codex thread's title): read before the
  // archive's writes wait on it, also for a session restored before the
  // record reached the cloud, so that what it brings later fills in.
  const std::string ext = sourceExtension(la);
  const bool memory = ext == ".md";
  std::optional<syncmodel::SessionRecord> record;
  if (options_.Snapshots && !la.SessionID.empty() &&
      (memory || (sourceType(last) == schema::kSourceCodex && ext != ".db"))) {
    auto held = TRY(sqlite::IfFound(store.GetSession(la.SessionID)));
    const bool lacking = !held || memory || held->Title.empty() || held->ProjectPath.empty();
    if (lacking && recordsRead_.insert(la.SessionID).second) {
      if (auto snapshot = options_.Snapshots(ctx, la.SessionID)) {
        for (syncmodel::SessionRecord& r : snapshot->Sessions)
          if (r.ID == la.SessionID) record = std::move(r);
      }
    }
  }
  // Whether the record brings what the held session lacks.
  auto fills = [&](const schema::Session& held) {
    if (!record) return false;
    const bool title = !base::TrimSpace(record->Title).empty() && held.Title != record->Title &&
                       (memory || held.Title.empty());
    const bool project =
        !base::TrimSpace(record->ProjectPath).empty() && base::TrimSpace(held.ProjectPath).empty();
    return title || project;
  };

  // What the group does to the session the archive holds: decided before
  // the work, and again inside the write transaction, where a pull or
  // another writer that came between can no longer move it.
  enum class Verdict { kImport, kApplied, kConflict };
  std::function<base::Result<Verdict>(sqlite::Reader)> decide =
      [&](sqlite::Reader at) -> base::Result<Verdict> {
    if (la.SessionID.empty()) return Verdict::kImport;
    auto existing = sqlite::GetSession(at, la.SessionID);
    if (!existing) {
      if (base::Is(existing.error(), sqlite::ErrNotFound)) return Verdict::kImport;
      return base::Fail(existing.error());
    }
    if (holdsChain(chain, *existing, key) && TRY(restoredWhole(at, *existing)))
      return fills(*existing) ? Verdict::kImport : Verdict::kApplied;
    // This very version, restored from fewer of its bytes (its newest
    // segment alone) or stopped part-way by a crash of an earlier restore
    // (the archive's from before restores were one commit): it is applied
    // again, over what it left. A copy an earlier restore wrote from the
    // account's backup gives way to the newer backup like a normalized one.
    if (sameRestoreProvenance(last, *existing) || restoredFromBackup(*existing) ||
        canReplaceExisting(options_.ConflictPolicy, *existing))
      return Verdict::kImport;
    return Verdict::kConflict;
  };
  // The counts of a group that imports nothing, and its entries' marks
  // (unless the group's unit wrote them).
  auto settle = [&](Verdict verdict, bool marked = false) -> base::Status {
    if (verdict == Verdict::kApplied) {
      if (!marked) (void)markEntries(ctx, manifest_id, applied, kStagingApplied, "");
      ++result.Skipped;
      // What the archive holds of this group, for the note.
      uint64_t holds = la.Generation;
      if (auto held = sqlite::IfFound(store.GetSession(la.SessionID)); held && *held) {
        if (auto by = heldByGroup(**held, key)) holds = std::max(holds, by->Generation);
      }
      result.SkippedItems.push_back(ItemError{.ArtifactID = la.ArtifactID,
                                              .SessionID = la.SessionID,
                                              .Code = kCodeAlreadyRestored,
                                              .Generation = holds});
      return base::Ok();
    }
    ++result.Conflicts;
    result.Items.push_back(ItemError{la.ArtifactID, la.SessionID, kCodeConflict});
    if (!marked) (void)markEntries(ctx, manifest_id, entries, kStagingConflict, kCodeConflict);
    return base::Fail(ErrRestoreConflict);
  };
  // Two spellings of one session id (a manifest that also names it in
  // capitals) would both claim the agent's one session: the first group
  // of the run takes it, and a later one, or one whose lower-case spelling
  // the archive holds, is refused by its id.
  if (!la.SessionID.empty()) {
    auto [at, fresh] = sessionSpellings_.emplace(base::AsciiLower(la.SessionID), la.SessionID);
    if (!fresh && at->second != la.SessionID) return settle(Verdict::kConflict);
    if (at->first != la.SessionID && TRY(sqlite::IfFound(store.GetSession(at->first))))
      return settle(Verdict::kConflict);
  }
  if (Verdict v = TRY(decide(store)); v != Verdict::kImport) return settle(v);

  // The generations are joined into one copy of the source as the backup
  // holds it. A plain file's copy is kept under a name of the group's own,
  // which each later restore of the same source replaces: the session's
  // restored copy is that file, known to the archive by its import state,
  // so that a later read of it (reprocess) keeps its identity and a local
  // file of the session adds only what it has beyond it. The copy of a
  // single artifact is its verified file under a second name (a copy only
  // where the file system has no links): each name is only ever replaced by
  // a rename, never written in place, so neither changes the other's bytes.
  ScratchGuard scratch;
  const bool archive_file = base::EqualFold(la.ContentType, "application/x-tar");
  // A database is walked afresh by every read and names its sessions
  // itself; a transcript or memory file is the session's copy.
  std::string path;
  if (chain.Entries.size() == 1 && archive_file) {
    if (auto staged = stagedPath(ctx, manifest_id, last)) path = staged->Path;
  } else if (chain.Entries.size() == 1 && ext != ".db") {
    path = TRY(linkStaged(ctx, manifest_id, key, last));
    scratch.Add(path);
  } else {
    path = TRY(assemble(ctx, manifest_id, key, chain.Entries));
    scratch.Add(path);
  }
  if (path.empty()) return base::Fail(codeError(kCodeStagingMissing));

  // A selection that begins after the source's first byte (its newest
  // segment alone) is never the session by itself: it goes on from this
  // group's restored copy, where the segment's prefix hash shows that the
  // copy leads into it; otherwise the session is left as it is and the
  // restore names the generation the selection continues.
  if (chain.From > 0) {
    bool joins = false;
    if (!la.SessionID.empty() && !archive_file && ext != ".db" &&
        TRY(sqlite::IfFound(store.GetSession(la.SessionID)))) {
      const std::string held =
          fp::Join(dataPath(kRestoredArtifactsDirName), "session-" + safeID(key) + ext);
      const std::string want = checkpointPrefixHash(la);
      auto joined = joinHeld(manifest_id, key, held, chain.From, path);
      if (joined) scratch.Add(*joined);
      base::Sha256Hasher hasher;
      joins = joined && !want.empty() && feedFile(*joined, hasher) &&
              base::HexEncode(hasher.Sum()) == want;
      if (joins) path = *joined;
    }
    if (!joins) {
      const Artifact& first = *chain.Entries.front().Artifact;
      TRY(lacks(first,
                first.ParentGeneration != 0 ? first.ParentGeneration : first.Generation - 1));
      return base::Ok();
    }
    chain.From = 0;
  }

  if (options_.ParserVersionPolicy == kParserRequireManifest) {
    for (const Entry& e : chain.Entries) {
      if (!e.Artifact) continue;
      const std::string wanted = manifestParserVersion(sourceType(e), e.Artifact->ParserVersion);
      if (base::TrimSpace(wanted).empty() ||
          importer::ParserVersionForPath(sourceType(e), path) != wanted) {
        ++result.ParserVersionMismatches;
        return base::Fail(codeError(kCodeParserVersionMismatch));
      }
    }
  }

  auto prepared = prepareParserPath(ctx, manifest_id, last, path);
  if (!prepared && restoreErrorCode(prepared.error()) == kCodeParserUnsupported) return skip();
  ParserPath parse = TRY(std::move(prepared));
  scratch.Add(parse.RemoveDir);

  // The restored copy put in place before the write, undone when the write
  // is not committed: the copy it replaced (kept aside) goes back, or the
  // new one leaves.
  struct Renamed {
    std::string From, To, Replaced;
  };
  std::optional<Renamed> renamed;
  auto undo_rename = [&] {
    if (!renamed) return;
    const Renamed& r = *renamed;
    if (!r.Replaced.empty()) {
      (void)::rename(r.Replaced.c_str(), r.To.c_str());
    } else {
      (void)::rename(r.To.c_str(), r.From.c_str());  // the scratch guard removes it
    }
    (void)base::SyncDir(fp::Dir(r.To));
    renamed.reset();
  };
  const bool keeps_copy = parse.RemoveDir.empty() && parse.Path == path && ext != ".db";
  auto put_in_place = [&]() -> base::Status {
    if (!keeps_copy || renamed) return base::Ok();
    const std::string copy =
        fp::Join(dataPath(kRestoredArtifactsDirName), "session-" + safeID(key) + ext);
    TRY(ensureWithin(options_.DataDir, copy));
    // The copy an earlier restore left is kept aside under a second name
    // until the write commits.
    Renamed r{.From = path, .To = copy, .Replaced = ""};
    if (TRY(base::Exists(copy))) {
      const std::string dir = scratchDir(manifest_id);
      if (auto st = base::MkdirAll(dir, base::kPrivateDirMode); !st)
        return base::Fail(codeError(kCodeStagingUnavailable, st.error()));
      r.Replaced = fp::Join(dir, "replaced-" + safeID(key) + ext);
      (void)::unlink(r.Replaced.c_str());
      if (::link(copy.c_str(), r.Replaced.c_str()) != 0)
        return base::Fail(
            codeError(kCodeStagingUnavailable, base::ErrnoError("link", copy, errno)));
      scratch.Add(r.Replaced);
    }
    // Where both names are already the same file, rename leaves `path` as it
    // is; the scratch guard removes it.
    if (::rename(path.c_str(), copy.c_str()) != 0)
      return base::Fail(
          codeError(kCodeStagingUnavailable, base::ErrnoError("rename", path, errno)));
    renamed = std::move(r);
    (void)base::SyncDir(fp::Dir(copy));  // best effort: the import reads it either way
    parse.Path = copy;
    if (ext == ".md") keepMemoryTimes(copy, la);
    return base::Ok();
  };
  // What a parser copies out of the file (a snapshot's session files) goes
  // to the manifest's scratch directory, where the next run finds and
  // removes what a killed one left, never to the system's temporary one.
  const parsers::ScratchRoot parser_scratch(scratchDir(manifest_id));

  // The group as one unit of the committer: prepared (the verdict, the
  // copy put in place, the import read, parsed, united and cut) before the
  // lock; the verdict decided again inside the transaction, where a pull or
  // another writer that came between can no longer move it, and prepared
  // again when it moved. A group that no longer imports writes its entries'
  // marks instead. The staged artifacts' copies, their records, the
  // entries' marks, the restored copy's import state and the session's
  // title are committed with the session: a group is in the archive whole
  // or not at all, and a rerun after a crash applies it afresh.
  class GroupUnit final : public sqlite::Unit {
   public:
    std::function<base::Result<Verdict>(sqlite::Reader)> decide;
    std::function<base::Result<std::unique_ptr<importer::ImportUnit>>()> import_unit;
    std::function<base::Status()> put_in_place;
    std::function<base::Status(sqlite::Tx&, Verdict)> mark;
    std::function<base::Status(sqlite::Tx&, const importer::ImportResult&)> title;
    std::string session_id;
    Verdict verdict = Verdict::kImport;
    int64_t messages_before = 0;
    std::unique_ptr<importer::ImportUnit> import;

    std::string_view What() const override { return "restore group"; }
    base::Status Prepare(sqlite::Reader read) override {
      verdict = TRY(decide(read));
      import.reset();
      if (verdict != Verdict::kImport) return base::Ok();
      TRY(put_in_place());
      import = TRY(import_unit());
      if (auto st = import->Prepare(read); !st)
        return base::Fail(base::Wrap(st.error(), "parse_restore_source"));
      return base::Ok();
    }
    base::Result<bool> Holds(sqlite::Tx& tx) override {
      if (TRY(decide(tx)) != verdict) return false;
      return verdict != Verdict::kImport || TRY(import->Holds(tx));
    }
    base::Status Write(sqlite::Tx& tx) override {
      if (verdict != Verdict::kImport) return mark(tx, verdict);
      // The messages this run adds: those the session holds after the
      // import beyond those it held before.
      auto held_before = TRY(sqlite::IfFound(sqlite::GetSession(tx, session_id)));
      messages_before = held_before ? held_before->MessageCount : 0;
      if (auto st = import->Write(tx); !st)
        return base::Fail(base::Wrap(st.error(), "parse_restore_source"));
      return base::Ok();
    }
    base::Status Finish(sqlite::Tx& tx) override {
      if (verdict != Verdict::kImport) return base::Ok();
      TRY(import->Finish(tx));
      return title(tx, import->Result());
    }
    void Undo() override {
      if (import) import->Undo();
    }
  };
  restore::Result preserved;
  GroupUnit unit;
  unit.session_id = la.SessionID;
  unit.decide = decide;
  unit.put_in_place = put_in_place;
  unit.import_unit = [&]() -> base::Result<std::unique_ptr<importer::ImportUnit>> {
    schema::StringMap provenance = Provenance(manifest_id, la);
    provenance[std::string(kRestoreCoverageFromKey)] = std::to_string(chain.From);
    provenance[groupProvenanceKey(key)] = groupProvenance(chain);
    importer::ImportOptions import;
    import.SourceType = la.SourceType;
    import.Path = parse.Path;
    import.SessionID = la.SessionID;
    import.SourceSessionID = la.SourceSessionID;
    if (keeps_copy) import.Kind = copies::CopyKind::RestoredCopy;
    import.Metadata = std::move(provenance);
    import.MachineID = la.MachineID;
    if (record && !base::TrimSpace(record->ProjectPath).empty())
      import.ProjectPath = record->ProjectPath;
    import.RecordResult = [&](sqlite::Tx & tx, const importer::ImportResult& imported)
                              ->base::Status {
                                crashhook::Maybe("restore.group.after_import");
    preserved = restore::Result{};
    TRY(preserveGroup(ctx, tx, manifest_id, applied, imported.SessionID, preserved));
    if (!keeps_copy || imported.SessionID.empty()) return base::Ok();
    sqlite::ImportState state;
    state.SourceType = sourceType(last);
    state.SourcePath = parse.Path;
    state.ParserVersion = imported.ParserVersion;
    state.ParseOffset = imported.ParseOffset;
    state.PrefixHash = imported.PrefixHash;
    state.SessionID = imported.SessionID;
    state.RawPreserved = imported.Artifacts > 0;
    state.Kind = copies::CopyKind::RestoredCopy;
    return sqlite::UpsertImportState(tx, state);
  };
  auto made = importer::ImportUnit::New(ctx, store, std::move(import));
  if (!made) return base::Fail(base::Wrap(made.error(), "parse_restore_source"));
  return std::move(*made);
};
unit.mark = [&](sqlite::Tx& tx, Verdict verdict) -> base::Status {
  const bool was_applied = verdict == Verdict::kApplied;
  for (const Entry& e : was_applied ? applied : entries) {
    TRY(markEntry(tx, ctx, manifest_id, e, was_applied ? kStagingApplied : kStagingConflict,
                  was_applied ? "" : kCodeConflict));
  }
  return base::Ok();
};
// A memory's title from its file is at best its heading, at worst the
// restored copy's name; a Codex thread's is not in its transcript at all.
// Written with the rows: a restore found applied never comes back to it.
unit.title = [&](sqlite::Tx& tx, const importer::ImportResult& imported) -> base::Status {
  if (!record || base::TrimSpace(record->Title).empty() || imported.SessionID.empty())
    return base::Ok();
  auto held = TRY(sqlite::IfFound(sqlite::GetSession(tx, imported.SessionID)));
  if (held && held->Title != record->Title && (memory || held->Title.empty()))
    TRY(sqlite::UpdateSessionTitles(tx, {{imported.SessionID, record->Title}}));
  return base::Ok();
};
base::Status committed = sqlite::Commit(store, unit);
if (!committed || unit.verdict != Verdict::kImport) undo_rename();
TRY(std::move(committed));
// Nothing was imported: the marks went in with the unit.
if (unit.verdict != Verdict::kImport) return settle(unit.verdict, /*marked=*/true);
crashhook::Maybe("restore.group.after_commit");
const importer::ImportResult& imported = unit.import->Result();
// A session that several groups make (the copies of several machines)
// is one session of the run.
// A file that names its sessions itself (a database) counts what the
// importer read of it.
if (la.SessionID.empty()) {
  result.Sessions += imported.Sessions;
  result.Messages += imported.Messages;
} else {
  if (imported.Sessions > 0 && sessionsCounted_.insert(imported.SessionID).second)
    ++result.Sessions;
  int64_t messages_after = imported.Messages;
  if (auto now_held = store.GetSession(imported.SessionID)) messages_after = now_held->MessageCount;
  result.Messages += std::max<int64_t>(0, messages_after - unit.messages_before);
}
result.Events += imported.Events;
result.Chunks += imported.Chunks;
result.RestoredArtifacts += preserved.RestoredArtifacts;
return base::Ok();
}

base::Status Runner::preserveGroup(const base::Context& ctx, sqlite::Tx& tx,
                                   std::string_view manifest_id, const std::vector<Entry>& entries,
                                   const std::string& session_id, restore::Result& result) {
  for (const Entry& e : entries) {
    StagedFile staged = TRY(stagedPath(ctx, manifest_id, e, tx));
    const Artifact& a = *e.Artifact;
    auto blob = preservedCopy(staged, a);
    if (!blob) return base::Fail(base::Wrap(blob.error(), "preserve_restore_source"));
    schema::Artifact record{
        .ID = restoredArtifactID(manifest_id, a),
        .SessionID = session_id,
        .ContentHash = blob->ContentHash,
        .LocalPath = blob->Path,
        .RemoteKey = "",
        .LocalOnly = true,
        .Bytes = blob->Bytes,
        .Codec = a.ContentType,
        .CreatedAt = now(),
        .Metadata = {{"kind", "restored_source_artifact"},
                     {"restore_manifest_id", std::string(manifest_id)},
                     {"source_artifact_id", a.ArtifactID},
                     {"generation", std::to_string(a.Generation)},
                     {"source_type", a.SourceType},
                     {"coverage", a.Coverage.Mode}},
    };
    if (auto st = sqlite::UpsertArtifacts(tx, {record}); !st)
      return base::Fail(base::Wrap(st.error(), "persist_restore_artifact"));
    ++result.RestoredArtifacts;
    (void)markEntry(tx, ctx, manifest_id, e, kStagingApplied, "");
  }
  return base::Ok();
}

}  // namespace strovia::restore
