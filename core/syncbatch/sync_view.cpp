// The canonical sync view, streamed from the archive, and its watermark.
#include "core/syncbatch/sync_view.h"

#include "core/base/encoding.h"
#include "core/base/text.h"
#include "core/redact/known_secrets.h"
#include "core/redact/path_fields.h"
#include "core/redact/redact.h"
#include "core/store/tables/internal.h"

namespace strovia::sqlite::internal {

namespace {

// Turns stored sessions and their rows into redacted records in four passes: sessions, messages,
// chunks, findings. The session pass decides which sessions belong and remembers their ids and
// known secrets; the later passes run one prepared query per remembered session, in that same
// order, and hand each row to the sink. When the sink is SyncWatermarkHasher, records are hashed
// as they arrive, with the JSON punctuation written around them, so they must come section by
// section. SyncWatermark drives the same hasher from records in memory, and SyncBatchID shortens a
// watermark to a batch id.
constexpr char kViewSessions[] =
    "SELECT id, source_type, source_session_id, account_hint, machine_id, project_path, "
    "repo_remote, branch, title, status, started_at, updated_at, message_count, event_count, "
    "content_hash, metadata FROM sessions ORDER BY id ASC";
// The id breaks ties between messages of equal seq. The watermark depends on record order, so an
// unsettled order could change it while the data stays the same.
constexpr char kViewMessages[] =
    "SELECT id, session_id, seq, role, text, created_at FROM messages WHERE session_id = ? "
    "ORDER BY seq ASC, id ASC";
// The query runs once per session, so the limit counts the chunks of one session, not of the whole
// view.
constexpr char kViewChunks[] =
    "SELECT id, session_id, type, text, msg_start, msg_end, symbols, file_paths, commands "
    "FROM chunks WHERE session_id = ? ORDER BY msg_start ASC, msg_end ASC, id ASC LIMIT 1000000";
// The same rows as the redaction review of one session.
constexpr char kViewFindings[] =
    "SELECT f.id, f.session_id, COALESCE(s.title, ''), s.source_type, f.chunk_id, f.rule_id, "
    "f.severity, f.span_start, f.span_end, f.status, f.created_at, f.metadata "
    "FROM redaction_findings f JOIN sessions s ON s.id = f.session_id "
    "WHERE f.session_id = ? ORDER BY f.created_at DESC, f.id ASC";

// Indexed by the section number given to SyncWatermarkHasher::Add, so the order here must match
// the 0 to 3 used there. These keys are hashed; changing one changes every watermark.
constexpr std::string_view kSectionKeys[4] = {"sessions", "messages", "chunks",
                                              "redactionFindings"};
// The version text with its terminating zero byte: 21 bytes.
constexpr std::string_view kViewVersion{"strovia-sync-view-v2\0", 21};

// Redacts entry by entry, so the result keeps the length and order of the input.
std::vector<std::string> RedactedList(const schema::TextList& list,
                                      const redact::KnownSecrets& known) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const std::string& s : list) out.push_back(known.Redact(s));
  return out;
}

// Runs `each` for every row of st; the first step's failure is the query's
// ("<query_what>: %w"), later ones the iteration's.
template <typename Each>
base::Status ForEachRow(Stmt& st, std::string_view query_what, std::string_view iterate_what,
                        Each each) {
  // Only a failed first step gets the query's text. An error from `each` leaves through TRY
  // without either prefix, which lets a sink's failure reach the caller as it was.
  for (bool first = true;; first = false) {
    auto row = st->Step();
    if (!row) return base::Fail(base::Wrap(row.error(), first ? query_what : iterate_what));
    if (!*row) return base::Ok();
    TRY(each(*st));
  }
}

