#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <tuple>
#include <type_traits>
#include <unordered_set>

#include "core/base/text.h"
#include "core/redact/pieces.h"
#include "core/redact/table_text.h"
#include "core/store/sqlite/committer.h"
#include "core/store/sqlite/lock_wait.h"
#include "core/store/sqlite/tx.h"
#include "core/store/tables/chunks.h"
#include "core/store/tables/internal.h"

namespace strovia::sqlite::internal {

namespace {

constexpr char kCoveredMessages[] =
    "SELECT seq, text FROM messages WHERE session_id = ? AND seq BETWEEN ? AND ? "
    "ORDER BY seq ASC, id ASC";
// Only a chunk that holds a secret has a record: a session's row, standing
// under these rules, vouches that its chunks without one hold none. A chunk
// written now has no record (its write dropped the one it had), so a plain
// INSERT serves, which keeps no statement journal; a stale record is
// replaced whole (an update of the findings would have the older writers'
// trigger clear the version).
constexpr char kRecord[] =
    "INSERT INTO chunk_secrets(chunk_id, session_id, findings, rules_version) "
    "VALUES(?, ?, ?, ?)";
constexpr char kRecordAgain[] =
    "INSERT OR REPLACE INTO chunk_secrets(chunk_id, session_id, findings, rules_version) "
    "VALUES(?, ?, ?, ?)";
constexpr char kDropRecord[] = "DELETE FROM chunk_secrets WHERE chunk_id = ?";
constexpr char kRecorded[] =
    "SELECT session_id, findings, rules_version IS ? FROM chunk_secrets WHERE chunk_id = ?";
// What a session's secrets are known by when its row is to be made again:
// the chunks whose records hold findings, and those without a record of
// these rules, which are decided again.
constexpr char kKnownFrom[] =
    "SELECT c.id, c.msg_start, c.msg_end, c.text, s.rules_version IS ?, s.findings FROM chunks c "
    "LEFT JOIN chunk_secrets s ON s.chunk_id = c.id AND s.session_id = c.session_id "
    "WHERE c.session_id = ? AND (s.rules_version IS NOT ? OR s.findings <> '') "
    "ORDER BY c.msg_start ASC, c.msg_end ASC, c.id ASC";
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
// ... and, where it stands, those whose records were marked undecided (a
// message they cover changed) or made under other rules.
constexpr char kMarked[] =
    "SELECT s.chunk_id FROM chunk_secrets s JOIN chunks c ON c.id = s.chunk_id "
    "WHERE s.session_id = ? AND s.rules_version IS NOT ?";
// Every chunk of a session, for an archive whose layout has no decisions
// yet (opened by a reader that does not upgrade it).
constexpr char kAllChunks[] =
    "SELECT id, msg_start, msg_end, text FROM chunks WHERE session_id = ?";
constexpr char kCovering[] =
    "SELECT id FROM chunks WHERE session_id = ? AND msg_start <= ? AND msg_end >= ?";
constexpr char kChunkByID[] = "SELECT msg_start, msg_end, text FROM chunks WHERE id = ?";

// The row, and whether a chunk of the session has a record marked
// undecided (idx_chunk_secrets_unversioned).
constexpr char kSessionRow[] =
    "SELECT rules_version, known, EXISTS(SELECT 1 FROM chunk_secrets "
    "WHERE session_id = ?1 AND rules_version = '') FROM session_secrets WHERE session_id = ?1";
constexpr char kWriteSessionRow[] =
    "INSERT INTO session_secrets(session_id, rules_version, known) VALUES(?, ?, ?) "
    "ON CONFLICT(session_id) DO UPDATE SET rules_version = excluded.rules_version, "
    "known = excluded.known";
constexpr char kDropSessionRow[] = "DELETE FROM session_secrets WHERE session_id = ?";
constexpr char kSessionExists[] = "SELECT 1 FROM sessions WHERE id = ?";
constexpr char kHasChunk[] = "SELECT 1 FROM chunks WHERE session_id = ? LIMIT 1";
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

std::string_view SessionRowVersion() {
  static const std::string* version =
      new std::string(fmt::format("{}.2", redact::RuleTableVersion()));
  return *version;
}

// The values found as secrets anywhere in a session, as its row keeps them:
// each value once (as redact::KnownSecrets::ValuesOf gives it), with the
// rule of the finding that first found it, in the order they were found.
// A value kept because a purge took it from one place while the session
// still holds it elsewhere is marked so, and outlives a new decision of the
// session while the session holds it.
class KnownValues {
 public:
  // Adds the values of `findings` of `text`; true when any was new.
  bool Add(std::string_view text, std::span<const redact::Finding> findings) {
    bool added = false;
    for (const redact::Finding& f : findings) {
      if (f.Span.Start < 0 || f.Span.Start >= f.Span.End ||
          f.Span.End > static_cast<int64_t>(text.size())) {
        continue;
      }
      const std::string_view found = text.substr(static_cast<size_t>(f.Span.Start),
                                                 static_cast<size_t>(f.Span.End - f.Span.Start));
      for (std::string_view value : redact::KnownSecrets::ValuesOf(found)) {
        added = AddValue(value, f.RuleID, f.Severity, false) || added;
      }
    }
    return added;
  }
  bool AddValue(std::string_view value, std::string_view rule_id,
                const schema::RedactionSeverity& severity, bool kept) {
    if (!seen_.insert(std::string(value)).second) {
      if (kept) {
        for (Value& v : values_) v.kept = v.kept || v.text == value;
      }
      return false;
    }
    values_.push_back({std::string(value), std::string(rule_id), severity, kept});
    return true;
  }
  // What the standard scanner finds in `text`: as scanned ahead when
  // `scanned` holds it.
  bool AddScanned(std::string_view text, const ScannedTexts* scanned = nullptr) {
    if (text.empty()) return false;
    if (scanned != nullptr) {
      if (auto it = scanned->find(text); it != scanned->end()) return Add(text, it->second);
    }
    g_decisions.fetch_add(1, std::memory_order_relaxed);
    return Add(text, redact::StandardScanner().Scan(text));
  }
  bool Remove(std::string_view value) {
    auto it = std::find_if(values_.begin(), values_.end(),
                           [&](const Value& v) { return v.text == value; });
    if (it == values_.end()) return false;
    values_.erase(it);
    seen_.erase(std::string(value));
    return true;
  }

