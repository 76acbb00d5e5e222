// The sessions of databases, snapshots and bundles: prepared (united with
// their other copies, merged with the stored session, compared with it, cut,
// scanned and embedded) on what the archive holds, then written, or passed
// over when the archive already holds exactly what the write would store.
//
// The comparison reads the stored rows themselves rather than a remembered
// hash: a write interrupted after the session transaction (no chunks yet)
// then still counts as changed and is completed by the next import.
#include <map>
#include <type_traits>
#include <utility>

#include "core/base/text.h"
#include "core/chunker/chunker.h"
#include "core/importer/raw_source.h"
#include "core/importer/routes.h"
#include "core/retrieval/embeddings.h"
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
base::Result<bool> AlreadyStored(sqlite::Reader at, const RouteArgs& args,
                                 const parsers::ParsedSession& parsed,
                                 const schema::Session& stored,
                                 const std::optional<schema::Artifact>& artifact,
                                 const std::vector<schema::Chunk>& chunks) {
  const schema::Session& session = parsed.Session;
  // The rows are read only once the session row matches: most changes show
  // in its counts or times, and cost no read beyond the session lookup.
  if (!parsed.MessageMetadataUpdates.empty() || !schema::SameRecord(session, stored)) return false;
  if (artifact) {
    auto kept = TRY(sqlite::IfFound(sqlite::GetArtifact(at, artifact->ID)));
    if (!kept || !schema::SameRecord(*artifact, *kept)) return false;
  }
  if (!SameRecords(parsed.Messages, TRY(sqlite::ListMessages(at, session.ID)))) return false;
  if (!SameRecords(parsed.Events, TRY(sqlite::ListSessionEventsAsStored(at, session.ID))))
    return false;
  const int64_t limit = static_cast<int64_t>(chunks.size()) + 1;
  if (!SameRecords(chunks, TRY(sqlite::ListChunks(at, session.ID, limit)))) return false;
  if (const Embedder* embedder = args.Options.Embedder.get()) {
    const std::string version = embedder->Version();
    for (const schema::Chunk& c : chunks) {
      if (base::TrimSpace(c.Text).empty()) continue;
      auto vec = TRY(sqlite::IfFound(sqlite::GetChunkEmbedding(at, c.ID, version)));
      if (!vec || vec->Dimensions != embedder->Dimensions()) return false;
    }
  }
  return true;
}

bool SameDigest(const std::optional<sqlite::SessionImportDigest>& a,
                const std::optional<sqlite::SessionImportDigest>& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  return a->SourceType == b->SourceType && a->Digest == b->Digest && a->Messages == b->Messages &&
         a->Events == b->Events && a->Chunks == b->Chunks && a->ArtifactPath == b->ArtifactPath;
}

bool SameSession(const std::optional<schema::Session>& a, const std::optional<schema::Session>& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  return schema::SameRecord(*a, *b);
}

}  // namespace

base::Status ReadRouteSession(sqlite::Reader at, PreparedRouteSession& p) {
  // The digest first: a write after it drops it.
  p.Digest = TRY(sqlite::IfFound(sqlite::GetSessionImportDigest(at, p.Given.ID)));
  p.Stored = TRY(sqlite::IfFound(sqlite::GetSession(at, p.Given.ID)));
  return base::Ok();
}

