#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <tuple>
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
// A chunk written now has no record (its write dropped the one it had), so
// a plain INSERT serves, which keeps no statement journal; a stale record
// is replaced whole (an update of the findings would have the older
// writers' trigger clear the version).
constexpr char kRecord[] =
    "INSERT INTO chunk_secrets(chunk_id, session_id, findings, rules_version) "
    "VALUES(?, ?, ?, ?)";
constexpr char kRecordAgain[] =
    "INSERT OR REPLACE INTO chunk_secrets(chunk_id, session_id, findings, rules_version) "
    "VALUES(?, ?, ?, ?)";
constexpr char kRecorded[] =
    "SELECT session_id, findings FROM chunk_secrets WHERE chunk_id = ? AND rules_version = ?";
// What a session's secrets are known by: the chunks whose records hold
// findings, and those without a record of these rules, which are decided
// again.
constexpr char kKnownFrom[] =
    "SELECT c.id, c.msg_start, c.msg_end, c.text, s.rules_version IS ?, s.findings FROM chunks c "
    "LEFT JOIN chunk_secrets s ON s.chunk_id = c.id AND s.session_id = c.session_id "
    "WHERE c.session_id = ? AND (s.rules_version IS NOT ? OR s.findings <> '') "
    "ORDER BY c.msg_start ASC, c.msg_end ASC, c.id ASC";
constexpr char kSessionTitle[] = "SELECT title FROM sessions WHERE id = ?";
// Commands are short, and a secret typed into one is often pasted bare into
// the conversation after it.
constexpr char kEventCommands[] =
    "SELECT DISTINCT command FROM events WHERE session_id = ? AND command <> ''";

// A session's chunks whose records are missing or were made under other
// rules.
constexpr char kUndecided[] =
    "SELECT c.id FROM chunks c "
    "LEFT JOIN chunk_secrets s ON s.chunk_id = c.id AND s.session_id = c.session_id "
    "WHERE c.session_id = ? AND s.rules_version IS NOT ?";
constexpr char kChunkByID[] = "SELECT msg_start, msg_end, text FROM chunks WHERE id = ?";

// The row, and whether a release before these rows recorded a chunk of the
// session since (see idx_chunk_secrets_unversioned).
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

std::atomic<uint64_t> g_decisions{0};