  struct Value {
    std::string text;
    std::string rule_id;
    schema::RedactionSeverity severity;
    bool kept = false;
  };
  const std::vector<Value>& values() const { return values_; }

  redact::KnownSecrets Known() const {
    redact::KnownSecrets known;
    for (const Value& v : values_) known.AddValue(v.text, v.rule_id, v.severity);
    return known;
  }

  // One value after another: "<rule id> <severity> <length>[ kept]\n<value>\n".
  std::string Encode() const {
    std::string out;
    for (const Value& v : values_) {
      out +=
          fmt::format("{} {} {}{}\n", v.rule_id, v.severity, v.text.size(), v.kept ? " kept" : "");
      out += v.text;
      out.push_back('\n');
    }
    return out;
  }
  // Nullopt when the text does not read as Encode writes it.
  static std::optional<KnownValues> Decode(std::string_view text) {
    KnownValues out;
    while (!text.empty()) {
      const size_t eol = text.find('\n');
      if (eol == std::string_view::npos) return std::nullopt;
      const std::vector<std::string_view> head = base::Fields(text.substr(0, eol));
      if (head.size() != 3 && (head.size() != 4 || head[3] != "kept")) return std::nullopt;
      const std::optional<int64_t> length = base::ParseInt(head[2]);
      text.remove_prefix(eol + 1);
      if (!length || *length < 0 || static_cast<uint64_t>(*length) >= text.size() ||
          text[static_cast<size_t>(*length)] != '\n') {
        return std::nullopt;
      }
      const std::string_view value = text.substr(0, static_cast<size_t>(*length));
      out.AddValue(value, head[0], std::string(head[1]), head.size() == 4);
      text.remove_prefix(static_cast<size_t>(*length) + 1);
    }
    return out;
  }