base::Status PrepareRouteSession(sqlite::Reader at, const RouteArgs& args,
                                 PreparedRouteSession& p) {
  const ImportOptions& options = args.Options;
  parsers::ParsedSession& parsed = p.Parsed;
  parsed.Session = p.Given;
  if (p.KeepsOwn) {
    parsed.Messages = p.OwnMessages;
    parsed.Events = p.OwnEvents;
    parsed.MessageMetadataUpdates = p.OwnUpdates;
  }
  if (p.Copies) {
    RouteCopies copies = std::move(*p.Copies);
    p.Copies.reset();
    TRY(UniteSessionCopies(at, std::move(copies.Order), parsed, std::move(copies.Others),
                           copies.KeepStored));
  }
  for (schema::Event& e : parsed.Events) e.Risk = risk::ClassifyEvent(e);
  p.Write = TRY(SettleSession(at, p.Stored, args.SourceType, /*raw_file=*/false, options, parsed));

  auto chunk_start = SteadyClock::now();
  std::vector<schema::Chunk> chunks = chunker::FromMessages(parsed.Session, parsed.Messages);
  const int64_t cut_ns = PhaseSince(chunk_start);
  p.Unchanged = false;
  p.Chunks = {};
  if (p.Stored) {
    auto compare_start = SteadyClock::now();
    p.Unchanged = TRY(AlreadyStored(at, args, parsed, *p.Stored, p.Write.Artifact, chunks));
    if (p.Unchanged) {
      p.Write.Result.Timings.Chunk = cut_ns;
      p.Write.Result.Timings.Store = PhaseSince(compare_start);
      SetSessionTotals(p.Write.Result, parsed.Session, parsed, chunks.size(),
                       p.Write.Artifact.has_value());
      p.Write.Result.Replace = true;
      return base::Ok();
    }
  }
  p.Chunks = ScanChunks(std::move(chunks), parsed.Messages);
  p.Chunks.Nanos += cut_ns;
  p.Chunks.Rows = sqlite::EncodeRows(parsed.Messages, parsed.Events);
  sqlite::ScanAhead(p.Chunks.Rows, parsed.Session.Title, parsed.Events);
  // Embedded before the lock, as every writer's chunks are.
  if (options.Embedder) {
    auto embed_start = SteadyClock::now();
    p.Chunks.Embeddings =
        TRY(retrieval::EmbedChunks(args.Ctx, options.Embedder.get(), p.Chunks.Chunks));
    p.Chunks.EmbedNanos = PhaseSince(embed_start);
  }
  return base::Ok();
}

PreparedRouteSession NewRouteSession(const RouteArgs& args, parsers::ParsedSession parsed) {
  const ImportOptions& options = args.Options;
  ForceSessionIdentity(parsed, options);
  schema::Session& session = parsed.Session;
  for (const auto& [key, value] : options.Metadata) {
    if (!base::TrimSpace(key).empty()) session.Metadata[key] = value;
  }
  std::string_view source_name = base::TrimSpace(options.SourceName);
  if (!source_name.empty()) session.Metadata["source_name"] = std::string(source_name);
  PreparedRouteSession p;
  p.Given = session;
  p.Parsed = std::move(parsed);
  return p;
}

void UniteRouteSession(PreparedRouteSession& p, std::optional<RouteCopies> copies) {
  if (copies && !p.KeepsOwn) {
    // The union replaces the parsed rows: this copy's own are kept to be
    // united again should the session be prepared again.
    p.OwnMessages = std::move(p.Parsed.Messages);
    p.OwnEvents = std::move(p.Parsed.Events);
    p.OwnUpdates = std::move(p.Parsed.MessageMetadataUpdates);
    p.KeepsOwn = true;
  }
  p.Copies = std::move(copies);
}

base::Result<bool> RouteSessionHolds(sqlite::Tx& tx, const PreparedRouteSession& p) {
  const std::string& id = p.Given.ID;
  if (!SameDigest(p.Digest, TRY(sqlite::IfFound(sqlite::GetSessionImportDigest(tx, id))))) {
    return false;
  }
  return SameSession(p.Stored, TRY(sqlite::IfFound(sqlite::GetSession(tx, id))));
}

base::Result<ImportResult> CommitRouteSession(sqlite::Tx& tx, const RouteArgs& args,
                                              PreparedRouteSession& p, std::string* artifact_path) {
  if (p.Unchanged) {
    if (artifact_path != nullptr) {
      *artifact_path = p.Write.Artifact ? p.Write.Artifact->LocalPath : "";
    }
    return p.Write.Result;
  }
  const ImportPlan plan = FullParsePlan();
  TRY(StoreSessionRows(tx, plan.Replace, p.Parsed, &p.Chunks.Rows, p.Write));
  return WriteSessionParts(tx, plan, "", args.Options, p.Parsed, p.Chunks, p.Write, artifact_path);
}

}  // namespace strovia::importer::internal