// The values found as secrets anywhere in a session, as its row keeps them:
// each value once, with the rule of the finding that first found it, in the
// order they were found.
class KnownValues {
 public:
  // Adds the text of each finding of `text` that redact::KnownSecrets would
  // keep; true when any was new.
  bool Add(std::string_view text, std::span<const redact::Finding> findings) {
    bool added = false;
    for (const redact::Finding& f : findings) {
      if (f.Span.Start < 0 || f.Span.End > static_cast<int64_t>(text.size()) ||
          f.Span.End - f.Span.Start < static_cast<int64_t>(redact::KnownSecrets::kLeastLength)) {
        continue;
      }
      std::string value(text.substr(static_cast<size_t>(f.Span.Start),
                                    static_cast<size_t>(f.Span.End - f.Span.Start)));
      if (!seen_.insert(value).second) continue;
      values_.push_back({std::move(value), f.RuleID, f.Severity});
      added = true;
    }
    return added;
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

  redact::KnownSecrets Known() const {
    redact::KnownSecrets known;
    for (const Value& v : values_) {
      const redact::Finding whole{v.rule_id, v.severity, {0, static_cast<int64_t>(v.text.size())}};
      known.Add(v.text, std::span<const redact::Finding>(&whole, 1));
    }
    return known;
  }

  // One value after another: "<rule id> <severity> <length>\n<value>\n".
  std::string Encode() const {
    std::string out;
    for (const Value& v : values_) {
      out += fmt::format("{} {} {}\n", v.rule_id, v.severity, v.text.size());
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
      if (head.size() != 3) return std::nullopt;
      const std::optional<int64_t> length = base::ParseInt(head[2]);
      text.remove_prefix(eol + 1);
      if (!length || *length < 0 || static_cast<uint64_t>(*length) >= text.size() ||
          text[static_cast<size_t>(*length)] != '\n') {
        return std::nullopt;
      }
      std::string value(text.substr(0, static_cast<size_t>(*length)));
      text.remove_prefix(static_cast<size_t>(*length) + 1);
      if (!out.seen_.insert(value).second) continue;
      out.values_.push_back({std::move(value), std::string(head[0]), std::string(head[1])});
    }
    return out;
  }

 private:
  struct Value {
    std::string text;
    std::string rule_id;
    schema::RedactionSeverity severity;
  };
  std::vector<Value> values_;
  std::unordered_set<std::string> seen_;
};

// The session's row when it was made under these rules; nullopt when it is
// missing, stale or unreadable.
base::Result<std::optional<KnownValues>> ReadSessionRow(Conn& conn, std::string_view session_id) {
  auto st = TRY(conn.Prepare(kSessionRow, "read session secrets"));
  st->BindTextRef(1, session_id);
  auto row = st->Step();
  if (!row) return base::Fail(base::Wrap(row.error(), "read session secrets"));
  if (!*row || st->ColumnText(0) != redact::RuleTableVersion() || st->ColumnInt64(2) != 0) {
    return std::optional<KnownValues>();
  }
  return KnownValues::Decode(st->ColumnText(1));
}

base::Status WriteSessionRow(Conn& conn, std::string_view session_id, const KnownValues& values) {
  auto st = TRY(conn.Prepare(kWriteSessionRow, "record session secrets"));
  const std::string known = values.Encode();
  st->BindTextRef(1, session_id).BindTextRef(2, redact::RuleTableVersion()).BindTextRef(3, known);
  return RunStep(st, "record session secrets");
}

base::Result<bool> SessionExists(Conn& conn, std::string_view session_id) {
  auto st = TRY(conn.Prepare(kSessionExists, "read session secrets"));
  st->BindTextRef(1, session_id);
  auto row = st->Step();
  if (!row) return base::Fail(base::Wrap(row.error(), "read session secrets"));
  return *row;
}

// Records a chunk's findings by `insert` (kRecord), replacing a record the
// chunk still has.
base::Status WriteRecord(Conn& conn, Stmt& insert, const schema::Chunk& c,
                         std::string_view findings) {
  auto bind = [&](sql::Statement& st) {
    st.BindTextRef(1, c.ID)
        .BindTextRef(2, c.SessionID)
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

// The values of a session decided on its rows: the findings its chunks'
// records hold (chunks without a record of these rules decided now), its
// events' commands and its title.
base::Result<KnownValues> DecideSessionValues(ChunkSecrets& reader, std::string_view session_id,
                                              const ScannedTexts* scanned = nullptr) {
  KnownValues values;
  struct Undecided {
    std::string id, text;
    int64_t msg_start, msg_end;
  };
  std::vector<Undecided> undecided;
  {
    auto st = TRY(reader.conn().Prepare(kKnownFrom, "read known secrets"));
    st->BindTextRef(1, redact::RuleTableVersion())
        .BindTextRef(2, session_id)
        .BindTextRef(3, redact::RuleTableVersion());
    while (true) {
      auto row = st->Step();
      if (!row) return base::Fail(base::Wrap(row.error(), "read known secrets"));
      if (!*row) break;
      std::optional<std::vector<redact::Finding>> findings;
      if (st->ColumnInt64(4) != 0) findings = redact::DecodeFindings(st->ColumnText(5));
      if (findings) {
        values.Add(st->ColumnText(3), *findings);
      } else {
        undecided.push_back({std::string(st->ColumnText(0)), std::string(st->ColumnText(3)),
                             st->ColumnInt64(1), st->ColumnInt64(2)});
      }
    }
  }
  for (const Undecided& u : undecided) {
    values.Add(u.text,
               TRY(DecideChunkSecrets(reader, {u.id, session_id, u.msg_start, u.msg_end, u.text})));
  }
  {
    auto st = TRY(reader.conn().Prepare(kEventCommands, "read known secrets"));
    st->BindTextRef(1, session_id);
    while (true) {
      auto row = st->Step();
      if (!row) return base::Fail(base::Wrap(row.error(), "read known secrets"));
      if (!*row) break;
      values.AddScanned(st->ColumnText(0), scanned);
    }
  }
  auto st = TRY(reader.conn().Prepare(kSessionTitle, "read known secrets"));
  st->BindTextRef(1, session_id);
  auto row = st->Step();
  if (!row) return base::Fail(base::Wrap(row.error(), "read known secrets"));
  if (*row) values.AddScanned(st->ColumnText(0), scanned);
  return values;
}

// Records again, in the caller's write transaction, the chunks of the
// session whose records are missing or were made under other rules, and
// adds the secrets found in them to `values` when given.
base::Status RerecordChunks(Conn& conn, std::string_view session_id, KnownValues* values) {
  // The ids first, from the index alone: nearly always there are none, and
  // a session's chunks hold its whole text.
  std::vector<std::string> ids;
  {
    auto st = TRY(conn.Prepare(kUndecided, "read undecided chunks"));
    st->BindTextRef(1, session_id).BindTextRef(2, redact::RuleTableVersion());
    while (true) {
      auto row = st->Step();
      if (!row) return base::Fail(base::Wrap(row.error(), "read undecided chunks"));
      if (!*row) break;
      ids.emplace_back(st->ColumnText(0));
    }
  }
  if (ids.empty()) return base::Ok();
  std::vector<schema::Chunk> stale;
  stale.reserve(ids.size());
  {
    auto st = TRY(conn.Prepare(kChunkByID, "read undecided chunks"));
    for (std::string& id : ids) {
      st->Reset();
      st->BindTextRef(1, id);
      auto row = st->Step();
      if (!row) return base::Fail(base::Wrap(row.error(), "read undecided chunks"));
      if (!*row) continue;
      schema::Chunk& c = stale.emplace_back();
      c.SessionID = std::string(session_id);
      c.MsgStart = st->ColumnInt64(0);
      c.MsgEnd = st->ColumnInt64(1);
      c.Text = std::string(st->ColumnText(2));
      c.ID = std::move(id);
    }
  }
  // In the order of the messages, so the reader takes each message once.
  std::sort(stale.begin(), stale.end(), [](const schema::Chunk& a, const schema::Chunk& b) {
    return std::tie(a.MsgStart, a.MsgEnd, a.ID) < std::tie(b.MsgStart, b.MsgEnd, b.ID);
  });
  if (stale.empty()) return base::Ok();
  ChunkSecrets reader(conn, /*in_order=*/true);
  auto st = TRY(conn.Prepare(kRecordAgain, "record chunk secrets"));
  for (const schema::Chunk& c : stale) {
    const std::vector<redact::Finding> findings =
        TRY(DecideChunkSecrets(reader, {c.ID, c.SessionID, c.MsgStart, c.MsgEnd, c.Text}));
    if (values != nullptr) values->Add(c.Text, findings);
    const std::string text = redact::EncodeFindings(findings);
    st->Reset();
    st->BindTextRef(1, c.ID)
        .BindTextRef(2, c.SessionID)
        .BindTextRef(3, text)
        .BindTextRef(4, redact::RuleTableVersion());
    TRY(RunStep(st, "record chunk secrets"));
  }
  return base::Ok();
}

// In the caller's write transaction: the session's chunks recorded under
// these rules and its row decided on them, written.
base::Status RebuildSessionRow(Conn& conn, std::string_view session_id,
                               const ScannedTexts* scanned = nullptr) {
  TRY(RerecordChunks(conn, session_id, nullptr));
  ChunkSecrets reader(conn, /*in_order=*/true);
  const KnownValues values = TRY(DecideSessionValues(reader, session_id, scanned));
  return WriteSessionRow(conn, session_id, values);
}

}  // namespace

uint64_t SecretDecisions() { return g_decisions.load(std::memory_order_relaxed); }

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
    while (true) {
      auto row = st->Step();
      if (!row) return base::Fail(base::Wrap(row.error(), "read chunk messages"));
      if (!*row) break;
      const int64_t seq = st->ColumnInt64(0);
      if (!reader.pieces_.Has(seq)) reader.pieces_.Add(seq, std::string(st->ColumnText(1)));
    }
  }
  return reader.pieces_.Of(chunk.text, chunk.msg_start, chunk.msg_end);
}

