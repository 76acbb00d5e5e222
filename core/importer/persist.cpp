// Persisting one parsed session: its identity settled, merged with the
// stored session, its raw source kept, its events rated, then written in a
// fixed order (session rows, artifact row, chunks, embeddings) in the
// caller's write transaction.
#include <algorithm>
#include <chrono>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/parallel.h"
#include "core/base/text.h"
#include "core/chunker/chunker.h"
#include "core/importer/internal.h"
#include "core/importer/raw_source.h"
#include "core/internal/crashhook/crashhook.h"
#include "core/redact/pieces.h"
#include "core/retrieval/embeddings.h"
#include "core/risk/risk.h"
#include "core/store/tables/artifacts.h"
#include "core/store/tables/chunks.h"
#include "core/store/tables/import.h"

namespace strovia::importer::internal {
namespace {

// A session that is not stored comes back as an empty optional rather than as an error, and
// MergeExistingSession takes that as nothing to merge.
base::Result<std::optional<schema::Session>> StoredSession(sqlite::Tx& tx, const std::string& id) {
  return sqlite::IfFound(sqlite::GetSession(tx, id));
}

// Rates the events in place, replacing whatever Risk they carried. It has to run before the events
// are encoded into rows.
void ClassifyEventRisks(std::vector<schema::Event>& events) {
  for (schema::Event& e : events) e.Risk = risk::ClassifyEvent(e);
}

// A session of this much text is scanned by several threads. The writer
// takes the sources in their order, so while the one worker preparing a
// long session scans it alone, the writer waits for it and the other
// workers, with nothing more handed out, wait too.
constexpr size_t kSharedScanBytes = size_t{1} << 20;
// Unsigned like hardware_concurrency()'s result, since std::min needs both arguments to have one
// type.
constexpr unsigned kMaxScanThreads = 8;

// found[i] = the standard scanner's findings of texts[i].
void ScanAll(const std::vector<std::string_view>& texts,
             std::vector<std::vector<redact::Finding>>& found, size_t bytes) {
  // Below the shared size the scan stays on one thread. At or above it, a machine with 4 hardware
  // threads uses 4 and one with 32 uses 8.
  const size_t threads = bytes >= kSharedScanBytes
                             ? std::min(kMaxScanThreads, std::thread::hardware_concurrency())
                             : 1;
  // The caller must have sized found to match texts. Each index writes its own slot and the vector
  // never grows here, so the threads need no lock.
  base::ForEachIndex(texts.size(), threads,
                     [&](size_t i) { found[i] = redact::StandardScanner().Scan(texts[i]); });
}

}  // namespace

// A blank SessionID option changes nothing, and SourceSessionID is then ignored too: it applies
// only together with a forced id.
void ForceSessionIdentity(parsers::ParsedSession& parsed, const ImportOptions& options) {
  const std::string new_id(base::TrimSpace(options.SessionID));
  if (new_id.empty()) return;
  const std::string old_id = parsed.Session.ID;
  // With no old id there is nothing to rekey from, so only the session's own ID is set below.
  if (!old_id.empty() && old_id != new_id) {
    parsers::RekeySession(parsed, old_id, new_id, /*require_colon=*/false);
  }
  parsed.Session.ID = new_id;
  std::string_view source_session = base::TrimSpace(options.SourceSessionID);
  if (!source_session.empty()) parsed.Session.SourceSessionID = std::string(source_session);
}

// Runs after ForceSessionIdentity, so a tracked session's id wins even over one forced by the
// options. A parsed session without an id keeps none here.
void AdoptTrackedSession(parsers::ParsedSession& parsed,
                         const std::optional<schema::Session>& tracked) {
  if (!tracked || tracked->ID.empty() || parsed.Session.ID.empty() ||
      parsed.Session.ID == tracked->ID) {
    return;
  }
  // Copied before the ID is overwritten, because the rekeying needs both the old id and the new
  // one.
  const std::string old_id = parsed.Session.ID;
  parsed.Session.ID = tracked->ID;
  parsed.Session.SourceSessionID = tracked->SourceSessionID;
  parsers::RekeySession(parsed, old_id, tracked->ID, /*require_colon=*/true);
}

// Parsed values win and stored ones fill the gaps, except for the times, which widen to cover
// both. Stored 10:00 to 11:00 merged with parsed 10:30 to 12:00 gives 10:00 to 12:00.
void MergeExistingSession(parsers::ParsedSession& parsed,
                          const std::optional<schema::Session>& stored) {
  if (!stored || stored->ID.empty()) return;
  schema::Session& s = parsed.Session;
  // A stored zero time never replaces a real start. If both are zero, the start stays zero.
  if (s.StartedAt.IsZero() ||
      (!stored->StartedAt.IsZero() && stored->StartedAt.Before(s.StartedAt))) {
    s.StartedAt = stored->StartedAt;
  }
  if (s.UpdatedAt.IsZero() || stored->UpdatedAt.After(s.UpdatedAt)) s.UpdatedAt = stored->UpdatedAt;
  if (s.Title.empty()) s.Title = stored->Title;
  if (s.ProjectPath.empty()) s.ProjectPath = stored->ProjectPath;
  if (s.RepoRemote.empty()) s.RepoRemote = stored->RepoRemote;
  if (s.Branch.empty()) s.Branch = stored->Branch;
  // Starts from the stored map so that keys the parser no longer yields survive: stored {a:1, b:2}
  // with parsed {b:3} gives {a:1, b:3}.
  schema::StringMap merged = stored->Metadata;
  for (auto& [k, v] : s.Metadata) merged[k] = v;
  s.Metadata = std::move(merged);
}

// Counts what parsed holds at the time of the call, so it must come after StoreSessionRows has
// moved the messages and events back.
void SetSessionTotals(ImportResult& result, const schema::Session& session,
                      const parsers::ParsedSession& parsed, size_t chunks, bool artifact) {
  result.SessionID = session.ID;
  result.SourceType = session.SourceType;
  result.Sessions = 1;
  result.Messages = static_cast<int64_t>(parsed.Messages.size());
  result.Events = static_cast<int64_t>(parsed.Events.size());
  result.Chunks = static_cast<int64_t>(chunks);
  result.Artifacts = artifact ? 1 : 0;
  result.ParserVersion = parsed.ParserVersion;
  result.ParseOffset = parsed.ParseOffset;
  result.PartialTail = parsed.PartialTail;
}

PreparedChunks CutChunks(const schema::Session& session,
                         const std::vector<schema::Message>& messages) {
  auto start = SteadyClock::now();
  PreparedChunks out = ScanChunks(chunker::FromMessages(session, messages), messages);
  // Replaces the time ScanChunks measured with one that also covers the cutting.
  out.Nanos = PhaseSince(start);
  return out;
}

PreparedChunks ScanChunks(std::vector<schema::Chunk> chunks,
                          const std::vector<schema::Message>& messages) {
  auto start = SteadyClock::now();
  PreparedChunks out;
  out.Chunks = std::move(chunks);
  // The message a seq names is the one the archive would read first for
  // it: the least id.
  std::unordered_map<int64_t, const schema::Message*> by_seq;
  by_seq.reserve(messages.size());
  for (const schema::Message& m : messages) {
    auto [it, added] = by_seq.try_emplace(m.Seq, &m);
    // When two messages share a seq, the lesser id wins whatever their order: ids "b" then "a" at
    // seq 5 leave "a".
    if (!added && m.ID < it->second->ID) it->second = &m;
  }
  // Every text is scanned first, each on its own (a scan depends on nothing
  // else), then each chunk's findings are put together from its messages'
  // in order.
  std::vector<std::string_view> texts;  // the messages', in first use, then the chunks'
  // Maps a seq to its message's index in texts, and also marks which messages have been queued
  // already.
  std::unordered_map<int64_t, size_t> text_of;
  size_t bytes = 0;
  for (const schema::Chunk& c : out.Chunks) {
    for (int64_t seq = c.MsgStart; seq <= c.MsgEnd; ++seq) {
      auto it = by_seq.find(seq);
      // Chunks may overlap: with ranges 1 to 3 and 3 to 5, message 3 is queued once. A seq without
      // a message is skipped before it can be given an index. The index recorded is the size
      // before the push, which is where the text lands.
      if (it == by_seq.end() || !text_of.try_emplace(seq, texts.size()).second) continue;
      texts.push_back(it->second->Text);
      bytes += texts.back().size();
    }
  }
  // Chunk k's text sits at first_chunk + k. After 5 message texts, chunk 2's findings are
  // found[7].
  const size_t first_chunk = texts.size();
  for (const schema::Chunk& c : out.Chunks) {
    // These are views into out.Chunks, so the chunks must not be changed or moved until the
    // findings have been put together.
    texts.push_back(c.Text);
    bytes += c.Text.size();
  }
  std::vector<std::vector<redact::Finding>> found(texts.size());
  ScanAll(texts, found, bytes);
  redact::PieceSecrets pieces(/*in_order=*/true);
  out.Secrets.reserve(out.Chunks.size());
  for (size_t k = 0; k < out.Chunks.size(); ++k) {
    const schema::Chunk& c = out.Chunks[k];
    for (int64_t seq = c.MsgStart; seq <= c.MsgEnd; ++seq) {
      auto it = text_of.find(seq);
      // Moved the first time: the pieces keep a number's first text only.
      if (it != text_of.end()) {
        pieces.AddScanned(seq, texts[it->second], std::move(found[it->second]));
      }
    }
    // One entry is pushed per chunk, in chunk order, so Secrets[k] belongs to Chunks[k].
    out.Secrets.push_back(
        pieces.Of(c.Text, c.MsgStart, c.MsgEnd, std::move(found[first_chunk + k])));
  }
  out.Encoded = sqlite::EncodeChunks(out.Chunks, out.Secrets);
  out.Nanos = PhaseSince(start);
  return out;
}

// Settles the identity, metadata and risks whether or not cut is set. Without cut the result is
// empty, and the chunks have to be made separately, as by CutParsed.
PreparedChunks PrepareParsedSession(const ImportOptions& options, const ImportPlan& plan,
                                    parsers::ParsedSession& parsed, bool cut) {
  ForceSessionIdentity(parsed, options);
  schema::Session& session = parsed.Session;
  // An option replaces the parser's value for the same key. A blank key is dropped, but other keys
  // are stored untrimmed.
  for (const auto& [key, value] : options.Metadata) {
    if (!base::TrimSpace(key).empty()) session.Metadata[key] = value;
  }
  std::string_view source_name = base::TrimSpace(options.SourceName);
  // Set after the loop, so SourceName wins over a "source_name" entry in the options' metadata.
  if (!source_name.empty()) session.Metadata["source_name"] = std::string(source_name);
  // Must come before the cutting, since the chunks are made from the session's id.
  AdoptTrackedSession(parsed, plan.TrackedSession);
  ClassifyEventRisks(parsed.Events);
  if (!cut) return {};

  // The chunks read only the session's id and the messages, both settled
  // now: merging with the stored session below changes neither.
  return CutParsed(parsed);
}

// Rows are encoded from the messages and events as they stand, so the ids and risks must be
// settled before this call.
PreparedChunks CutParsed(const parsers::ParsedSession& parsed) {
  PreparedChunks out = CutChunks(parsed.Session, parsed.Messages);
  out.Rows = sqlite::EncodeRows(parsed.Messages, parsed.Events);
  // Scanned here, by the thread that cut the chunks, rather than by the
  // archive's one writer.
  sqlite::ScanAhead(out.Rows, parsed.Session.Title, parsed.Events);
  return out;
}

// Completes parsed.Session for writing but stores no session rows itself. The order sets the
// precedence: for ProjectPath the parsed value comes first, then the stored one, then the option.
base::Result<SessionWrite> SettleSession(sqlite::Reader at,
                                         const std::optional<schema::Session>& stored,
                                         std::string_view source_type, bool raw_file,
                                         const ImportOptions& options,
                                         parsers::ParsedSession& parsed) {
  schema::Session& session = parsed.Session;
  MergeExistingSession(parsed, stored);
  if (session.MachineID.empty()) session.MachineID = options.MachineID;
  if (session.AccountHint.empty()) session.AccountHint = options.AccountHint;
  if (session.ProjectPath.empty()) session.ProjectPath = options.ProjectPath;
  // Written after the merge, so the version that parsed this time replaces a stored one.
  session.Metadata["parser_version"] = parsed.ParserVersion;

  SessionWrite w;
  // Decides only whether the snapshot time is recorded. The preserving calls below are made either
  // way.
  const bool preserving = !base::TrimSpace(options.BlobDir).empty();
  {
    auto start = SteadyClock::now();
    // A snapshot taken by the parser goes before the raw file on disk. It is filed under RawPath,
    // or under the options' Path when RawPath is blank.
    if (parsed.SourceSnapshot) {
      std::string source_path =
          base::TrimSpace(parsed.RawPath).empty() ? options.Path : parsed.RawPath;
      w.Artifact = TRY(PreserveSourceSnapshot(at, options.BlobDir, source_path, session.ID,
                                              source_type, *parsed.SourceSnapshot));
    } else if (raw_file) {
      w.Artifact =
          TRY(PreserveRawSource(at, options.BlobDir, options.Path, session.ID, source_type));
    }
    if (preserving) w.Result.Timings.Snapshot = PhaseSince(start);
  }
  // Must be set before StoreSessionRows writes the session. Without an artifact, the session keeps
  // the hash it had.
  if (w.Artifact) session.ContentHash = w.Artifact->ContentHash;
  return w;
}

// Lends the session, messages and events to the import by moving them into it, then moves them
// back, since the later steps still read them from parsed.
base::Status StoreSessionRows(sqlite::Tx& tx, bool replace, parsers::ParsedSession& parsed,
                              const sqlite::EncodedRows* rows, SessionWrite& w) {
  auto store_start = SteadyClock::now();
  sqlite::SessionImport in;
  in.Session = std::move(parsed.Session);
  in.Messages = std::move(parsed.Messages);
  in.MessageMetadataUpdates.reserve(parsed.MessageMetadataUpdates.size());
  for (const parsers::MessageMetadataUpdate& u : parsed.MessageMetadataUpdates) {
    in.MessageMetadataUpdates.push_back({u.ID, u.SessionID, u.Seq, u.Metadata});
  }
  in.Events = std::move(parsed.Events);
  in.Replace = replace;
  in.Encoded = rows;
  // The status is held and checked only after the moves back, so parsed gets its contents back
  // even when the import fails.
  base::Status written = sqlite::ImportSession(tx, in);
  // Moved rather than copied: a long transcript holds many megabytes.
  parsed.Session = std::move(in.Session);
  parsed.Messages = std::move(in.Messages);
  parsed.Events = std::move(in.Events);
  TRY(written);
  // Assigned here, and the artifact's time is added to it later, so this must run before
  // WriteSessionParts.
  w.Result.Timings.Store = PhaseSince(store_start);
  return base::Ok();
}

base::Result<SessionWrite> WriteSessionRows(sqlite::Tx& tx, std::string_view source_type,
                                            const ImportPlan& plan, bool raw_file,
                                            const ImportOptions& options,
                                            parsers::ParsedSession& parsed,
                                            const sqlite::EncodedRows* rows) {
  std::optional<schema::Session> stored = plan.TrackedSession;
  // A tracked session spares the lookup. Otherwise the parsed id, already settled, is looked up
  // inside the write transaction.
  if (!stored) stored = TRY(StoredSession(tx, parsed.Session.ID));
  SessionWrite w = TRY(SettleSession(tx, stored, source_type, raw_file, options, parsed));
  TRY(StoreSessionRows(tx, plan.Replace, parsed, rows, w));
  return w;
}

// Copies the prefix hash out of its view, so the result does not depend on the caller's buffer.
void FinishSessionWrite(SessionWrite& w, const ImportPlan& plan, std::string_view prefix_hash,
                        const parsers::ParsedSession& parsed, const PreparedChunks& prepared) {
  SetSessionTotals(w.Result, parsed.Session, parsed, prepared.Chunks.size(),
                   w.Artifact.has_value());
  w.Result.PrefixHash = std::string(prefix_hash);
  w.Result.Replace = plan.Replace;
}

base::Result<ImportResult> WritePreparedSession(
    sqlite::Tx& tx, std::string_view source_type, const ImportPlan& plan,
    std::string_view prefix_hash, bool raw_file, const ImportOptions& options,
    parsers::ParsedSession& parsed, PreparedChunks& prepared, std::string* artifact_path) {
  SessionWrite w =
      TRY(WriteSessionRows(tx, source_type, plan, raw_file, options, parsed, &prepared.Rows));
  return WriteSessionParts(tx, plan, prefix_hash, options, parsed, prepared, w, artifact_path);
}

// Expects the session rows to be written already in the same transaction. It moves the result out
// of w, so w.Result should not be read afterwards.
base::Result<ImportResult> WriteSessionParts(sqlite::Tx& tx, const ImportPlan& plan,
                                             std::string_view prefix_hash,
                                             const ImportOptions& options,
                                             const parsers::ParsedSession& parsed,
                                             PreparedChunks& prepared, SessionWrite& w,
                                             std::string* artifact_path) {
  crashhook::Maybe("importer.after_session_import");
  auto artifact_start = SteadyClock::now();
  if (w.Artifact) {
    TRY(sqlite::UpsertArtifacts(tx, {*w.Artifact}));
    w.Result.Timings.Store += PhaseSince(artifact_start);
  }

  auto chunk_start = SteadyClock::now();
  TRY(sqlite::UpsertChunks(tx, prepared.Chunks, prepared.Secrets, &prepared.Encoded));
  // Adds the preparation time to the write time, so this is more than the time spent inside the
  // transaction.
  w.Result.Timings.Chunk = prepared.Nanos + PhaseSince(chunk_start);

  if (options.Embedder) {
    // Embedded before the lock was taken, as every unit's chunks are.
    if (!prepared.Embeddings) {
      return base::Fail(
          base::NewError("embed chunks: the chunks were not embedded before the write"));
    }
    auto embed_start = SteadyClock::now();
    if (!prepared.Embeddings->empty()) {
      TRY(sqlite::UpsertChunkEmbeddings(tx, *prepared.Embeddings));
    }
    w.Result.Timings.Embed = prepared.EmbedNanos + PhaseSince(embed_start);
  }

  FinishSessionWrite(w, plan, prefix_hash, parsed, prepared);
  // Cleared when there is no artifact, so a path left from an earlier call cannot be taken for
  // this one's.
  if (artifact_path != nullptr) *artifact_path = w.Artifact ? w.Artifact->LocalPath : "";
  // The explicit move is needed because a member of a referenced object is not moved implicitly on
  // return.
  return std::move(w.Result);
}

}  // namespace strovia::importer::internal
