#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <tuple>

#include "core/redact/pieces.h"
#include "core/redact/table_text.h"
#include "core/store/tables/chunks.h"
#include "core/store/tables/internal.h"

namespace strovia::sqlite::internal {

namespace {

constexpr char kCoveredMessages[] =
    "SELECT seq, text FROM messages WHERE session_id = ? AND seq BETWEEN ? AND ? "
    "ORDER BY seq ASC, id ASC";
constexpr char kRecord[] =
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

}  // namespace

base::Result<std::vector<redact::Finding>> DecideChunkSecrets(ChunkSecrets& reader,
                                                              const ChunkRef& chunk) {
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
    auto st = TRY(reader.conn_.Prepare(kCoveredMessages, "read chunk messages"));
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

base::Result<redact::KnownSecrets> SessionKnownSecrets(ChunkSecrets& reader,
                                                       std::string_view session_id) {
  redact::KnownSecrets known;
  struct Undecided {
    std::string id, text;
    int64_t msg_start, msg_end;
  };
  std::vector<Undecided> undecided;
  {
    auto st = TRY(reader.conn_.Prepare(kKnownFrom, "read known secrets"));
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
        known.Add(st->ColumnText(3), *findings);
      } else {
        undecided.push_back({std::string(st->ColumnText(0)), std::string(st->ColumnText(3)),
                             st->ColumnInt64(1), st->ColumnInt64(2)});
      }
    }
  }
  for (const Undecided& u : undecided) {
    known.Add(u.text,
              TRY(DecideChunkSecrets(reader, {u.id, session_id, u.msg_start, u.msg_end, u.text})));
  }
  {
    auto st = TRY(reader.conn_.Prepare(kEventCommands, "read known secrets"));
    st->BindTextRef(1, session_id);
    while (true) {
      auto row = st->Step();
      if (!row) return base::Fail(base::Wrap(row.error(), "read known secrets"));
      if (!*row) break;
      known.AddScanned(st->ColumnText(0));
    }
  }
  auto st = TRY(reader.conn_.Prepare(kSessionTitle, "read known secrets"));
  st->BindTextRef(1, session_id);
  auto row = st->Step();
  if (!row) return base::Fail(base::Wrap(row.error(), "read known secrets"));
  if (*row) known.AddScanned(st->ColumnText(0));
  return known;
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
  for (size_t i = 0; i < chunks.size(); ++i) {
    const schema::Chunk& c = chunks[i];
    if (!ready) {
      text = redact::EncodeFindings(
          decided
              ? given[i]
              : TRY(DecideChunkSecrets(reader, {c.ID, c.SessionID, c.MsgStart, c.MsgEnd, c.Text})));
    }
    st->Reset();
    st->BindTextRef(1, c.ID)
        .BindTextRef(2, c.SessionID)
        .BindTextRef(3, ready ? encoded[i] : text)
        .BindTextRef(4, redact::RuleTableVersion());
    TRY(RunStep(st, "record chunk secrets"));
  }
  // The writer holds the lock: the session's records that other rules made
  // (an older release's, or this one's before an upgrade) are made again
  // now, instead of on every read.
  std::string_view refreshed;
  for (const schema::Chunk& c : chunks) {
    if (c.SessionID == refreshed) continue;  // a batch is mostly one session's
    TRY(RefreshChunkSecrets(conn, c.SessionID));
    refreshed = c.SessionID;
  }
  return base::Ok();
}

base::Status RefreshChunkSecrets(Conn& conn, std::string_view session_id) {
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
  auto st = TRY(conn.Prepare(kRecord, "record chunk secrets"));
  for (const schema::Chunk& c : stale) {
    const std::string text = redact::EncodeFindings(
        TRY(DecideChunkSecrets(reader, {c.ID, c.SessionID, c.MsgStart, c.MsgEnd, c.Text})));
    st->Reset();
    st->BindTextRef(1, c.ID)
        .BindTextRef(2, c.SessionID)
        .BindTextRef(3, text)
        .BindTextRef(4, redact::RuleTableVersion());
    TRY(RunStep(st, "record chunk secrets"));
  }
  return base::Ok();
}

}  // namespace strovia::sqlite::internal

namespace strovia::sqlite {

base::Result<redact::KnownSecrets> SessionSecrets(Store& store, std::string_view session_id) {
  auto lease = TRY(internal::StoreAccess::pool(store).Acquire());
  auto tx = sql::Transaction::Begin(lease->db(), sql::Transaction::Mode::kRead);
  if (!tx) return base::Fail(base::Wrap(tx.error(), "read known secrets"));
  internal::ChunkSecrets secrets(*lease);
  return internal::SessionKnownSecrets(secrets, session_id);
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
  auto lease = TRY(pool_->Acquire());
  auto tx = sql::Transaction::Begin(lease->db(), sql::Transaction::Mode::kRead);
  if (!tx) return base::Fail(base::Wrap(tx.error(), "read chunk secrets"));
  internal::ChunkSecrets secrets(*lease);
  for (schema::Chunk& c : chunks) {
    const std::vector<redact::Finding> findings =
        TRY(secrets.Of({c.ID, c.SessionID, c.MsgStart, c.MsgEnd, c.Text}));
    internal::ChunkSecrets::Shown shown =
        secrets.Apply(c.SessionID, c.Text, findings, c.Symbols, c.FilePaths, c.Commands);
    c.Text = std::move(shown.text);
    c.Symbols = std::move(shown.symbols);
    c.FilePaths = std::move(shown.file_paths);
    c.Commands = std::move(shown.commands);
  }
  return base::Ok();
}

}  // namespace strovia::sqlite
