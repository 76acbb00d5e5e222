// Applying one group of staged artifacts: the conflict rules, the file to
// parse, the parser-version policy, the re-import through the importer, and
// the preservation of every staged artifact in the blob store.
#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "core/agents/agents.h"
#include "core/base/files.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/blobstore/blobstore.h"
#include "core/importer/importer.h"
#include "core/internal/crashhook/crashhook.h"
#include "core/restore/grouping.h"
#include "core/restore/runner.h"
#include "core/restore/staging_files.h"
#include "core/store/sqlite/artifacts.h"
#include "core/store/sqlite/chunks.h"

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

// Whether the importer has a reader for what capture made of the artifact's
// source: a known agent, a kind capture makes (a blank one is taken as it
// comes), a memory file of an agent that keeps memories, a database of an
// agent that has one.
bool readerFor(const Artifact& a) {
  const agents::Agent* agent = agents::FromOption(a.SourceType);
  if (agent == nullptr) return false;
  static constexpr std::string_view kKinds[] = {"", "growing_log_segment", "immutable_file",
                                                "source_native_projection", "sqlite_snapshot"};
  if (std::find(std::begin(kKinds), std::end(kKinds), a.ArtifactKind) == std::end(kKinds))
    return false;
  const std::string ext = sourceExtension(a);
  if (ext == ".md") return agent->Memory != nullptr;
  if (ext == ".db") return agent->Database != nullptr;
  return true;
}

// Whether a restored session holds what its messages make: the message rows
// and their chunks (without which search never finds it).
base::Result<bool> restoredWhole(sqlite::Store& store, const schema::Session& session) {
  if (session.MessageCount <= 0) return true;
  auto last = TRY(sqlite::IfFound(store.GetLastMessage(session.ID)));
  if (!last) return false;
  return !TRY(sqlite::ListChunks(store, session.ID, 1)).empty();
}

}  // namespace

base::Status Runner::applyGroup(const base::Context& ctx, std::string_view key,
                                const std::vector<Entry>& entries, restore::Result& result,
                                const Manifest& manifest) {
  if (entries.empty()) return base::Ok();
  const Entry& last = entries.back();
  if (!last.Artifact) return base::Fail(codeError(kCodeArtifactMissing));
  const Artifact& la = *last.Artifact;
  const std::string& manifest_id = manifest.ManifestID;
  sqlite::Store& store = *options_.Store;
  // What no reader takes is passed over with a note: the rest of the
  // backup restores all the same.
  auto skip = [&] {
    ++result.Skipped;
    result.SkippedItems.push_back(ItemError{la.ArtifactID, la.SessionID, kCodeParserUnsupported});
    return base::Ok();
  };
  if (!readerFor(la)) return skip();

  if (!la.SessionID.empty()) {
    auto existing = store.GetSession(la.SessionID);
    if (existing) {
      const bool same = sameRestoreProvenance(last, *existing);
      if (same && TRY(restoredWhole(store, *existing))) {
        for (const Entry& e : entries) (void)markEntry(ctx, manifest_id, e, kStagingApplied, "");
        ++result.Skipped;
        return base::Ok();
      }
      // This very version, stopped part-way by a crash of an earlier
      // restore (the archive's from before restores were one commit): it is
      // applied again, over what it left.
      if (!same && !canReplaceExisting(options_.ConflictPolicy, *existing)) {
        ++result.Conflicts;
        result.Items.push_back(ItemError{la.ArtifactID, la.SessionID, kCodeConflict});
        for (const Entry& e : entries)
          (void)markEntry(ctx, manifest_id, e, kStagingConflict, kCodeConflict);
        return base::Fail(ErrRestoreConflict);
      }
    } else if (!base::Is(existing.error(), sqlite::ErrNotFound)) {
      return base::Fail(existing.error());
    }
  }

  // Segments make up one log together; of several complete artifacts only
  // the newest is parsed.
  const std::vector<Entry> to_parse =
      hasSegmentCoverage(entries) || entries.size() == 1 ? entries : std::vector<Entry>{last};
  ScratchGuard scratch;
  std::string path;
  if (to_parse.size() == 1) {
    if (auto staged = stagedPath(ctx, manifest_id, to_parse.front())) path = staged->Path;
  } else {
    path = TRY(assemble(ctx, manifest_id, key, to_parse));
    scratch.Add(path);
  }
  if (path.empty()) return base::Fail(codeError(kCodeStagingMissing));

  if (options_.ParserVersionPolicy == kParserRequireManifest) {
    for (const Entry& e : to_parse) {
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

  importer::ImportOptions import;
  import.SourceType = la.SourceType;
  import.Path = parse.Path;
  import.SessionID = la.SessionID;
  import.SourceSessionID = la.SourceSessionID;
  import.Metadata = Provenance(manifest_id, la);
  import.MachineID = la.MachineID;
  // The staged artifacts' copies, their records and the entries' marks are
  // committed with the session: a group is in the archive whole or not at
  // all, and a rerun after a crash applies it afresh.
  restore::Result preserved;
  std::optional<base::Status> preserve_failed;
  import.RecordResult = [&](const importer::ImportResult& imported)
                            ->base::Status {
                              crashhook::Maybe("restore.group.after_import");
  base::Status st = preserveGroup(ctx, manifest_id, entries, imported.SessionID, preserved);
  if (!st) preserve_failed = st;
  return st;
};
auto imported = importer::ImportFile(ctx, &store, std::move(import));
if (preserve_failed) return *preserve_failed;
if (!imported) return base::Fail(base::Wrap(imported.error(), "parse_restore_source"));
crashhook::Maybe("restore.group.after_commit");
result.Sessions += imported->Sessions;
result.Messages += imported->Messages;
result.Events += imported->Events;
result.Chunks += imported->Chunks;
result.RestoredArtifacts += preserved.RestoredArtifacts;
return base::Ok();
}  // namespace strovia::restore

base::Status Runner::preserveGroup(const base::Context& ctx, std::string_view manifest_id,
                                   const std::vector<Entry>& entries, const std::string& session_id,
                                   restore::Result& result) {
  for (const Entry& e : entries) {
    StagedFile staged = TRY(stagedPath(ctx, manifest_id, e));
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
    if (auto st = sqlite::UpsertArtifacts(*options_.Store, {record}); !st)
      return base::Fail(base::Wrap(st.error(), "persist_restore_artifact"));
    ++result.RestoredArtifacts;
    (void)markEntry(ctx, manifest_id, e, kStagingApplied, "");
  }
  return base::Ok();
}

}  // namespace strovia::restore
