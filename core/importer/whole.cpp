// One source's import as one commit: its rows, chunks and the caller's record
// of it (the file's import state) in one transaction, so that a crash, a
// full disk or a failure anywhere leaves all of it or none, and the next
// import starts from what the archive really holds. Also where a resume is
// checked against a second process that imported the same file meanwhile,
// and where a file's rows are added to a session another file wrote.
#include <algorithm>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "core/base/text.h"
#include "core/chunker/chunker.h"
#include "core/importer/internal.h"
#include "core/internal/crashhook/crashhook.h"
#include "core/retrieval/embeddings.h"
#include "core/store/sqlite/chunks.h"
#include "core/store/sqlite/import_state.h"
#include "core/store/sqlite/risk_events.h"

namespace strovia::importer::internal {

base::Result<ImportResult> WriteWhole(sqlite::Store& store, bool guarded,
                                      const std::function<base::Result<ImportResult>()>& write,
                                      const RecordFn& record) {
  std::optional<sqlite::WriteGroup> group;
  if (!store.InWriteGroup()) {
    group.emplace(TRY(store.GroupWrites()));
    group->Guard(guarded);
  }
  ImportResult result = TRY(write());
  if (record) TRY(record(result));
  crashhook::Maybe("importer.before_commit");
  if (group) TRY(group->Commit());
  return result;
}

namespace {

bool SameState(const std::optional<sqlite::ImportState>& a,
               const std::optional<sqlite::ImportState>& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  return a->ParseOffset == b->ParseOffset && a->PrefixHash == b->PrefixHash &&
         a->SessionID == b->SessionID && a->ParserVersion == b->ParserVersion;
}

}  // namespace

base::Result<bool> PlanHolds(sqlite::Store& store, std::string_view source_type,
                             const ImportOptions& options, const ImportPlan& plan) {
  auto stored = TRY(sqlite::IfFound(sqlite::GetImportState(store, source_type, options.Path)));
  if (!SameState(stored, plan.Seen)) return false;
  if (plan.Replace || !plan.TrackedSession) return true;
  // A caller may plan on a state it keeps itself; only a stored one that
  // differs from it tells of another import.
  if (stored && options.ImportState && !SameState(stored, options.ImportState)) return false;
  auto session = TRY(sqlite::IfFound(store.GetSession(plan.TrackedSession->ID)));
  return session && session->MessageCount == plan.StoredMessageCount &&
         session->EventCount == plan.StoredEventCount;
}

base::Status RecordTranscript(sqlite::Store& store, std::string_view source_type,
                              const ImportOptions& options, const ImportResult& result) {
  if (!base::TrimSpace(options.SessionID).empty()) {
    if (result.SessionID.empty()) return base::Ok();
    bool shared = false;
    for (sqlite::ImportState s : TRY(sqlite::ListImportStatesOfSession(store, result.SessionID))) {
      if (s.SourceType == source_type && s.SourcePath == options.Path) continue;
      shared = true;
      s.Watermark.clear();
      s.ParseOffset = 0;
      s.PrefixHash.clear();
      s.LastImportedAt = {};
      TRY(sqlite::UpsertImportState(store, s));
    }
    // The copy's rows stay its own: the files parsed again add to them what
    // they lack, and replace none of them.
    if (shared) TRY(sqlite::RecordSessionOwner(store, result.SessionID, source_type, options.Path));
    if (options.RecordResult) return options.RecordResult(result);
    return base::Ok();
  }
  if (options.RecordResult) return options.RecordResult(result);
  auto stored = TRY(sqlite::IfFound(sqlite::GetImportState(store, source_type, options.Path)));
  sqlite::ImportState s;
  if (stored) {
    s = std::move(*stored);
  } else {
    s.SourceType = std::string(source_type);
    s.SourcePath = options.Path;
  }
  // The watermark stays the capture's: a pass still looks at a file that
  // changed since then, and resumes where this parse ended.
  s.ParserVersion = result.ParserVersion;
  s.ParseOffset = result.ParseOffset;
  s.PrefixHash = result.PrefixHash;
  if (!result.SessionID.empty()) s.SessionID = result.SessionID;
  s.RawPreserved = s.RawPreserved || result.Artifacts > 0;
  s.LastImportedAt = {};
  return sqlite::UpsertImportState(store, s);
}

namespace {

// What makes two messages the same one: the agent's own id when it gave
// one, else role, time and text.
std::string MessageKey(const schema::Message& m) {
  if (auto it = m.Metadata.find("source_message_id");
      it != m.Metadata.end() && !it->second.empty()) {
    return "id\x1f" + it->second;
  }
  return fmt::format("at\x1f{}\x1f{}\x1f{}", m.Role, m.CreatedAt.UnixNanoseconds(), m.Text);
}

std::string EventKey(const schema::Event& e) {
  return fmt::format("{}\x1f{}\x1f{}\x1f{}\x1f{}", e.Type, e.Command, e.FilePath,
                     e.At.UnixNanoseconds(), e.Text);
}

}  // namespace

base::Status MergeIntoSharedSession(sqlite::Store& store, std::string_view source_type,
                                    const ImportOptions& options, ImportPlan& plan,
                                    parsers::ParsedSession& parsed, PreparedChunks& chunks,
                                    ImportResult& note) {
  if (!base::TrimSpace(options.SessionID).empty()) return base::Ok();
  schema::Session& session = parsed.Session;
  auto stored = TRY(sqlite::IfFound(store.GetSession(session.ID)));
  if (!stored) return base::Ok();
  std::vector<sqlite::ImportState> others;
  for (sqlite::ImportState& s : TRY(sqlite::ListImportStatesOfSession(store, session.ID))) {
    if (s.SourceType != source_type || s.SourcePath != options.Path) others.push_back(std::move(s));
  }
  if (others.empty()) return base::Ok();
  // The rows are renumbered and thinned below: what was encoded of them no
  // longer holds.
  chunks.Rows = {};

  std::vector<schema::Message> stored_messages = TRY(store.ListMessages(session.ID));
  // Which file wrote each stored message. Rows written while the session
  // was one file's are that file's, once a second file comes.
  std::unordered_map<std::string, bool> mine;  // message id -> written by this file
  std::vector<sqlite::MessageOwner> owners = TRY(sqlite::ListMessageOwners(store, session.ID));
  if (owners.empty() && others.size() == 1 && !stored_messages.empty()) {
    TRY(sqlite::RecordSessionOwner(store, session.ID, others[0].SourceType, others[0].SourcePath));
  }
  for (const sqlite::MessageOwner& o : owners) {
    mine[o.MessageID] = o.SourceType == source_type && o.SourcePath == options.Path;
  }

  int64_t next_seq =
      std::max<int64_t>(stored->MessageCount, static_cast<int64_t>(stored_messages.size()));
  for (const schema::Message& m : stored_messages) next_seq = std::max(next_seq, m.Seq + 1);
  // Parsed whole, the file replaces its own rows: their seqs are taken again
  // in order, and only rows of other files count as already archived.
  sqlite::FileRows own;
  std::unordered_set<std::string> known;
  std::set<std::pair<std::string, int64_t>> stored_ids;  // (id, seq)
  for (const schema::Message& m : stored_messages) {
    auto it = mine.find(m.ID);
    if (it != mine.end() && it->second) {
      if (plan.Replace) {
        own.MessageIDs.push_back(m.ID);
        own.Seqs.push_back(m.Seq);
        continue;
      }
    } else {
      known.insert(MessageKey(m));
    }
    stored_ids.emplace(m.ID, m.Seq);
  }
  TRY(sqlite::ClearFileRows(store, session.ID, own));
  std::sort(own.Seqs.begin(), own.Seqs.end());

  // Positional ids follow the new numbering; the agent's own stay.
  std::unordered_map<std::string, std::string> renamed;  // kept message: old id -> new
  std::unordered_set<std::string> left_out;
  std::vector<schema::Message> kept;
  std::vector<std::string> kept_ids;
  size_t reused = 0;
  for (schema::Message& m : parsed.Messages) {
    // Only other files' rows count: a file's own repeats are its messages.
    if (known.contains(MessageKey(m))) {
      left_out.insert(m.ID);
      ++note.Duplicates;
      continue;
    }
    const int64_t seq = reused < own.Seqs.size() ? own.Seqs[reused++] : next_seq++;
    std::string id = m.ID == parsers::PositionalMessageID(session.ID, m.Seq)
                         ? parsers::PositionalMessageID(session.ID, seq)
                         : m.ID;
    renamed.emplace(m.ID, id);
    m.ID = std::move(id);
    m.Seq = seq;
    kept_ids.push_back(m.ID);
    kept.push_back(std::move(m));
  }
  parsed.Messages = std::move(kept);
  TRY(sqlite::RecordMessageOwners(store, session.ID, source_type, options.Path, kept_ids));

  std::unordered_set<std::string> known_events;
  int64_t next_event = stored->EventCount;
  for (const schema::Event& e : TRY(sqlite::ListSessionEventsAsStored(store, session.ID))) {
    if (e.MessageID.empty()) known_events.insert(EventKey(e));
  }
  const int64_t event_base = plan.Replace ? 0 : plan.StoredEventCount;
  std::vector<schema::Event> events;
  for (size_t i = 0; i < parsed.Events.size(); ++i) {
    schema::Event& e = parsed.Events[i];
    if (!e.MessageID.empty()) {
      if (left_out.contains(e.MessageID)) continue;
      if (auto it = renamed.find(e.MessageID); it != renamed.end()) e.MessageID = it->second;
    } else if (!known_events.insert(EventKey(e)).second) {
      continue;
    }
    const int64_t at = next_event++;
    if (e.ID == parsers::PositionalEventID(session.ID, event_base + static_cast<int64_t>(i))) {
      e.ID = parsers::PositionalEventID(session.ID, at);
    }
    events.push_back(std::move(e));
  }
  parsed.Events = std::move(events);
  // Updates apply to stored messages only: the ones of this file that were
  // left out as copies belong to the other file.
  std::erase_if(parsed.MessageMetadataUpdates, [&](const parsers::MessageMetadataUpdate& u) {
    return !stored_ids.contains({u.ID, u.Seq});
  });

  session.MessageCount = next_seq;
  session.EventCount = next_event;
  plan.Replace = false;
  plan.StoredMessageCount = stored->MessageCount;
  plan.StoredEventCount = stored->EventCount;
  if (!plan.TrackedSession) plan.TrackedSession = std::move(stored);
  const int64_t cut_before = chunks.Nanos;
  chunks = CutChunks(session, parsed.Messages);
  chunks.Nanos += cut_before;
  note.Merged = true;
  return base::Ok();
}

base::Result<ImportResult> WriteTranscriptWhole(const base::Context& ctx, sqlite::Store& store,
                                                const agents::Agent& agent,
                                                const std::string& parser_version,
                                                const ImportOptions& options,
                                                PreparedTranscript& p) {
  // Another writer of the file came between. The plan is made again on
  // what it left: outside the write lock while this import holds the
  // transaction alone (other writers then never wait on a parse), inside it
  // after a few rounds or within a caller's group, where nothing can move
  // it any more. A caller that planned no resume still gets none.
  auto plan_again = [&]() -> base::Status {
    ImportOptions again = options;
    if (options.ImportState) {
      again.ImportState =
          TRY(sqlite::IfFound(sqlite::GetImportState(store, agent.Word, options.Path)));
    }
    ImportPlan plan = TRY(PlanImport(store, agent.Word, parser_version, again));
    p = TRY(PrepareTranscript(again, agent, parser_version, std::move(plan)));
    return base::Ok();
  };
  constexpr int kRoundsOutside = 3;
  const bool alone = !store.InWriteGroup();
  for (int round = 0;; ++round) {
    bool moved = false;
    auto written = WriteWhole(
        store, /*guarded=*/false,
        [&]() -> base::Result<ImportResult> {
          if (!TRY(PlanHolds(store, agent.Word, options, p.Plan))) {
            if (alone && round < kRoundsOutside) {
              moved = true;
              return base::Fail(base::NewError("import plan moved"));
            }
            TRY(plan_again());
          }
          return WriteTranscript(ctx, store, agent, options, p);
        },
        [&](const ImportResult& result) {
          return RecordTranscript(store, agent.Word, options, result);
        });
    if (!moved) return written;
    TRY(plan_again());
  }
}

}  // namespace strovia::importer::internal

namespace strovia::importer {

base::Result<int64_t> RebuildChunks(const base::Context& ctx, sqlite::Store* store,
                                    const std::string& session_id,
                                    std::shared_ptr<const importer::Embedder> embedder) {
  if (store == nullptr) return base::Fail(base::NewError("store is required"));
  auto group = TRY(store->GroupWrites());
  const schema::Session session = TRY(store->GetSession(session_id));
  const std::vector<schema::Message> messages = TRY(store->ListMessages(session_id));
  const internal::PreparedChunks cut = internal::CutChunks(session, messages);
  TRY(sqlite::UpsertChunks(*store, cut.Chunks, cut.Secrets));
  if (embedder) TRY(retrieval::UpsertChunkEmbeddings(ctx, store, embedder.get(), cut.Chunks));
  TRY(group.Commit());
  return static_cast<int64_t>(cut.Chunks.size());
}

}  // namespace strovia::importer
