// Internals shared by the families of tables: the helpers one family's
// writes run on another's rows, inside the caller's transaction, and the
// records of each chunk's secrets.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/sql/sql.h"
#include "core/redact/known_secrets.h"
#include "core/redact/pieces.h"
#include "core/redact/redact.h"
#include "core/store/layout/internal.h"
#include "core/store/sqlite/internal.h"
#include "core/store/tables/chunks.h"
#include "core/store/tables/import.h"
#include "core/store/tables/redaction_review.h"

namespace strovia::sqlite::internal {

// Drops the import digest of a session whose rows are being written, inside
// the writer's transaction: a digest stands only for rows that nothing has
// touched since the importer recorded it. (import_digests.cpp)
base::Status ForgetImportDigest(Conn& conn, std::string_view session_id);

// Succeeds when a session has the id; otherwise ErrNotFound wrapped as
// "not found: session %q". A failed read is "<what>: %w". For the per-session
// lists, whose empty answer alone cannot tell a quiet session from an
// unknown one. (sessions_read.cpp)
base::Status RequireSession(Conn& conn, std::string_view session_id, std::string_view what);

// Helpers of the writing families, on the caller's connection (inside its
// transaction): write chunks (with their full-text rows and secrets) and
// findings.
base::Status UpsertChunksTx(Conn& conn, const std::vector<schema::Chunk>& chunks,
                            std::span<const std::vector<redact::Finding>> secrets = {},
                            const EncodedChunks* encoded = nullptr);
base::Status UpsertFindingsTx(Store& store, Conn& conn,
                              const std::vector<schema::RedactionFinding>& findings);

// The findings of a session whose rows a write is about to replace, each
// with the field it was found in and the value it names (read from the rows
// still there); a finding whose value no longer stands where it says (a
// purge replaced it) is left out. Then, once the new rows are written,
// those findings whose value the new rows hold are written again where they
// hold it: the same place, else first in the same field of the same
// message, else in that field of the first message that holds it (its id,
// "message_seq" and "message_id" following the message, its chunk cleared
// when the message moved). The user's word on a secret (acknowledged, say)
// so outlives a rebuild of the rows. (kept_findings.cpp)
struct KeptFinding {
  schema::RedactionFinding Finding;
  std::string Field;  // "message_text", "message_id", "message_role", "title", ...
  std::string Value;
};
base::Result<std::vector<KeptFinding>> ReadKeptFindings(Conn& conn, std::string_view session_id);
base::Status PlaceKeptFindings(Store& store, Conn& conn, const SessionImport& in,
                               std::vector<KeptFinding> kept);

// Helpers shared by the redaction review and the purge.
// One row of the review query (finding joined with its session) as a
// RedactionReview; an unknown source type, severity or status fails with the
// parser's error.
base::Result<RedactionReview> ScanRedactionReview(const sql::Statement& st);

// GetRedactionFinding on the caller's connection (inside its transaction):
// ErrNotFound wrapped as "not found: redaction finding %q", any other failure
// as "get redaction finding: %w".
base::Result<RedactionReview> GetRedactionFindingOn(Conn& conn, const std::string& id);

// The secrets of each stored chunk, decided on the whole messages it was
// cut from and recorded when the chunk is written, so that every path out
// redacts a chunk (and what was taken from it) alike without scanning it
// again; and the secrets of each session (the values found as secrets
// anywhere in it), recorded in its row of session_secrets as its chunks and
// events are written, so that a read takes one row per session.
//
// Only a chunk that holds a secret has a record. A session's row carries
// the version of the rules that made it; standing under these rules, it
// vouches that its chunks without a record hold none. A record of other
// rules (an older release's, or one marked undecided) is no record, and its
// chunk is decided again.
//
// The records and rows follow every write by triggers, whoever writes,
// releases that know nothing of them included: a chunk written or
// rewritten leaves its session's row to be made again; deleting or
// rewriting a chunk drops its record; a message's new text marks the
// records of the chunks that cover it undecided; a session's title or a
// purge leaves the row to be made again. This release's writers record what
// they write and make the row stand again in the same transaction. A read
// that meets a session without a standing row decides it itself and writes
// it back (ReadDecided), once; where it cannot (the write lock taken, the
// archive read-only), it keeps the decision for the life of the store.

// The version a session's row is made under: the rules' (as a chunk's
// record carries them), and what a row holds (every value found, those a
// purge kept marked). A row of another version is made again.
std::string_view SessionRowVersion();

// How many texts the store has had the scanner decide (a chunk's messages,
// a command, a title) since the process started: what a read decided, for
// the tests. Thread-safe.
uint64_t SecretDecisions();

// A text written now and the secrets found in it.
struct FoundSecrets {
  std::string_view text;
  std::span<const redact::Finding> findings;
};

// The sessions' rows as they stood before a write of chunks or a purge:
// the write's own triggers leave them to be made again, and the write,
// which decides what it changed, makes them stand again.
class SecretsBefore {
 public:
  // The rows of the sessions of `chunks`.
  static base::Result<SecretsBefore> Read(Conn& conn, const std::vector<schema::Chunk>& chunks);
  static base::Result<SecretsBefore> Read(Conn& conn, std::string_view session_id);