base::Result<std::vector<std::string>> ChunkSecrets::Load(std::span<const std::string> sessions) {
  std::vector<std::string> stale;
  for (const std::string& id : sessions) {
    if (known_.contains(id) || undecided_.contains(id)) continue;
    std::optional<KnownValues> row = TRY(ReadSessionRow(conn_, id));
    if (row) {
      known_.emplace(id, row->Known());
    } else if (TRY(SessionExists(conn_, id))) {
      stale.push_back(id);
      undecided_.insert(id);
    } else {
      known_.emplace(id, redact::KnownSecrets());  // no rows: nothing is secret
    }
  }
  return stale;
}

base::Result<redact::KnownSecrets> SessionKnownSecrets(ChunkSecrets& reader,
                                                       std::string_view session_id) {
  if (auto it = reader.known_.find(session_id); it != reader.known_.end()) return it->second;
  if (std::optional<KnownValues> row = TRY(ReadSessionRow(reader.conn_, session_id))) {
    return row->Known();
  }
  // Not recorded under these rules: decided here, and worth writing back.
  if (TRY(SessionExists(reader.conn_, session_id))) {
    reader.undecided_.insert(std::string(session_id));
  }
  return TRY(DecideSessionValues(reader, session_id)).Known();
}

base::Result<std::vector<redact::Finding>> ChunkSecrets::Of(const ChunkRef& chunk) {
  auto known = known_.find(chunk.session_id);
  if (known == known_.end()) {
    redact::KnownSecrets found = TRY(SessionKnownSecrets(*this, chunk.session_id));
    known = known_.emplace(std::string(chunk.session_id), std::move(found)).first;
  }
  auto st = TRY(conn_.Prepare(kRecorded, "read chunk secrets"));
  st->BindTextRef(1, chunk.id).BindTextRef(2, redact::RuleTableVersion());
  auto row = st->Step();
  if (!row) return base::Fail(base::Wrap(row.error(), "read chunk secrets"));
  if (*row && st->ColumnText(0) == chunk.session_id) {
    if (auto findings = redact::DecodeFindings(st->ColumnText(1))) {
      return known->second.With(chunk.text, std::move(*findings));
    }
  }
  st->Reset();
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

base::Status RecordChunkSecrets(Conn& conn, const std::vector<schema::Chunk>& chunks,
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
      if (!encoded[i].empty()) {
        if (auto findings = redact::DecodeFindings(encoded[i])) {
          of_session.emplace_back(i, std::move(*findings));
        }
      }
    } else {
      std::vector<redact::Finding> findings =
          decided
              ? given[i]
              : TRY(DecideChunkSecrets(reader, {c.ID, c.SessionID, c.MsgStart, c.MsgEnd, c.Text}));
      text = redact::EncodeFindings(findings);
      if (!findings.empty()) of_session.emplace_back(i, std::move(findings));
    }
    TRY(WriteRecord(conn, st, c, ready ? encoded[i] : text));
  }
  std::vector<FoundSecrets> of_session;
  for (const auto& [session_id, secrets] : found) {
    of_session.clear();
    for (const auto& [i, findings] : secrets) of_session.push_back({chunks[i].Text, findings});
    TRY(AddToSessionSecrets(conn, session_id, of_session));
  }
  return base::Ok();
}

