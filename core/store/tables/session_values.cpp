#include "core/store/tables/session_values.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <tuple>

#include "core/redact/pieces.h"
#include "core/redact/table_text.h"

namespace strovia::sqlite::internal {

namespace {

constexpr char kDropRecord[] = "DELETE FROM chunk_secrets WHERE chunk_id = ?";

// The chunks of a session whose records hold findings under these rules.
constexpr char kFoundIn[] =
    "SELECT c.text, s.findings FROM chunk_secrets s "
    "JOIN chunks c ON c.id = s.chunk_id AND c.session_id = s.session_id "
    "WHERE s.session_id = ? AND s.rules_version = ? AND s.findings <> ''";

constexpr char kSessionTitle[] = "SELECT title FROM sessions WHERE id = ?";

// Commands are short, and a secret typed into one is often pasted bare into
// the conversation after it.
constexpr char kEventCommands[] =
    "SELECT DISTINCT command FROM events WHERE session_id = ? AND command <> ''";

constexpr char kMessageTexts[] = "SELECT text FROM messages WHERE session_id = ?";

// A session's chunks whose records are missing or were made under other
// rules: every one without a record of these rules when the session's row
// does not stand ...
constexpr char kUndecided[] =
    "SELECT c.id FROM chunks c "
    "LEFT JOIN chunk_secrets s ON s.chunk_id = c.id AND s.session_id = c.session_id "
    "WHERE c.session_id = ? AND s.rules_version IS NOT ?";

// The row, and whether a chunk of the session has a record marked
// undecided (idx_chunk_secrets_unversioned).
constexpr char kSessionRow[] =
    "SELECT rules_version, known, EXISTS(SELECT 1 FROM chunk_secrets "
    "WHERE session_id = ?1 AND rules_version = '') FROM session_secrets WHERE session_id = ?1";

constexpr char kWriteSessionRow[] =
    "INSERT INTO session_secrets(session_id, rules_version, known) VALUES(?, ?, ?) "
    "ON CONFLICT(session_id) DO UPDATE SET rules_version = excluded.rules_version, "
    "known = excluded.known";

constexpr char kSessionExists[] = "SELECT 1 FROM sessions WHERE id = ?";

// What a decision kept in memory was made on: whatever writes a session
// (this release or another, which keeps no row) moves one of these.
constexpr char kSessionStamp[] =
    "SELECT s.updated_at || ' ' || s.message_count || ' ' || s.event_count || ' ' || "
    "s.content_hash || ' ' || "
    "(SELECT count(*) || ':' || ifnull(max(rowid), 0) FROM chunks WHERE session_id = s.id) || "
    "' ' || (SELECT count(*) FROM redaction_findings WHERE session_id = s.id AND "
    "status = 'purged') || ' ' || s.title FROM sessions s WHERE s.id = ?";

std::atomic<uint64_t> g_decisions{0};

}  // namespace

void CountDecision() { g_decisions.fetch_add(1, std::memory_order_relaxed); }

uint64_t SecretDecisions() { return g_decisions.load(std::memory_order_relaxed); }

std::string_view SessionRowVersion() {
  static const std::string* version =
      new std::string(fmt::format("{}.2", redact::RuleTableVersion()));
  return *version;
}

base::Result<SessionRow> ReadSessionRow(Conn& conn, std::string_view session_id) {
  auto st = TRY(conn.Prepare(kSessionRow, "read session secrets"));
  st->BindTextRef(1, session_id);
  auto row = st->Step();
  if (!row) return base::Fail(base::Wrap(row.error(), "read session secrets"));
  SessionRow out;
  if (!*row) return out;
  out.present = true;
  out.current = st->ColumnText(0) == SessionRowVersion();
  out.known = std::string(st->ColumnText(1));
  out.marked = st->ColumnInt64(2) != 0;
  return out;
}

// The values of a row made under these rules; nullopt otherwise.
std::optional<KnownValues> CurrentValues(const SessionRow& row) {
  if (!row.current) return std::nullopt;
  return KnownValues::Decode(row.known);
}

base::Status WriteSessionRow(Conn& conn, std::string_view session_id, const KnownValues& values) {
  auto st = TRY(conn.Prepare(kWriteSessionRow, "record session secrets"));
  const std::string known = values.Encode();
  st->BindTextRef(1, session_id).BindTextRef(2, SessionRowVersion()).BindTextRef(3, known);
  return RunStep(st, "record session secrets");
}

base::Result<bool> SessionExists(Conn& conn, std::string_view session_id) {
  auto st = TRY(conn.Prepare(kSessionExists, "read session secrets"));
  st->BindTextRef(1, session_id);
  auto row = st->Step();
  if (!row) return base::Fail(base::Wrap(row.error(), "read session secrets"));
  return *row;
}

base::Result<std::string> SessionStamp(Conn& conn, std::string_view session_id) {
  auto st = TRY(conn.Prepare(kSessionStamp, "read session secrets"));
  st->BindTextRef(1, session_id);
  auto row = st->Step();
  if (!row) return base::Fail(base::Wrap(row.error(), "read session secrets"));
  return *row ? std::string(st->ColumnText(0)) : std::string();
}

// Every text of a session a value may stand in: its messages, its title
// and its events' commands.
base::Result<bool> SessionHolds(Conn& conn, std::string_view session_id,
                                const redact::KnownSecrets& known) {
  bool held = false;
  for (const char* sql : {kMessageTexts, kEventCommands, kSessionTitle}) {
    auto st = TRY(conn.Prepare(sql, "read session texts"));
    st->BindTextRef(1, session_id);
    TRY(EachRow(st, "read session texts", [&]() -> base::Status {
      held = held || known.HeldBy(st->ColumnText(0));
      return base::Ok();
    }));
    if (held) return true;
  }
  return false;
}

// The values a purge kept in `old` (a row as stored, of any rules) that the
// session still holds, added to `values` as kept.
base::Status CarryKept(Conn& conn, std::string_view session_id, const SessionRow& old,
                       KnownValues& values) {
  if (!old.present || old.known.find(" kept\n") == std::string::npos) return base::Ok();
  std::optional<KnownValues> before = KnownValues::Decode(old.known);
  if (!before) return base::Ok();
  for (const KnownValues::Value& v : before->values()) {
    if (!v.kept) continue;
    redact::KnownSecrets one;
    one.AddValue(v.text, v.rule_id, v.severity);
    if (TRY(SessionHolds(conn, session_id, one))) {
      values.AddValue(v.text, v.rule_id, v.severity, true);
    }
  }
  return base::Ok();
}

// The secrets of a session's commands and title.
base::Status AddSessionTexts(Conn& conn, std::string_view session_id, KnownValues& values,
                             const ScannedTexts* scanned) {
  {
    auto st = TRY(conn.Prepare(kEventCommands, "read known secrets"));
    st->BindTextRef(1, session_id);
    TRY(EachRow(st, "read known secrets", [&]() -> base::Status {
      values.AddScanned(st->ColumnText(0), scanned);
      return base::Ok();
    }));
  }
  auto st = TRY(conn.Prepare(kSessionTitle, "read known secrets"));
  st->BindTextRef(1, session_id);
  auto row = st->Step();
  if (!row) return base::Fail(base::Wrap(row.error(), "read known secrets"));
  if (*row) values.AddScanned(st->ColumnText(0), scanned);
  return base::Ok();
}

// Decides again, in the caller's write transaction, the chunks of
// `session_id` named by `ids`, records those that hold a secret (the
// others' records go), and adds what they hold to `values` when given.
base::Status RerecordChunks(Conn& conn, std::string_view session_id, std::vector<std::string> ids,
                            KnownValues* values) {
  if (ids.empty()) return base::Ok();
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<schema::Chunk> chunks;
  chunks.reserve(ids.size());
  {
    auto st = TRY(conn.Prepare(kChunkByID, "read undecided chunks"));
    for (std::string& id : ids) {
      st->Reset();
      st->BindTextRef(1, id);
      auto row = st->Step();
      if (!row) return base::Fail(base::Wrap(row.error(), "read undecided chunks"));
      if (!*row) continue;
      schema::Chunk& c = chunks.emplace_back();
      c.SessionID = std::string(session_id);
      c.MsgStart = st->ColumnInt64(0);
      c.MsgEnd = st->ColumnInt64(1);
      c.Text = std::string(st->ColumnText(2));
      c.ID = std::move(id);
    }
  }
  // In the order of the messages, so the reader takes each message once.
  std::sort(chunks.begin(), chunks.end(), [](const schema::Chunk& a, const schema::Chunk& b) {
    return std::tie(a.MsgStart, a.MsgEnd, a.ID) < std::tie(b.MsgStart, b.MsgEnd, b.ID);
  });
  ChunkSecrets reader(conn, /*in_order=*/true);
  auto record = TRY(conn.Prepare(kRecordAgain, "record chunk secrets"));
  auto drop = TRY(conn.Prepare(kDropRecord, "record chunk secrets"));
  for (const schema::Chunk& c : chunks) {
    const std::vector<redact::Finding> findings =
        TRY(DecideChunkSecrets(reader, {c.ID, c.SessionID, c.MsgStart, c.MsgEnd, c.Text}));
    if (findings.empty()) {
      drop->Reset();
      drop->BindTextRef(1, c.ID);
      TRY(RunStep(drop, "record chunk secrets"));
      continue;
    }
    if (values != nullptr) values->Add(c.Text, findings);
    const std::string text = redact::EncodeFindings(findings);
    record->Reset();
    record->BindTextRef(1, c.ID)
        .BindTextRef(2, c.SessionID)
        .BindTextRef(3, text)
        .BindTextRef(4, redact::RuleTableVersion());
    TRY(RunStep(record, "record chunk secrets"));
  }
  return base::Ok();
}

// In the caller's write transaction: the session's chunks recorded under
// these rules and its values decided on them, its commands and its title
// (and what a purge kept that it still holds).
base::Result<KnownValues> RebuildValues(Conn& conn, std::string_view session_id,
                                        const ScannedTexts* scanned) {
  const SessionRow old = TRY(ReadSessionRow(conn, session_id));
  KnownValues values;
  TRY(RerecordChunks(conn, session_id,
                     TRY(ChunkIDs(conn, kUndecided, session_id, redact::RuleTableVersion())),
                     &values));
  {
    auto st = TRY(conn.Prepare(kFoundIn, "read known secrets"));
    st->BindTextRef(1, session_id).BindTextRef(2, redact::RuleTableVersion());
    TRY(EachRow(st, "read known secrets", [&]() -> base::Status {
      if (auto findings = redact::DecodeFindings(st->ColumnText(1))) {
        values.Add(st->ColumnText(0), *findings);
      }
      return base::Ok();
    }));
  }
  TRY(AddSessionTexts(conn, session_id, values, scanned));
  TRY(CarryKept(conn, session_id, old, values));
  return values;
}

base::Status RebuildSessionRow(Conn& conn, std::string_view session_id,
                               const ScannedTexts* scanned) {
  return WriteSessionRow(conn, session_id, TRY(RebuildValues(conn, session_id, scanned)));
}

// A standing row brought up to date in the caller's write transaction: its
// marked chunks decided again, written back (the chunks' triggers, which
// fire for this writer too, leave it to be made again).
base::Status RefreshSessionRow(Conn& conn, std::string_view session_id, KnownValues& values) {
  TRY(RerecordChunks(conn, session_id,
                     TRY(ChunkIDs(conn, kMarked, session_id, redact::RuleTableVersion())),
                     &values));
  return WriteSessionRow(conn, session_id, values);
}

}  // namespace strovia::sqlite::internal
