// The readers' side of a session's secrets: each chunk's findings and its
// session's values as a read takes them, decided in the read where the
// archive holds no standing decision, and kept in memory where the decision
// cannot be written back.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <tuple>

#include "core/redact/pieces.h"
#include "core/redact/table_text.h"
#include "core/store/tables/chunks.h"
#include "core/store/tables/session_values.h"

namespace strovia::sqlite::internal {

namespace {

constexpr char kCoveredMessages[] =
    "SELECT seq, text FROM messages WHERE session_id = ? AND seq BETWEEN ? AND ? "
    "ORDER BY seq ASC, id ASC";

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

// Every chunk of a session, for an archive whose layout has no decisions
// yet (opened by a reader that does not upgrade it).
constexpr char kAllChunks[] =
    "SELECT id, msg_start, msg_end, text FROM chunks WHERE session_id = ?";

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

std::string KeptSecretsKey(std::string_view session_id) {
  return fmt::format("secrets {}", session_id);
}

base::Result<std::vector<redact::Finding>> DecideChunkSecrets(ChunkSecrets& reader,
                                                              const ChunkRef& chunk) {
  CountDecision();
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