// A missing or blank message_seq gives no number rather than zero, so it can't be mistaken for a
// message whose seq is 0. Surrounding space is dropped before parsing: " 12 " is read as "12".
std::optional<int64_t> FindingMessageSeq(const schema::StringMap& metadata) {
  auto it = metadata.find("message_seq");
  if (it == metadata.end()) return std::nullopt;
  std::string_view text = base::TrimSpace(it->second);
  if (text.empty()) return std::nullopt;
  return base::ParseInt(text);
}

// How one session's ids leave the archive. Ids travel as stored: they name
// the rows a pull or a restore writes back, and an agent's own session id
// is often long and random enough for the entropy rule. Only a credential
// inside one (an MCP note named after a token) is taken out, by the
// credential rules alone; the ids derived from such a session's id (its
// messages', chunks' and findings') lose it the same way.
class SessionIDs {
 public:
  explicit SessionIDs(std::string_view id)
      : shown_(redact::RedactPathField(id)), changed_(shown_ != id) {}
  const std::string& Session() const { return shown_; }
  // When the session id came through unchanged, the derived id is copied without running the path
  // rules on it.
  std::string Derived(std::string_view id) const {
    return changed_ ? redact::RedactPathField(id) : std::string(id);
  }

 private:
  // Must stay declared before changed_: members are initialised in declaration order, and changed_
  // is computed from shown_.
  std::string shown_;
  bool changed_;
};

// Builds the wire form of one finding, with its session, message and chunk ids passed through the
// same SessionIDs as the other records, so references between them still match. MessageID keeps
// its default when the metadata has no message_id.
syncmodel::RedactionFinding FindingToSyncRecord(const RedactionReview& f, const SessionIDs& ids) {
  syncmodel::RedactionFinding r;
  r.ID = ids.Derived(f.ID);
  r.SessionID = ids.Session();
  if (auto it = f.Metadata.find("message_id"); it != f.Metadata.end()) {
    r.MessageID = ids.Derived(base::TrimSpace(it->second));
  }
  r.MessageSeq = FindingMessageSeq(f.Metadata);
  r.ChunkID = ids.Derived(f.ChunkID);
  r.RuleID = f.RuleID;
  r.Severity = f.Severity;
  r.SpanStart = f.Span.Start;
  r.SpanEnd = f.Span.End;
  r.Status = f.Status;
  r.CreatedAt = f.CreatedAt;
  return r;
}

}  // namespace