 private:
  std::vector<Value> values_;
  std::unordered_set<std::string> seen_;
};

namespace {

// A session's row as it stands.
struct SessionRow {
  bool present = false;
  // Made under these rules: its values hold every secret of the session,
  // and its chunks without a record hold none ...
  bool current = false;
  // ... except those whose records are marked undecided.
  bool marked = false;
  std::string known;  // as stored
};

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

// Runs `each` over the rows of `st` until it fails.
template <typename F>
base::Status EachRow(Stmt& st, std::string_view what, F each) {
  while (true) {
    auto row = st->Step();
    if (!row) return base::Fail(base::Wrap(row.error(), what));
    if (!*row) return base::Ok();
    TRY(each());
  }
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

// Records a chunk's findings by `insert` (kRecord), replacing a record the
// chunk still has.
base::Status WriteRecord(Conn& conn, Stmt& insert, std::string_view chunk_id,
                         std::string_view session_id, std::string_view findings) {
  auto bind = [&](sql::Statement& st) {
    st.BindTextRef(1, chunk_id)
        .BindTextRef(2, session_id)
        .BindTextRef(3, findings)
        .BindTextRef(4, redact::RuleTableVersion());
  };
  insert->Reset();
  bind(*insert);
  base::Status inserted = insert->Run();
  insert->Reset();
  if (inserted) return base::Ok();
  if (sql::ErrorCode(inserted.error()) != SQLITE_CONSTRAINT) {
    return base::Fail(base::Wrap(inserted.error(), "record chunk secrets"));
  }
  auto again = TRY(conn.Prepare(kRecordAgain, "record chunk secrets"));
  bind(*again);
  return RunStep(again, "record chunk secrets");
}

// The ids of the chunks of a session `sql` gives (kUndecided, kMarked,
// kCovering, bound after the session id with `more`).
template <typename... More>
base::Result<std::vector<std::string>> ChunkIDs(Conn& conn, const char* sql,
                                                std::string_view session_id, More... more) {
  std::vector<std::string> ids;
  auto st = TRY(conn.Prepare(sql, "read undecided chunks"));
  st->BindTextRef(1, session_id);
  int at = 2;
  auto bind = [&](auto v) {
    if constexpr (std::is_integral_v<decltype(v)>) {
      st->BindInt64(at++, v);
    } else {
      st->BindTextRef(at++, v);
    }
  };
  (bind(more), ...);
  TRY(EachRow(st, "read undecided chunks", [&]() -> base::Status {
    ids.emplace_back(st->ColumnText(0));
    return base::Ok();
  }));
  return ids;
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
                                        const ScannedTexts* scanned = nullptr) {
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
                               const ScannedTexts* scanned = nullptr) {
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

// What a session decided by a reader that could not write it back keeps
// in memory: its values and the findings of its chunks that hold any (the
// others hold none), while the session stands as it was decided on.
struct KeptSession : KeptDecisions::Entry {
  std::string stamp;
  std::string known;  // KnownValues::Encode
  // Every chunk decided: those not in `findings` hold none. Otherwise only
  // the chunks its row did not vouch for, each in `findings`.
  bool whole = false;
  std::map<std::string, std::vector<redact::Finding>, std::less<>> findings;
  // When to try to write it back again (steady clock, nanoseconds).
  mutable std::atomic<int64_t> retry_at{0};
};

constexpr std::chrono::seconds kRetryWriteBack{30};

int64_t SteadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

uint64_t SecretDecisions() { return g_decisions.load(std::memory_order_relaxed); }

std::string KeptSecretsKey(std::string_view session_id) {
  return fmt::format("secrets {}", session_id);
}

base::Result<std::vector<redact::Finding>> DecideChunkSecrets(ChunkSecrets& reader,
                                                              const ChunkRef& chunk) {
  g_decisions.fetch_add(1, std::memory_order_relaxed);
  if (reader.session_ != chunk.session_id) {
    reader.session_ = std::string(chunk.session_id);
    reader.pieces_.Clear();
  }
  // Read once per session and range: the parts of a long message come one
  // after another, and a group's messages are read together.
  bool have_all = chunk.msg_start <= chunk.msg_end;
  for (int64_t seq = chunk.msg_start; have_all && seq <= chunk.msg_end; ++seq) {
    have_all = reader.pieces_.Has(seq);
  }
  if (!have_all) {
    auto st = TRY(reader.conn().Prepare(kCoveredMessages, "read chunk messages"));
    st->BindTextRef(1, chunk.session_id).BindInt64(2, chunk.msg_start).BindInt64(3, chunk.msg_end);
    TRY(EachRow(st, "read chunk messages", [&]() -> base::Status {
      const int64_t seq = st->ColumnInt64(0);
      if (!reader.pieces_.Has(seq)) reader.pieces_.Add(seq, std::string(st->ColumnText(1)));
      return base::Ok();
    }));
  }
  return reader.pieces_.Of(chunk.text, chunk.msg_start, chunk.msg_end);
}

namespace {

// The values of a session decided in a read, on its rows as they stand:
// with `standing`, the values of its row and its marked chunks decided;
// otherwise every chunk without a record of these rules decided, its
// commands, its title. What each chunk decided holds goes to `decided`.
base::Result<KnownValues> DecideInRead(
    ChunkSecrets& reader, std::string_view session_id, std::optional<KnownValues> standing,
    const SessionRow& row, bool bare,
    std::map<std::string, std::vector<redact::Finding>, std::less<>>& decided) {
  Conn& conn = reader.conn();
  struct Undecided {
    std::string id, text;
    int64_t msg_start, msg_end;
  };
  std::vector<Undecided> undecided;
  KnownValues values;
  if (standing) {
    values = std::move(*standing);
    std::vector<std::string> marked =
        TRY(ChunkIDs(conn, kMarked, session_id, redact::RuleTableVersion()));
    for (std::string& id : marked) {
      auto st = TRY(conn.Prepare(kChunkByID, "read known secrets"));
      st->BindTextRef(1, id);
      auto r = st->Step();
      if (!r) return base::Fail(base::Wrap(r.error(), "read known secrets"));
      if (*r) {
        undecided.push_back({std::move(id), std::string(st->ColumnText(2)), st->ColumnInt64(0),
                             st->ColumnInt64(1)});
      }
    }
  } else if (bare) {
    // No record to take: every chunk decided.
    auto st = TRY(conn.Prepare(kAllChunks, "read known secrets"));
    st->BindTextRef(1, session_id);
    TRY(EachRow(st, "read known secrets", [&]() -> base::Status {
      undecided.push_back({std::string(st->ColumnText(0)), std::string(st->ColumnText(3)),
                           st->ColumnInt64(1), st->ColumnInt64(2)});
      return base::Ok();
    }));
  } else {
    auto st = TRY(conn.Prepare(kKnownFrom, "read known secrets"));
    st->BindTextRef(1, redact::RuleTableVersion())
        .BindTextRef(2, session_id)
        .BindTextRef(3, redact::RuleTableVersion());
    TRY(EachRow(st, "read known secrets", [&]() -> base::Status {
      std::optional<std::vector<redact::Finding>> findings;
      if (st->ColumnInt64(4) != 0) findings = redact::DecodeFindings(st->ColumnText(5));
      if (findings) {
        values.Add(st->ColumnText(3), *findings);
        decided.insert_or_assign(std::string(st->ColumnText(0)), std::move(*findings));
      } else {
        undecided.push_back({std::string(st->ColumnText(0)), std::string(st->ColumnText(3)),
                             st->ColumnInt64(1), st->ColumnInt64(2)});
      }
      return base::Ok();
    }));
  }
  std::sort(undecided.begin(), undecided.end(), [](const Undecided& a, const Undecided& b) {
    return std::tie(a.msg_start, a.msg_end, a.id) < std::tie(b.msg_start, b.msg_end, b.id);
  });
  for (const Undecided& u : undecided) {
    std::vector<redact::Finding> findings =
        TRY(DecideChunkSecrets(reader, {u.id, session_id, u.msg_start, u.msg_end, u.text}));
    values.Add(u.text, findings);
    decided.insert_or_assign(u.id, std::move(findings));
  }
  if (!standing) {
    TRY(AddSessionTexts(conn, session_id, values, nullptr));
    if (!bare) TRY(CarryKept(conn, session_id, row, values));
  }
  return values;
}

}  // namespace

base::Result<std::vector<std::string>> ChunkSecrets::Load(std::span<const std::string> sessions) {
  std::vector<std::string> stale;
  for (const std::string& id : sessions) {
    if (known_.contains(id) || undecided_.contains(id)) continue;
    SessionRow row;
    if (TRY(KeepsDecisions())) row = TRY(ReadSessionRow(conn_, id));
    if (std::optional<KnownValues> values = CurrentValues(row); values && !row.marked) {
      known_.emplace(id, values->Known());
      vouched_.insert(id);
    } else if (TRY(FromKept(id))) {
      continue;
    } else if (TRY(SessionExists(conn_, id))) {
      stale.push_back(id);
      undecided_.insert(id);
    } else {
      known_.emplace(id, redact::KnownSecrets());  // no rows: nothing is secret
      vouched_.insert(id);
    }
  }
  return stale;
}

base::Result<bool> ChunkSecrets::KeepsDecisions() {
  if (!decided_layout_) decided_layout_ = TRY(HasTable(conn_, "session_secrets"));
  return *decided_layout_;
}

base::Result<bool> ChunkSecrets::FromKept(std::string_view session_id) {
  if (kept_ == nullptr) return false;
  auto entry =
      std::dynamic_pointer_cast<const KeptSession>(kept_->Find(KeptSecretsKey(session_id)));
  if (entry == nullptr || entry->stamp != TRY(SessionStamp(conn_, session_id))) return false;
  std::optional<KnownValues> values = KnownValues::Decode(entry->known);
  if (!values) return false;
  known_.emplace(std::string(session_id), values->Known());
  for (const auto& [id, findings] : entry->findings) decided_.insert_or_assign(id, findings);
  vouched_.insert(std::string(session_id));
  if (entry->whole) whole_.insert(std::string(session_id));
  // Written back when the lock may be free again, without waiting for it.
  const int64_t now = SteadyNow();
  int64_t due = entry->retry_at.load(std::memory_order_relaxed);
  if (now >= due && entry->retry_at.compare_exchange_strong(
                        due, now + std::chrono::nanoseconds(kRetryWriteBack).count())) {
    undecided_.insert(std::string(session_id));
  }
  return true;
}

base::Result<redact::KnownSecrets> SessionKnownSecrets(ChunkSecrets& reader,
                                                       std::string_view session_id) {
  if (auto it = reader.known_.find(session_id); it != reader.known_.end()) return it->second;
  const bool bare = !TRY(reader.KeepsDecisions());
  SessionRow row;
  if (!bare) row = TRY(ReadSessionRow(reader.conn_, session_id));
  std::optional<KnownValues> values = CurrentValues(row);
  if (values && !row.marked) {
    reader.vouched_.insert(std::string(session_id));
    return reader.known_.emplace(std::string(session_id), values->Known()).first->second;
  }
  if (TRY(reader.FromKept(session_id))) return reader.known_.find(session_id)->second;
  if (!TRY(SessionExists(reader.conn_, session_id))) {
    reader.vouched_.insert(std::string(session_id));
    return reader.known_.emplace(std::string(session_id), redact::KnownSecrets()).first->second;
  }
  // Not recorded under these rules: decided here, and worth writing back
  // (or, where it cannot be, keeping).
  reader.undecided_.insert(std::string(session_id));
  auto kept = std::make_shared<KeptSession>();
  kept->stamp = TRY(SessionStamp(reader.conn_, session_id));
  std::map<std::string, std::vector<redact::Finding>, std::less<>> decided;
  const bool standing = values.has_value();
  const KnownValues found =
      TRY(DecideInRead(reader, session_id, std::move(values), row, bare, decided));
  // Decided whole, a chunk without findings is known by its absence; where
  // the row stands, the chunks it did not vouch for are kept each.
  kept->whole = !standing;
  for (auto& [id, findings] : decided) {
    if (standing || !findings.empty()) kept->findings.emplace(id, findings);
    reader.decided_.insert_or_assign(id, std::move(findings));
  }
  if (kept->whole) reader.whole_.insert(std::string(session_id));
  kept->known = found.Encode();
  kept->retry_at.store(SteadyNow() + std::chrono::nanoseconds(kRetryWriteBack).count(),
                       std::memory_order_relaxed);
  reader.kept_now_.emplace_back(std::string(session_id), std::move(kept));
  reader.vouched_.insert(std::string(session_id));
  return reader.known_.emplace(std::string(session_id), found.Known()).first->second;
}

base::Result<std::vector<redact::Finding>> ChunkSecrets::Of(const ChunkRef& chunk) {
  auto known = known_.find(chunk.session_id);
  if (known == known_.end()) {
    redact::KnownSecrets found = TRY(SessionKnownSecrets(*this, chunk.session_id));
    known = known_.emplace(std::string(chunk.session_id), std::move(found)).first;
  }
  if (auto it = decided_.find(chunk.id); it != decided_.end()) {
    return known->second.With(chunk.text, it->second);
  }
  if (whole_.contains(chunk.session_id)) return known->second.With(chunk.text, {});
  auto st = TRY(conn_.Prepare(kRecorded, "read chunk secrets"));
  st->BindTextRef(1, redact::RuleTableVersion()).BindTextRef(2, chunk.id);
  auto row = st->Step();
  if (!row) return base::Fail(base::Wrap(row.error(), "read chunk secrets"));
  const bool recorded = *row;
  if (recorded && st->ColumnText(0) == chunk.session_id && st->ColumnInt64(2) != 0) {
    if (auto findings = redact::DecodeFindings(st->ColumnText(1))) {
      return known->second.With(chunk.text, std::move(*findings));
    }
  }
  st->Reset();
  // A chunk without a record holds nothing where its session's row vouches
  // for it; nor does one its session, decided whole, did not find in.
  if (!recorded && vouched_.contains(chunk.session_id)) return known->second.With(chunk.text, {});
  undecided_.insert(std::string(chunk.session_id));
  return known->second.With(chunk.text, TRY(DecideChunkSecrets(*this, chunk)));
}

ChunkSecrets::Shown ChunkSecrets::Apply(std::string_view session_id, std::string_view text,
                                        const std::vector<redact::Finding>& findings,
                                        const std::vector<std::string>& symbols,
                                        const std::vector<std::string>& file_paths,
                                        const std::vector<std::string>& commands) const {
  static const redact::KnownSecrets* const kNone = new redact::KnownSecrets();
  auto it = known_.find(session_id);
  const redact::KnownSecrets& known = it == known_.end() ? *kNone : it->second;
  Shown out;
  out.text = redact::Redact(text, findings);
  for (const std::string& s : symbols) {
    if (!redact::PartTouchesFinding(text, findings, s) && known.With(s, {}).empty()) {
      out.symbols.push_back(s);
    }
  }
  out.file_paths.reserve(file_paths.size());
  for (const std::string& p : file_paths)
    out.file_paths.push_back(known.RedactRepeats(redact::RedactPart(text, findings, p)));
  out.commands.reserve(commands.size());
  for (const std::string& c : commands)
    out.commands.push_back(known.RedactRepeats(redact::RedactPart(text, findings, c)));
  return out;
}

std::vector<std::pair<std::string, std::shared_ptr<const KeptDecisions::Entry>>>
ChunkSecrets::TakeDecided() {
  std::vector<std::pair<std::string, std::shared_ptr<const KeptDecisions::Entry>>> out;
  out.reserve(kept_now_.size());
  for (auto& [id, entry] : kept_now_) out.emplace_back(id, std::move(entry));
  kept_now_.clear();
  return out;
}

base::Result<SecretsBefore> SecretsBefore::Read(Conn& conn,
                                                const std::vector<schema::Chunk>& chunks) {
  SecretsBefore out;
  for (const schema::Chunk& c : chunks) {
    if (out.rows_.contains(c.SessionID)) continue;
    const SessionRow row = TRY(ReadSessionRow(conn, c.SessionID));
    out.rows_.emplace(c.SessionID, row.current ? std::optional<std::string>(row.known)
                                               : std::optional<std::string>());
  }
  return out;
}

base::Result<SecretsBefore> SecretsBefore::Read(Conn& conn, std::string_view session_id) {
  SecretsBefore out;
  const SessionRow row = TRY(ReadSessionRow(conn, session_id));
  out.rows_.emplace(std::string(session_id),
                    row.current ? std::optional<std::string>(row.known) : std::nullopt);
  return out;
}

base::Status RecordChunkSecrets(Conn& conn, const std::vector<schema::Chunk>& chunks,
                                const SecretsBefore& before,
                                std::span<const std::vector<redact::Finding>> given,
                                std::span<const std::string> encoded) {
  const bool decided = given.size() == chunks.size();
  const bool ready = encoded.size() == chunks.size();
  ChunkSecrets reader(conn, /*in_order=*/true);
  auto st = TRY(conn.Prepare(kRecord, "record chunk secrets"));
  std::string text;
  // The chunks that hold a secret, by session, for the sessions' rows.
  std::map<std::string_view, std::vector<std::pair<size_t, std::vector<redact::Finding>>>> found;
  for (size_t i = 0; i < chunks.size(); ++i) {
    const schema::Chunk& c = chunks[i];
    auto& of_session = found[c.SessionID];
    if (ready) {
      if (encoded[i].empty()) continue;
      if (auto findings = redact::DecodeFindings(encoded[i]); findings && !findings->empty()) {
        TRY(WriteRecord(conn, st, c.ID, c.SessionID, encoded[i]));
        of_session.emplace_back(i, std::move(*findings));
      }
      continue;
    }
    std::vector<redact::Finding> findings =
        decided
            ? given[i]
            : TRY(DecideChunkSecrets(reader, {c.ID, c.SessionID, c.MsgStart, c.MsgEnd, c.Text}));
    if (findings.empty()) continue;
    text = redact::EncodeFindings(findings);
    TRY(WriteRecord(conn, st, c.ID, c.SessionID, text));
    of_session.emplace_back(i, std::move(findings));
  }
  std::vector<FoundSecrets> of_session;
  for (const auto& [session_id, secrets] : found) {
    of_session.clear();
    for (const auto& [i, findings] : secrets) of_session.push_back({chunks[i].Text, findings});
    TRY(AddToSessionSecrets(conn, session_id, before, of_session));
  }
  return base::Ok();
}

base::Status AddToSessionSecrets(Conn& conn, std::string_view session_id,
                                 const SecretsBefore& before, std::span<const FoundSecrets> found) {
  std::optional<KnownValues> values;
  if (auto it = before.rows_.find(session_id); it != before.rows_.end() && it->second) {
    values = KnownValues::Decode(*it->second);
  }
  // A session without a row of these rules before the write (new, or
  // recorded by another release) is decided whole, once its chunks are
  // recorded.
  if (!values) return RebuildSessionRow(conn, session_id);
  for (const FoundSecrets& f : found) values->Add(f.text, f.findings);
  return RefreshSessionRow(conn, session_id, *values);
}

base::Status RecordSessionEvents(Conn& conn, std::string_view session_id,
                                 std::span<const schema::Event> events, bool replaced,
                                 const ScannedTexts* scanned) {
  if (replaced) {
    // The rows it was decided on are gone with its chunks.
    auto st = TRY(conn.Prepare(kDropSessionRow, "record session secrets"));
    st->BindTextRef(1, session_id);
    TRY(RunStep(st, "record session secrets"));
  }
  std::optional<KnownValues> row = CurrentValues(TRY(ReadSessionRow(conn, session_id)));
  if (!row) {
    // A session without chunks yet (new, or replaced) is decided whole now,
    // on what little it holds, so that its chunks' write only adds theirs.
    // One with chunks is left to that write, or the first read: deciding it
    // now would decide chunks about to be written again.
    auto st = TRY(conn.Prepare(kHasChunk, "record session secrets"));
    st->BindTextRef(1, session_id);
    auto has = st->Step();
    if (!has) return base::Fail(base::Wrap(has.error(), "record session secrets"));
    if (*has) return base::Ok();
    st->Reset();
    return RebuildSessionRow(conn, session_id, scanned);
  }
  std::unordered_set<std::string_view> commands;
  bool added = false;
  for (const schema::Event& e : events) {
    if (e.Command.empty() || !commands.insert(e.Command).second) continue;
    added = row->AddScanned(e.Command, scanned) || added;
  }
  if (!added) return base::Ok();
  return WriteSessionRow(conn, session_id, *row);
}

base::Status SettleSecretsAfterPurge(Conn& conn, std::string_view session_id, int64_t seq,
                                     const SecretsBefore& before, std::string_view purged,
                                     std::string_view rule_id,
                                     const schema::RedactionSeverity& severity) {
  std::optional<KnownValues> values;
  if (auto it = before.rows_.find(session_id); it != before.rows_.end() && it->second) {
    values = KnownValues::Decode(*it->second);
  }
  if (values) {
    // The chunks the purge rewrote lost their records with their text:
    // decided again, with every other chunk of the message (marked when
    // the message changed).
    TRY(RerecordChunks(conn, session_id, TRY(ChunkIDs(conn, kCovering, session_id, seq, seq)),
                       &*values));
    TRY(RerecordChunks(conn, session_id,
                       TRY(ChunkIDs(conn, kMarked, session_id, redact::RuleTableVersion())),
                       &*values));
  } else {
    values = TRY(RebuildValues(conn, session_id));
  }
  // The purged value stays known while the session still holds it
  // elsewhere, so that its repeats stay hidden; where no text of the
  // session holds it any more, the row lets it go too.
  for (std::string_view value : redact::KnownSecrets::ValuesOf(purged)) {
    redact::KnownSecrets one;
    one.AddValue(value, rule_id, severity);
    if (TRY(SessionHolds(conn, session_id, one))) {
      values->AddValue(value, rule_id, severity, true);
    } else {
      values->Remove(value);
    }
  }
  return WriteSessionRow(conn, session_id, *values);
}

bool WriteBackSessionSecrets(Store& store, std::span<const std::string> sessions) {
  // A reader never waits for a writer: when the lock is taken, what it
  // decided serves it, and is kept for the next one.
  LockWaitLimit no_wait(std::chrono::milliseconds(0));
  for (const std::string& id : sessions) {
    // One session a transaction: a long session takes a while to decide.
    base::Status done = CommitWrite(store, "session secrets", [&](Tx& tx) -> base::Status {
      Conn& conn = StoreAccess::conn(tx);
      // An archive whose layout a reader left as it was has nowhere to
      // keep the decision: it stays in memory.
      if (!TRY(HasTable(conn, "session_secrets"))) {
        return base::Fail(base::NewError("archive layout holds no session secrets"));
      }
      if (!TRY(SessionExists(conn, id))) return base::Ok();
      const SessionRow row = TRY(ReadSessionRow(conn, id));
      std::optional<KnownValues> values = CurrentValues(row);
      if (!values) return RebuildSessionRow(conn, id);
      if (!row.marked) return base::Ok();
      return RefreshSessionRow(conn, id, *values);
    });
    if (!done) return false;
  }
  return true;
}

}  // namespace strovia::sqlite::internal

namespace strovia::sqlite {

base::Result<redact::KnownSecrets> SessionSecrets(Store& store, std::string_view session_id) {
  const std::string id(session_id);
  return internal::ReadDecided<redact::KnownSecrets>(
      store, internal::BeginRead("read known secrets"),
      [&](internal::ChunkSecrets& secrets,
          bool may_defer) -> base::Result<std::optional<redact::KnownSecrets>> {
        if (may_defer && !TRY(secrets.Load(std::span<const std::string>(&id, 1))).empty()) {
          return std::nullopt;
        }
        return internal::SessionKnownSecrets(secrets, id);
      });
}

base::Result<const redact::KnownSecrets*> SessionSecretsCache::For(std::string_view session_id) {
  auto it = known_.find(session_id);
  if (it == known_.end()) {
    redact::KnownSecrets known = TRY(SessionSecrets(store_, session_id));
    it = known_.emplace(std::string(session_id), std::move(known)).first;
  }
  return &it->second;
}

base::Status Store::RedactChunks(std::vector<schema::Chunk>& chunks) {
  if (chunks.empty()) return base::Ok();
  std::vector<std::string> sessions;
  for (const schema::Chunk& c : chunks) {
    if (std::find(sessions.begin(), sessions.end(), c.SessionID) == sessions.end()) {
      sessions.push_back(c.SessionID);
    }
  }
  chunks = TRY(internal::ReadDecided<std::vector<schema::Chunk>>(
      *this, internal::BeginRead("read chunk secrets"),
      [&](internal::ChunkSecrets& secrets,
          bool may_defer) -> base::Result<std::optional<std::vector<schema::Chunk>>> {
        if (may_defer && !TRY(secrets.Load(sessions)).empty()) return std::nullopt;
        std::vector<schema::Chunk> out = chunks;
        for (schema::Chunk& c : out) {
          const std::vector<redact::Finding> findings =
              TRY(secrets.Of({c.ID, c.SessionID, c.MsgStart, c.MsgEnd, c.Text}));
          internal::ChunkSecrets::Shown shown =
              secrets.Apply(c.SessionID, c.Text, findings, c.Symbols, c.FilePaths, c.Commands);
          c.Text = std::move(shown.text);
          c.Symbols = std::move(shown.symbols);
          c.FilePaths = std::move(shown.file_paths);
          c.Commands = std::move(shown.commands);
        }
        return out;
      }));
  return base::Ok();
}

}  // namespace strovia::sqlite