 private:
  // By session: the row's values as stored, when it stood under these rules.
  std::map<std::string, std::optional<std::string>, std::less<>> rows_;
  friend base::Status AddToSessionSecrets(Conn&, std::string_view, const SecretsBefore&,
                                          std::span<const FoundSecrets>);
  friend base::Status SettleSecretsAfterPurge(Conn&, std::string_view, int64_t,
                                              const SecretsBefore&, std::string_view,
                                              std::string_view, const schema::RedactionSeverity&);
};

// Records the secrets of `chunks`, just written in the caller's transaction
// after their messages (a record for each chunk that holds one), and makes
// their sessions' rows stand (rows as `before` read them). Findings given
// for every chunk are recorded as they are (as encoded, when encoded for
// every chunk); otherwise each chunk's are decided on its stored messages.
base::Status RecordChunkSecrets(Conn& conn, const std::vector<schema::Chunk>& chunks,
                                const SecretsBefore& before,
                                std::span<const std::vector<redact::Finding>> given = {},
                                std::span<const std::string> encoded = {});

// In the caller's write transaction, after the session's chunks are
// recorded: the values of `found` added to the session's row as `before`
// read it, its marked chunks decided again; or, when it had no row of these
// rules, the row decided whole on what the archive holds of the session.
base::Status AddToSessionSecrets(Conn& conn, std::string_view session_id,
                                 const SecretsBefore& before, std::span<const FoundSecrets> found);
// In the session import's transaction, after its events are written: the
// secrets of their commands added to the session's row, where it stands; a
// session without a row (a replaced one's is dropped) decided whole when
// it has no chunks yet, else left to its chunks' write.
// `scanned`, when given, holds what the scanner finds in texts scanned
// ahead (EncodedRows::Scanned).
using ScannedTexts = decltype(EncodedRows::Scanned);
base::Status RecordSessionEvents(Conn& conn, std::string_view session_id,
                                 std::span<const schema::Event> events, bool replaced,
                                 const ScannedTexts* scanned = nullptr);
// In a purge's transaction, after it rewrote the message at `seq` and its
// chunks: those chunks decided again and the session's row made to stand.
// The purged value (`purged`, the text the finding covered, found by
// `rule_id`) stays known while the session holds it elsewhere, so that its
// repeats stay hidden, and leaves the row once no text of the session holds
// it.
base::Status SettleSecretsAfterPurge(Conn& conn, std::string_view session_id, int64_t seq,
                                     const SecretsBefore& before, std::string_view purged,
                                     std::string_view rule_id,
                                     const schema::RedactionSeverity& severity);

// What a chunk's secrets are decided on.
struct ChunkRef {
  std::string_view id;
  std::string_view session_id;
  int64_t msg_start = 0;
  int64_t msg_end = 0;
  std::string_view text;
};

// Reads chunks' and sessions' secrets on one connection, within the
// caller's read.
class ChunkSecrets {
 public:
  // With `in_order`, chunks are asked for in the order they were cut. With
  // `kept`, decisions kept in memory serve (and the read's own are offered
  // to be kept: TakeDecided).
  explicit ChunkSecrets(Conn& conn, bool in_order = false, KeptDecisions* kept = nullptr)
      : conn_(conn), pieces_(in_order), kept_(kept) {}
  Conn& conn() { return conn_; }

  // Reads the rows of these sessions; gives those (each once) that exist
  // but have no standing row nor a decision kept in memory, to be decided,
  // which also count as undecided. A session that does not exist holds no
  // secret.
  base::Result<std::vector<std::string>> Load(std::span<const std::string> sessions);

  // Merged findings of the chunk's text, with every place it holds a value
  // found as a secret anywhere in its session. What is not recorded is
  // decided here.
  base::Result<std::vector<redact::Finding>> Of(const ChunkRef& chunk);

  // The chunk text and what was taken from it, as they may leave the
  // archive: secrets replaced by markers, symbols that hold any part of a
  // secret left out.
  struct Shown {
    std::string text;
    std::vector<std::string> symbols, file_paths, commands;
  };
  // The values found as secrets anywhere in the chunk's session (as Of
  // read them; none for a session Of has not read) are redacted in the
  // parts too, and a symbol that holds one is left out.
  Shown Apply(std::string_view session_id, std::string_view text,
              const std::vector<redact::Finding>& findings, const std::vector<std::string>& symbols,
              const std::vector<std::string>& file_paths,
              const std::vector<std::string>& commands) const;