base::Status StreamCanonicalSyncView(Conn& conn, const std::set<std::string>& excluded,
                                     SyncViewSink& sink) {
  // One snapshot for every read, so the view is one state of the archive.
  auto tx = TRY(sql::Transaction::Begin(conn.db(), sql::Transaction::Mode::kRead));

  // The sessions in the view, by their stored id, with the ids they leave as
  // and the secrets found anywhere in them.
  std::vector<std::pair<std::string, SessionIDs>> ids;
  // Runs parallel to ids: knowns[i] holds the secrets of the session in ids[i]. Both grow only in
  // the session pass, and always together.
  std::vector<redact::KnownSecrets> knowns;
  ChunkSecrets secrets(conn);
  {
    auto st = TRY(conn.Prepare(kViewSessions, "list sessions"));
    TRY(ForEachRow(st, "list sessions", "iterate sessions",
                   [&](sql::Statement& row) -> base::Status {
                     syncmodel::SessionRecord r;
                     const std::string stored_id(row.ColumnText(0));
                     // Source type and status are parsed before the checks that skip a session, so
                     // an unknown word in either fails the stream even for a session that would
                     // have been left out.
                     r.SourceType = TRY(schema::ParseSourceType(row.ColumnText(1)));
                     r.SourceSessionID = redact::RedactPathField(row.ColumnText(2));
                     r.Status = TRY(schema::ParseSessionStatus(row.ColumnText(9)));
                     const schema::StringMap metadata = DecodeStringMap(row.ColumnText(15));
                     // An empty restore_classification counts as not restored, and the session
                     // stays in the view.
                     if (auto it = metadata.find("restore_classification");
                         it != metadata.end() && !it->second.empty()) {
                       return base::Ok();
                     }
                     if (excluded.contains(stored_id)) return base::Ok();
                     SessionIDs shown(stored_id);
                     // Gathered after the skip checks, so sessions left out cost no secret lookup.
                     // It takes the stored id, since the shown one may have been altered.
                     redact::KnownSecrets known = TRY(SessionKnownSecrets(secrets, stored_id));
                     r.ID = shown.Session();
                     r.AccountHint = known.Redact(row.ColumnText(3));
                     r.MachineID = row.ColumnText(4);
                     r.ProjectPath = known.Redact(row.ColumnText(5));
                     r.RepoRemote = known.Redact(row.ColumnText(6));
                     r.Branch = known.Redact(row.ColumnText(7));
                     r.Title = known.Redact(row.ColumnText(8));
                     r.StartedAt = DecodeTime(row.ColumnText(10));
                     r.UpdatedAt = DecodeTime(row.ColumnText(11));
                     r.MessageCount = row.ColumnInt64(12);
                     r.EventCount = row.ColumnInt64(13);
                     r.ContentHash = row.ColumnText(14);
                     // The moves come last because `shown` and `known` are still needed to fill
                     // the record above. A skipped session returns before this point and so gets
                     // no messages, chunks or findings in the later passes.
                     ids.emplace_back(stored_id, std::move(shown));
                     knowns.push_back(std::move(known));
                     return sink.Session(std::move(r));
                   }));
  }

  {
    auto st = TRY(conn.Prepare(kViewMessages, "list messages"));
    for (size_t i = 0; i < ids.size(); ++i) {
      // Refers into ids, which no longer grows after the session pass, so the text bound below
      // stays in place while the rows are read.
      const std::string& id = ids[i].first;
      const SessionIDs& shown = ids[i].second;
      const redact::KnownSecrets& known = knowns[i];
      // SQLite refuses new bindings on a statement that is still being stepped, so each session
      // starts with a reset. Parameters count from 1, while the columns read below count from 0.
      st->Reset();
      st->BindTextRef(1, id);
      TRY(ForEachRow(st, "list messages", "iterate messages",
                     [&](sql::Statement& row) -> base::Status {
                       syncmodel::MessageRecord r;
                       r.ID = shown.Derived(row.ColumnText(0));
                       r.SessionID = shown.Session();
                       r.Seq = row.ColumnInt64(2);
                       r.Role = TRY(schema::ParseMessageRole(row.ColumnText(3)));
                       r.Text = known.Redact(row.ColumnText(4));
                       r.CreatedAt = DecodeTime(row.ColumnText(5));
                       return sink.Message(std::move(r));
                     }));
    }
  }

  {
    auto st = TRY(conn.Prepare(kViewChunks, "list chunks"));
    for (size_t i = 0; i < ids.size(); ++i) {
      const std::string& id = ids[i].first;
      const SessionIDs& ids_shown = ids[i].second;
      const redact::KnownSecrets& known = knowns[i];
      st->Reset();
      st->BindTextRef(1, id);
      TRY(ForEachRow(st, "list chunks", "iterate chunks", [&](sql::Statement& row) -> base::Status {
        syncmodel::ChunkRecord r;
        // The stored ids serve the secret lookups below; the record itself gets the shown ids at
        // the end.
        const std::string stored_id(row.ColumnText(0));
        const std::string stored_session(row.ColumnText(1));
        r.Type = TRY(schema::ParseChunkType(row.ColumnText(2)));
        r.MsgStart = row.ColumnInt64(4);
        r.MsgEnd = row.ColumnInt64(5);
        // The chunk's own secrets are those of its messages; the scanner
        // then goes over what is left, as over every other text of the view.
        const std::string_view text = row.ColumnText(3);
        const std::vector<redact::Finding> findings =
            TRY(secrets.Of({stored_id, stored_session, r.MsgStart, r.MsgEnd, text}));
        // The findings were made on the stored text, so Apply is given that same text, before the
        // session-wide redaction can change it.
        ChunkSecrets::Shown shown =
            secrets.Apply(stored_session, text, findings, DecodeStringList(row.ColumnText(6)),
                          DecodeStringList(row.ColumnText(7)), DecodeStringList(row.ColumnText(8)));
        r.Text = known.Redact(shown.text);
        r.Symbols = RedactedList(shown.symbols, known);
        r.FilePaths = RedactedList(shown.file_paths, known);
        r.Commands = RedactedList(shown.commands, known);
        r.ID = ids_shown.Derived(stored_id);
        r.SessionID = ids_shown.Session();
        return sink.Chunk(std::move(r));
      }));
    }
  }

  {
    auto st = TRY(conn.Prepare(kViewFindings, "list session redaction findings"));
    for (const auto& entry : ids) {
      const std::string& id = entry.first;
      const SessionIDs& shown = entry.second;
      // A session id made only of white space ends the stream here, after its session, message and
      // chunk records have already reached the sink.
      if (base::TrimSpace(id).empty()) return base::Fail(base::NewError("session id is required"));
      st->Reset();
      st->BindTextRef(1, id);
      TRY(ForEachRow(st, "list session redaction findings", "iterate session redaction findings",
                     [&](sql::Statement& row) -> base::Status {
                       RedactionReview f = TRY(ScanRedactionReview(row));
                       return sink.Finding(FindingToSyncRecord(f, shown));
                     }));
    }
  }
  // A failed commit is returned although the sink has by then received every record, so a sink's
  // results count only once this call returns success.
  return tx.Commit();
}

