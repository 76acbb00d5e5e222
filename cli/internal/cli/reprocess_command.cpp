#include "cli/internal/cli/reprocess_command.h"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cli/internal/cli/import_command.h"
#include "cli/internal/clibase/datadir.h"
#include "cli/internal/clibase/flagset.h"
#include "cli/internal/lifecycle/opener.h"
#include "core/base/context.h"
#include "core/base/files.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/copies/copies.h"
#include "core/importer/importer.h"
#include "core/retrieval/embeddings.h"
#include "core/schema/schema.h"
#include "core/store/tables/artifacts.h"
#include "core/store/tables/chunks.h"
#include "core/store/tables/import_state.h"

namespace strovia::cli {

namespace {

std::string valueOr(const schema::StringMap& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

void takeSessionAttributes(reprocessTarget& t, const schema::Session& s) {
  t.AccountHint = s.AccountHint;
  t.MachineID = s.MachineID;
  t.ProjectPath = s.ProjectPath;
  t.RepoRemote = s.RepoRemote;
  t.Branch = s.Branch;
}

// A restored copy of a session (a file restore keeps in the data
// directory) does not name its session the way the agent's file did: it is
// read under the session it was restored into, whoever reads it. An agent's
// own file of the session is read as the agent wrote it.
void keepRestoredIdentity(reprocessTarget& t, const schema::Session& s, copies::CopyKind kind) {
  if (kind != copies::CopyKind::RestoredCopy) return;
  t.SessionID = s.ID;
  t.SourceSessionID = s.SourceSessionID;
}

// Collects targets in order, keeping the first of each trimmed path.
class TargetList {
 public:
  void Add(reprocessTarget t) {
    t.Path = std::string(base::TrimSpace(t.Path));
    if (t.Path.empty() || !seen_.insert(t.Path).second) return;
    targets_.push_back(std::move(t));
  }
  std::vector<reprocessTarget> Take() { return std::move(targets_); }

 private:
  std::unordered_set<std::string> seen_;
  std::vector<reprocessTarget> targets_;
};

}  // namespace

bool pathExistsLocal(std::string_view path) {
  auto info = base::Stat(path);
  return info.has_value() && !info->IsDir();
}

base::Result<std::vector<reprocessTarget>> reprocessTargets(sqlite::Store& store,
                                                            std::string_view source_type) {
  TargetList list;

  // The preserved raw sources: the agent's file while it exists, else the
  // copy in the blob store.
  const std::vector<schema::Artifact> artifacts =
      TRY(sqlite::ListRawSourceArtifactsBySource(store, source_type));
  for (const schema::Artifact& artifact : artifacts) {
    const schema::Session session = TRY(store.GetSession(artifact.SessionID));
    reprocessTarget t;
    const std::string source_path(base::TrimSpace(valueOr(artifact.Metadata, "source_path")));
    takeSessionAttributes(t, session);
    if (!source_path.empty() && pathExistsLocal(source_path)) {
      t.Path = source_path;
      // What the file is, its import state tells; a file with none is read
      // as it stands.
      auto state = TRY(sqlite::IfFound(sqlite::GetImportState(store, source_type, source_path)));
      keepRestoredIdentity(t, session, state ? state->Kind : copies::CopyKind::AgentFile);
    } else {
      t.Path = artifact.LocalPath;
      t.SessionID = session.ID;
      t.SourceSessionID = session.SourceSessionID;
    }
    list.Add(std::move(t));
  }

  const std::vector<sqlite::ImportState> states = TRY(sqlite::ListImportStates(store));
  for (const sqlite::ImportState& state : states) {
    if (state.SourceType != source_type || !pathExistsLocal(state.SourcePath)) continue;
    // A pull's copy of the cloud's records is no agent's file: it is read
    // with the other copies of its session, never on its own.
    if (state.SourceType == schema::kSourceImport) continue;
    reprocessTarget t;
    t.Path = state.SourcePath;
    if (!base::TrimSpace(state.SessionID).empty()) {
      // A session the archive no longer has leaves the attributes blank.
      if (auto session = store.GetSession(state.SessionID)) {
        takeSessionAttributes(t, *session);
        keepRestoredIdentity(t, *session, state.Kind);
      }
    }
    list.Add(std::move(t));
  }

  const std::vector<sqlite::ImportFailure> failures = TRY(sqlite::ListImportFailures(store));
  for (const sqlite::ImportFailure& failure : failures) {
    if (failure.SourceType != source_type) continue;
    reprocessTarget t;
    t.Path = pathExistsLocal(failure.SourcePath) ? failure.SourcePath : failure.BlobPath;
    t.AccountHint = valueOr(failure.Metadata, "account_hint");
    t.MachineID = valueOr(failure.Metadata, "machine_id");
    list.Add(std::move(t));
  }
  return list.Take();
}

base::Status runReprocess(const Args& args, std::ostream& out, std::ostream& err) {
  auto fs = clibase::newFlagSet("reprocess", err);
  std::string source, data_dir;
  fs->StringVar(&source, "source", "", "source type to reprocess");
  fs->StringVar(&data_dir, "data-dir", clibase::defaultDataDir(), "local Strovia data directory");
  if (!clibase::parseFlags(*fs, args)) return base::Fail(clibase::Reported(kStatusUsage));

  auto source_type = schema::ParseSourceType(base::TrimSpace(source));
  if (!source_type) {
    return base::Fail(clibase::UsageError(base::Wrap(source_type.error(), "reprocess failed")));
  }
  auto archive = lifecycle::openCLIStore(data_dir);
  if (!archive) {
    return base::Fail(base::Wrap(archive.error(), "reprocess failed: open local store"));
  }
  sqlite::Store& store = archive->store();
  auto targets = reprocessTargets(store, *source_type);
  if (!targets) {
    return base::Fail(base::Wrap(targets.error(), "reprocess failed"));
  }
  if (targets->empty()) {
    auto chunkless = sqlite::ListChunklessSessions(store, *source_type);
    if (chunkless && chunkless->empty()) {
      out << fmt::format("reprocess {}: no preserved raw sources found\n", *source_type);
      return base::Ok();
    }
  }

  // Files of the data directory are named from the resolved path, the one
  // the archive uses.
  const std::string blob_dir = base::filepath::Join(archive->dataDir(), "blobs");
  const std::shared_ptr<const llm::Embedder> embedder =
      retrieval::DataDirEmbedder(archive->dataDir());
  const base::Context ctx = base::Context::Background();
  int64_t succeeded = 0, failed = 0;
  for (const reprocessTarget& target : *targets) {
    importer::ImportOptions options;
    options.SourceType = *source_type;
    options.Path = target.Path;
    options.SessionID = target.SessionID;
    options.SourceSessionID = target.SourceSessionID;
    options.AccountHint = target.AccountHint;
    options.MachineID = target.MachineID;
    options.ProjectPath = target.ProjectPath;
    options.RepoRemote = target.RepoRemote;
    options.Branch = target.Branch;
    options.BlobDir = blob_dir;
    options.Embedder = embedder;
    auto result = importer::ImportFile(ctx, &store, std::move(options));
    if (!result) {
      err << fmt::format("reprocess failed: {}: {}\n", target.Path, result.error().message());
      ++failed;
      continue;
    }
    ++succeeded;
    if (isDatabaseSource(*source_type) && result->Sessions > 0) {
      out << fmt::format("reprocessed {} sessions={} parser={} messages={} chunks={}\n",
                         target.Path, result->Sessions, result->ParserVersion, result->Messages,
                         result->Chunks);
    } else {
      out << fmt::format("reprocessed {} session={} parser={} messages={} chunks={}\n", target.Path,
                         result->SessionID, result->ParserVersion, result->Messages,
                         result->Chunks);
    }
  }
  // Sessions that an interrupted write left with messages but no chunks,
  // and that no source above rebuilt: their chunks are cut from the stored
  // messages.
  auto chunkless = sqlite::ListChunklessSessions(store, *source_type);
  if (!chunkless) {
    err << "reprocess failed: " << chunkless.error().message() << "\n";
    ++failed;
  }
  for (const std::string& id : chunkless ? *chunkless : std::vector<std::string>{}) {
    auto rebuilt = importer::RebuildChunks(ctx, &store, id, embedder);
    if (!rebuilt) {
      err << fmt::format("reprocess failed: session {}: {}\n", id, rebuilt.error().message());
      ++failed;
      continue;
    }
    ++succeeded;
    out << fmt::format("rebuilt chunks of session {}: chunks={}\n", id, *rebuilt);
  }
  out << fmt::format("reprocess {} complete: succeeded={} failed={}\n", *source_type, succeeded,
                     failed);
  // Each failure has had its line above the summary; the command still fails.
  if (failed > 0) return base::Fail(clibase::Reported());
  return base::Ok();
}

}  // namespace strovia::cli