  // The sessions whose secrets (or some chunk's) had no standing record:
  // worth writing back.
  const std::set<std::string, std::less<>>& Undecided() const { return undecided_; }
  // What this read decided of whole sessions, to be kept where it cannot
  // be written back (KeptDecisions, by key).
  std::vector<std::pair<std::string, std::shared_ptr<const KeptDecisions::Entry>>> TakeDecided();

 private:
  // Whether a decision kept in memory serves the session, as it stands.
  base::Result<bool> FromKept(std::string_view session_id);
  // Whether the archive's layout keeps decisions: one a reader opened
  // without upgrading it may not, and its sessions are decided whole in
  // memory.
  base::Result<bool> KeepsDecisions();

  Conn& conn_;
  std::string session_;  // whose messages `pieces_` holds
  redact::PieceSecrets pieces_;
  KeptDecisions* kept_;
  std::optional<bool> decided_layout_;
  // The secrets of each session read so far: search hits come from
  // sessions in any order.
  std::map<std::string, redact::KnownSecrets, std::less<>> known_;
  std::set<std::string, std::less<>> undecided_;
  // Sessions whose chunks without a record hold nothing (a standing row),
  // and those whose every chunk was decided in memory (`decided_` holds
  // those that hold anything).
  std::set<std::string, std::less<>> vouched_, whole_;
  std::map<std::string, std::vector<redact::Finding>, std::less<>> decided_;  // by chunk id
  std::vector<std::pair<std::string, std::shared_ptr<const KeptDecisions::Entry>>> kept_now_;
  friend base::Result<redact::KnownSecrets> SessionKnownSecrets(ChunkSecrets&, std::string_view);
  friend base::Result<std::vector<redact::Finding>> DecideChunkSecrets(ChunkSecrets&,
                                                                       const ChunkRef&);
};

// The values found as secrets anywhere in a session: its row, a decision
// kept in memory, or, when neither stands, decided now on its chunks'
// records (chunks without one decided too), its events' commands and its
// title.
base::Result<redact::KnownSecrets> SessionKnownSecrets(ChunkSecrets& reader,
                                                       std::string_view session_id);

// The findings of a chunk decided on its messages now.
base::Result<std::vector<redact::Finding>> DecideChunkSecrets(ChunkSecrets& reader,
                                                              const ChunkRef& chunk);

// The key of a session's decision kept in memory (KeptDecisions).
std::string KeptSecretsKey(std::string_view session_id);

// Decides and records the secrets of these sessions (their rows, their
// chunks without a record) when the write lock is free at once; false
// when it wrote not all of them (taken, or failed: a reader's outcome
// stands either way).
bool WriteBackSessionSecrets(Store& store, std::span<const std::string> sessions);

// A read of secrets that decides nothing where it can: `read` runs on a
// reader within what `begin` (on the reader's connection) starts and its
// result holds, a read transaction; given `may_defer`, it may answer
// nullopt after finding (ChunkSecrets::Load) sessions that have no row of
// these rules. Those are then decided and written back, and `read` runs
// again without deferring (deciding in the read what could not be
// written). What a read had to decide anyway is written back after it, for
// the next one, or, where it cannot be, kept in memory for the life of the
// store: no later read decides it again while the session stands as it
// was.
template <typename T, typename Begin, typename F>
base::Result<T> ReadDecided(Store& store, Begin begin, F read) {
  KeptDecisions& kept = StoreAccess::kept(store);
  std::set<std::string, std::less<>> unwritten;  // tried once already
  for (bool may_defer = true;; may_defer = false) {
    std::optional<T> out;
    std::vector<std::string> undecided;
    std::vector<std::pair<std::string, std::shared_ptr<const KeptDecisions::Entry>>> decided;
    {
      auto lease = TRY(StoreAccess::pool(store).Acquire());
      auto held = TRY(begin(*lease));
      ChunkSecrets secrets(*lease, false, &kept);
      out = TRY(read(secrets, may_defer));
      for (const std::string& id : secrets.Undecided()) {
        if (!unwritten.contains(id)) undecided.push_back(id);
      }
      decided = secrets.TakeDecided();
    }
    if (!undecided.empty() && !WriteBackSessionSecrets(store, undecided)) {
      unwritten.insert(undecided.begin(), undecided.end());
    }
    for (auto& [id, entry] : decided) {
      if (unwritten.contains(id)) kept.Put(KeptSecretsKey(id), std::move(entry));
    }
    if (out) return std::move(*out);
  }
}

// A read transaction on the connection, failures worded "<what>: %w".
inline auto BeginRead(std::string_view what) {
  return [what](Conn& conn) -> base::Result<sql::Transaction> {
    auto tx = sql::Transaction::Begin(conn.db(), sql::Transaction::Mode::kRead);
    if (!tx) return base::Fail(base::Wrap(tx.error(), what));
    return std::move(*tx);
  };
}

}  // namespace strovia::sqlite::internal