// The version text goes in ahead of all JSON, so the same records hashed under another version
// text give a different watermark.
SyncWatermarkHasher::SyncWatermarkHasher() { hash_.Write(kViewVersion); }

// Opens each section up to the wanted one, closing the one before it. If the first record is a
// chunk (section 2), this writes {"sessions":[],"messages":[],"chunks":[ so empty sections still
// appear. A lower section than the current one writes nothing, and its record would land in the
// section already open; hence the required order.
void SyncWatermarkHasher::EnterSection(int section) {
  while (section_ < section) {
    ++section_;
    hash_.Write(section_ == 0 ? "{\"" : "],\"");
    hash_.Write(kSectionKeys[section_]);
    hash_.Write("\":[");
  }
}

// Opening section 3 first writes whatever sections had no records. An empty view thus hashes
// {"sessions":[],"messages":[],"chunks":[],"redactionFindings":[]} after the version text. A
// second call would add another closing "]}" to the hash input.
std::string SyncWatermarkHasher::Finish() {
  EnterSection(3);
  hash_.Write("]}");
  return "local:v3:sha256=" + base::HexEncode(hash_.Sum());
}

// Gives the same watermark as streaming when the vectors hold the same records in the same order;
// nothing is sorted here. The first record that cannot be encoded ends it with that error.
base::Result<std::string> SyncWatermark(const syncmodel::BatchRequest& view) {
  SyncWatermarkHasher h;
  for (const auto& r : view.Sessions) TRY(h.Add(0, r));
  for (const auto& r : view.Messages) TRY(h.Add(1, r));
  for (const auto& r : view.Chunks) TRY(h.Add(2, r));
  for (const auto& r : view.RedactionFindings) TRY(h.Add(3, r));
  return h.Finish();
}

// The same watermark always gives the same id. Half of the 32 digest bytes are kept, which makes
// 32 hex digits and 37 characters with the prefix. The explicit length of 16 matters because a
// digest may contain zero bytes.
std::string SyncBatchID(std::string_view watermark) {
  const base::Sha256Digest digest = base::Sha256(watermark);
  return "sync_" +
         base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), 16));
}

}  // namespace strovia::sqlite::internal