base::Status RefreshChunkSecrets(Conn& conn, std::string_view session_id) {
  return RerecordChunks(conn, session_id, nullptr);
}

base::Status AddToSessionSecrets(Conn& conn, std::string_view session_id,
                                 std::span<const FoundSecrets> found) {
  std::optional<KnownValues> row = TRY(ReadSessionRow(conn, session_id));
  // A session without a row of these rules (new, or recorded by another
  // release) is decided whole, once its chunks are recorded.
  if (!row) return RebuildSessionRow(conn, session_id);
  bool added = false;
  for (const FoundSecrets& f : found) added = row->Add(f.text, f.findings) || added;
  if (!added) return base::Ok();
  return WriteSessionRow(conn, session_id, *row);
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
  std::optional<KnownValues> row = TRY(ReadSessionRow(conn, session_id));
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

bool WriteBackSessionSecrets(Store& store, std::span<const std::string> sessions) {
  // A reader never waits for a writer: when the lock is taken, what it
  // decided serves it, and the next reader tries again.
  LockWaitLimit no_wait(std::chrono::milliseconds(0));
  bool wrote = false;
  for (const std::string& id : sessions) {
    // One session a transaction: a long session takes a while to decide.
    bool gone = false;
    base::Status done = CommitWrite(store, "session secrets", [&](Tx& tx) -> base::Status {
      Conn& conn = StoreAccess::conn(tx);
      if (!TRY(SessionExists(conn, id))) {
        gone = true;
        return base::Ok();
      }
      auto current = TRY(ReadSessionRow(conn, id));
      if (!current) return RebuildSessionRow(conn, id);
      // Its row stands; chunks without a record are decided and added.
      KnownValues& values = *current;
      const std::string before = values.Encode();
      TRY(RerecordChunks(conn, id, &values));
      if (values.Encode() != before) return WriteSessionRow(conn, id, values);
      return base::Ok();
    });
    if (!done) return wrote;
    if (gone) continue;
    wrote = true;
  }
  return wrote;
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
