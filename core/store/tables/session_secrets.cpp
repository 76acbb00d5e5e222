// The writers' side of a session's secrets: the records of the chunks a
// write brings, the session's row made to stand again in the same
// transaction, a purge settled, and a reader's decision written back.
#include <sqlite3.h>

#include <map>
#include <unordered_set>

#include "core/redact/pieces.h"
#include "core/redact/table_text.h"
#include "core/store/sqlite/committer.h"
#include "core/store/sqlite/lock_wait.h"
#include "core/store/sqlite/tx.h"
#include "core/store/tables/session_values.h"

namespace strovia::sqlite::internal {

namespace {

// Only a chunk that holds a secret has a record: a session's row, standing
// under these rules, vouches that its chunks without one hold none. A chunk
// written now has no record (its write dropped the one it had), so a plain
// INSERT serves, which keeps no statement journal; a stale record is
// replaced whole (an update of the findings would have the older writers'
// trigger clear the version).
constexpr char kRecord[] =
    "INSERT INTO chunk_secrets(chunk_id, session_id, findings, rules_version) "
    "VALUES(?, ?, ?, ?)";

constexpr char kDropSessionRow[] = "DELETE FROM session_secrets WHERE session_id = ?";

constexpr char kHasChunk[] = "SELECT 1 FROM chunks WHERE session_id = ? LIMIT 1";

constexpr char kCovering[] =
    "SELECT id FROM chunks WHERE session_id = ? AND msg_start <= ? AND msg_end >= ?";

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

}  // namespace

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
