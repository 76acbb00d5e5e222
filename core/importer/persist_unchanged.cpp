// The write of one session of a database, snapshot or bundle, skipped when
// the archive already holds exactly what it would store.
//
// The session is prepared as PersistParsedSession prepares it (identity,
// metadata, merge with the stored session, fallbacks, raw-source artifact,
// risk); those steps give the same session when applied twice, so a session
// that did change is handed on to PersistParsedSession as it stands. The
// comparison reads the stored rows themselves rather than a remembered hash:
// a write interrupted after the session transaction (no chunks yet) then
// still counts as changed and is completed by the next import.
#include <map>
#include <utility>

#include "core/base/text.h"
#include "core/chunker/chunker.h"
#include "core/importer/raw_source.h"
#include "core/importer/routes.h"
#include "core/risk/risk.h"
#include "core/schema/json_schema.h"
#include "core/store/tables/artifacts.h"
#include "core/store/tables/chunks.h"
#include "core/store/tables/embeddings.h"
#include "core/store/tables/risk_events.h"

namespace strovia::importer::internal {
namespace {

// The same records by id, whatever the order each side lists them in.
template <typename T>
bool SameRecords(const std::vector<T>& want, const std::vector<T>& stored) {
  if (want.size() != stored.size()) return false;
  std::map<std::string_view, const T*> by_id;
  for (const T& s : stored) by_id.emplace(s.ID, &s);
  if (by_id.size() != stored.size()) return false;
  for (const T& w : want) {
    auto it = by_id.find(w.ID);
    if (it == by_id.end() || !schema::SameRecord(w, *it->second)) return false;
  }
  return true;
}

// Whether the archive already holds exactly what the write would store.
base::Result<bool> AlreadyStored(sqlite::Tx& tx, const RouteArgs& args,
                                 const parsers::ParsedSession& parsed,
                                 const schema::Session& stored,
                                 const std::optional<schema::Artifact>& artifact,
                                 const std::vector<schema::Chunk>& chunks) {
  const schema::Session& session = parsed.Session;
  // The rows are read only once the session row matches: most changes show
  // in its counts or times, and cost no read beyond the session lookup.
  if (!parsed.MessageMetadataUpdates.empty() || !schema::SameRecord(session, stored)) return false;
  if (artifact) {
    auto kept = TRY(sqlite::IfFound(sqlite::GetArtifact(tx, artifact->ID)));
    if (!kept || !schema::SameRecord(*artifact, *kept)) return false;
  }
  if (!SameRecords(parsed.Messages, TRY(sqlite::ListMessages(tx, session.ID)))) return false;
  if (!SameRecords(parsed.Events, TRY(sqlite::ListSessionEventsAsStored(tx, session.ID))))
    return false;
  const int64_t limit = static_cast<int64_t>(chunks.size()) + 1;
  if (!SameRecords(chunks, TRY(sqlite::ListChunks(tx, session.ID, limit)))) return false;
  if (const Embedder* embedder = args.Options.Embedder.get()) {
    const std::string version = embedder->Version();
    for (const schema::Chunk& c : chunks) {
      if (base::TrimSpace(c.Text).empty()) continue;
      auto vec = TRY(sqlite::IfFound(sqlite::GetChunkEmbedding(tx, c.ID, version)));
      if (!vec || vec->Dimensions != embedder->Dimensions()) return false;
    }
  }
  return true;
}

}  // namespace

base::Result<ImportResult> PersistRouteSession(sqlite::Tx& tx, const RouteArgs& args,
                                               std::string_view source_type,
                                               parsers::ParsedSession& parsed,
                                               std::string* artifact_path) {
  const ImportOptions& options = args.Options;
  // The preparation of PersistParsedSession, step for step (no tracked
  // session: these routes use the full-parse plan).
  ForceSessionIdentity(parsed, options);
  schema::Session& session = parsed.Session;
  for (const auto& [key, value] : options.Metadata) {
    if (!base::TrimSpace(key).empty()) session.Metadata[key] = value;
  }
  std::string_view source_name = base::TrimSpace(options.SourceName);
  if (!source_name.empty()) session.Metadata["source_name"] = std::string(source_name);
  auto stored = TRY(sqlite::IfFound(sqlite::GetSession(tx, session.ID)));
  if (!stored) {
    return PersistParsedSession(args.Ctx, tx, source_type, FullParsePlan(), "",
                                /*raw_file=*/false, options, parsed, artifact_path);
  }
  MergeExistingSession(parsed, stored);
  if (session.MachineID.empty()) session.MachineID = options.MachineID;
  if (session.AccountHint.empty()) session.AccountHint = options.AccountHint;
  if (session.ProjectPath.empty()) session.ProjectPath = options.ProjectPath;
  session.Metadata["parser_version"] = parsed.ParserVersion;

  ImportResult result;
  std::optional<schema::Artifact> artifact;
  const bool preserving = !base::TrimSpace(options.BlobDir).empty();
  if (parsed.SourceSnapshot && preserving) {
    auto start = SteadyClock::now();
    std::string source_path =
        base::TrimSpace(parsed.RawPath).empty() ? options.Path : parsed.RawPath;
    artifact = TRY(PreserveSourceSnapshot(tx, options.BlobDir, source_path, session.ID, source_type,
                                          *parsed.SourceSnapshot));
    result.Timings.Snapshot = PhaseSince(start);
  }
  if (artifact) session.ContentHash = artifact->ContentHash;
  for (schema::Event& e : parsed.Events) e.Risk = risk::ClassifyEvent(e);

  auto chunk_start = SteadyClock::now();
  std::vector<schema::Chunk> chunks = chunker::FromMessages(session, parsed.Messages);
  result.Timings.Chunk = PhaseSince(chunk_start);

  auto compare_start = SteadyClock::now();
  if (!TRY(AlreadyStored(tx, args, parsed, *stored, artifact, chunks))) {
    return PersistParsedSession(args.Ctx, tx, source_type, FullParsePlan(), "",
                                /*raw_file=*/false, options, parsed, artifact_path);
  }
  result.Timings.Store = PhaseSince(compare_start);
  SetSessionTotals(result, session, parsed, chunks.size(), artifact.has_value());
  if (artifact_path != nullptr) *artifact_path = artifact ? artifact->LocalPath : "";
  result.Replace = true;
  return result;
}

}  // namespace strovia::importer::internal
