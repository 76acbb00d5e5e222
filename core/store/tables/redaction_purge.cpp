// Purging a finding's secret from the stored text: the message that holds
// it, the chunks that cover that message (with their full-text rows), and the
// finding's status, in one write transaction.
#include "core/store/tables/redaction_review.h"

#include <optional>
#include <utility>

#include "core/base/encoding.h"
#include "core/base/sha256.h"
#include "core/base/text.h"
#include "core/redact/redact.h"
#include "core/store/sqlite/committer.h"
#include "core/store/tables/internal.h"

namespace strovia::sqlite {

namespace {

constexpr char kMessageSeqByID[] = "SELECT seq FROM messages WHERE id = ? AND session_id = ?";
constexpr char kMessageIDsBySeq[] =
    "SELECT id FROM messages WHERE session_id = ? AND seq = ? ORDER BY id ASC LIMIT 2";
constexpr char kMessageText[] =
    "SELECT text FROM messages WHERE id = ? AND session_id = ? AND seq = ?";
constexpr char kMessageUpdate[] = "UPDATE messages SET text = ? WHERE id = ?";
constexpr char kCoveringChunks[] =
    "SELECT rowid, id, text FROM chunks WHERE session_id = ? AND msg_start <= ? AND msg_end >= ?";
constexpr char kFTSDelete[] = "DELETE FROM chunks_fts WHERE rowid = ?";
constexpr char kChunkUpdate[] = "UPDATE chunks SET text = ? WHERE rowid = ?";
constexpr char kFTSInsert[] =
    "INSERT INTO chunks_fts(rowid, chunk_id, session_id, text) VALUES(?, ?, ?, ?)";
constexpr char kMarkPurged[] = "UPDATE redaction_findings SET status = 'purged' WHERE id = ?";
// The session's known secrets are a cache that the purge's rewrite of a
// message has made stale, and that holds the purged value in the clear: it
// goes, and the session's next writer or reader decides it again.
constexpr char kDropSessionSecrets[] = "DELETE FROM session_secrets WHERE session_id = ?";
constexpr char kPurgedSiblings[] =
    "SELECT rule_id, span_start, span_end, metadata FROM redaction_findings "
    "WHERE session_id = ? AND status = 'purged' AND id <> ?";

std::string PurgeMarker(std::string_view rule_id) {
  std::string out;
  out.append("[PURGED:").append(rule_id).append("]");
  return out;
}

struct MessageRef {
  std::string id;
  int64_t seq = 0;
};

base::Result<std::optional<int64_t>> StrictFindingMessageSeq(const RedactionReview& f) {
  auto it = f.Metadata.find("message_seq");
  const std::string_view text = it == f.Metadata.end() ? "" : base::TrimSpace(it->second);
  if (text.empty()) return std::optional<int64_t>();
  const std::optional<int64_t> seq = base::ParseInt(text);
  if (!seq || *seq < 0) {
    return base::Fail(
        base::Errorf("purge finding {}: message_seq {} must be a non-negative integer",
                     base::Quote(f.ID), base::Quote(text)));
  }
  return seq;
}

base::Result<MessageRef> ResolveFindingMessageReference(internal::Conn& conn,
                                                        const RedactionReview& f) {
  auto it = f.Metadata.find("message_id");
  const std::string message_id(it == f.Metadata.end() ? "" : base::TrimSpace(it->second));
  const std::optional<int64_t> seq = TRY(StrictFindingMessageSeq(f));

  if (!message_id.empty()) {
    auto fail = [&](const base::Error& e) {
      return base::Fail(base::Wrapf(e, "resolve purge message {}", base::Quote(message_id)));
    };
    auto st = conn.Prepare(kMessageSeqByID);
    if (!st) return fail(st.error());
    (*st)->BindText(1, message_id).BindText(2, f.SessionID);
    auto row = (*st)->Step();
    if (!row) return fail(row.error());
    if (!*row) {
      return base::Fail(
          base::Errorf("purge finding {}: referenced message {} does not exist in session {}",
                       base::Quote(f.ID), base::Quote(message_id), base::Quote(f.SessionID)));
    }
    const int64_t stored = (*st)->ColumnInt64(0);
    if (seq && *seq != stored) {
      return base::Fail(
          base::Errorf("purge finding {}: message_id {} resolves to sequence {}, which does not "
                       "match message_seq {}",
                       base::Quote(f.ID), base::Quote(message_id), stored, *seq));
    }
    return MessageRef{message_id, stored};
  }

  if (!seq) {
    return base::Fail(
        base::Errorf("purge finding {}: message_id or message_seq is required", base::Quote(f.ID)));
  }
  auto st = conn.Prepare(kMessageIDsBySeq);
  if (!st) return base::Fail(base::Wrapf(st.error(), "resolve purge message sequence {}", *seq));
  (*st)->BindText(1, f.SessionID).BindInt64(2, *seq);
  std::vector<std::string> ids;
  for (bool first = true;; first = false) {
    auto row = (*st)->Step();
    if (!row) {
      return base::Fail(first ? base::Wrapf(row.error(), "resolve purge message sequence {}", *seq)
                              : base::Wrap(row.error(), "iterate purge message references"));
    }
    if (!*row) break;
    ids.emplace_back((*st)->ColumnText(0));
  }
  if (ids.empty()) {
    return base::Fail(base::Errorf("purge finding {}: message_seq {} does not exist in session {}",
                                   base::Quote(f.ID), *seq, base::Quote(f.SessionID)));
  }
  if (ids.size() > 1) {
    return base::Fail(base::Errorf("purge finding {}: message_seq {} is ambiguous in session {}",
                                   base::Quote(f.ID), *seq, base::Quote(f.SessionID)));
  }
  return MessageRef{ids[0], *seq};
}

// Whether a finding's metadata names the message `ref`.
bool RefersTo(const schema::StringMap& metadata, const MessageRef& ref) {
  auto id = metadata.find("message_id");
  if (id != metadata.end() && !base::TrimSpace(id->second).empty()) {
    return base::TrimSpace(id->second) == ref.id;
  }
  auto seq = metadata.find("message_seq");
  return seq != metadata.end() && base::ParseInt(base::TrimSpace(seq->second)) == ref.seq;
}

// Where the finding's span lies now if the other findings of the same
// message already purged through their spans each replaced their bytes by a
// purge marker: every such span before it moved it by the difference in
// length. Spans are all relative to the text as it was scanned.
base::Result<schema::TextSpan> ShiftedSpan(internal::Conn& conn, const RedactionReview& f,
                                           const MessageRef& ref) {
  auto st = TRY(conn.Prepare(kPurgedSiblings, "read purged findings of message"));
  st->BindText(1, f.SessionID).BindText(2, f.ID);
  int64_t shift = 0;
  for (;;) {
    auto row = st->Step();
    if (!row) return base::Fail(base::Wrap(row.error(), "read purged findings of message"));
    if (!*row) break;
    const int64_t start = st->ColumnInt64(1), end = st->ColumnInt64(2);
    if (start < 0 || start >= end || end > f.Span.Start) continue;
    if (!RefersTo(internal::DecodeStringMap(st->ColumnText(3)), ref)) continue;
    const auto marker =
        static_cast<int64_t>(std::string_view("[PURGED:]").size() + st->ColumnText(0).size());
    shift += marker - (end - start);
  }
  return schema::TextSpan{f.Span.Start + shift, f.Span.End + shift};
}

bool SpanFits(const schema::TextSpan& span, std::string_view text) {
  return span.Start >= 0 && span.Start < span.End && span.End <= static_cast<int64_t>(text.size());
}

// Whether `span` of `text` still holds the secret the finding was made for:
// a match of its rule bounds it, or (for a repeat of a value found
// elsewhere in the session, which no rule matches where it stands) its
// bytes are the ones whose digest the finding keeps.
bool SpanHoldsSecret(std::string_view text, const schema::TextSpan& span,
                     const RedactionReview& f) {
  if (!SpanFits(span, text)) return false;
  if (redact::SpanHoldsRule(text, span, f.RuleID)) return true;
  auto hash = f.Metadata.find("value_hash");
  if (hash == f.Metadata.end() || hash->second.empty()) return false;
  const std::string_view bytes =
      text.substr(static_cast<size_t>(span.Start), static_cast<size_t>(span.End - span.Start));
  return base::HexEncode(base::Sha256(bytes)) == hash->second;
}

struct MessagePurge {
  bool updated = false;
  std::string secret;  // the verified text the span covered; empty when none
};

// The secret at the finding's span is purged whenever the span still bounds a
// match of the finding's rule, even when the message also holds the rule's
// redaction marker (a captured message may quote one). The markers, the form
// in which a message restored from cloud records carries its secrets, are
// purged too. A span that no longer bounds such a match is never used: it
// would rewrite text that is not the secret; when an earlier purge in the same
// message moved the secret, it is looked for where that purge moved it, and
// used only if it holds there. Once a finding is purged its span no longer
// holds, and purging it again changes nothing.
base::Result<MessagePurge> PurgeMessage(internal::Conn& conn, const MessageRef& ref,
                                        const RedactionReview& f,
                                        const std::string& redaction_marker,
                                        const std::string& purge_marker) {
  std::string text;
  {
    auto fail = [&](const base::Error& e) {
      return base::Fail(base::Wrapf(e, "load referenced purge message {}", base::Quote(ref.id)));
    };
    auto st = conn.Prepare(kMessageText);
    if (!st) return fail(st.error());
    (*st)->BindText(1, ref.id).BindText(2, f.SessionID).BindInt64(3, ref.seq);
    auto row = (*st)->Step();
    if (!row) return fail(row.error());
    if (!*row) return fail(ErrNotFound);
    text = (*st)->ColumnText(0);
  }

  MessagePurge out;
  std::string next = text;
  const bool has_marker = text.find(redaction_marker) != std::string::npos;
  std::optional<schema::TextSpan> secret_span;
  if (SpanHoldsSecret(text, f.Span, f)) {
    secret_span = f.Span;
  } else if (f.Status != schema::kRedactionPurged) {
    const schema::TextSpan shifted = TRY(ShiftedSpan(conn, f, ref));
    if (shifted.Start != f.Span.Start && SpanHoldsSecret(text, shifted, f)) {
      secret_span = shifted;
    } else if (!has_marker && SpanFits(f.Span, text)) {
      return base::Fail(base::Errorf(
          "purge finding {}: span {}-{} of message {} no longer holds a {} match; nothing was "
          "purged",
          base::Quote(f.ID), f.Span.Start, f.Span.End, base::Quote(ref.id), base::Quote(f.RuleID)));
    }
  }
  if (secret_span) {
    const auto start = static_cast<size_t>(secret_span->Start);
    const auto len = static_cast<size_t>(secret_span->End - secret_span->Start);
    out.secret = text.substr(start, len);
    next.replace(start, len, purge_marker);
  }
  if (has_marker) next = base::ReplaceAll(next, redaction_marker, purge_marker);
  if (next == text) return out;

  auto st = TRY(conn.Prepare(kMessageUpdate, "update purged message"));
  st->BindText(1, next).BindText(2, ref.id);
  TRY(internal::RunStep(st, "update purged message"));
  out.updated = true;
  return out;
}

base::Result<int64_t> PurgeChunks(internal::Conn& conn, const std::string& session_id, int64_t seq,
                                  const std::string& redaction_marker, const std::string& secret,
                                  const std::string& purge_marker) {
  struct Changed {
    int64_t rowid;
    std::string id;
    std::string text;
  };
  std::vector<Changed> changed;
  {
    auto st = TRY(conn.Prepare(kCoveringChunks, "select chunks for purge"));
    st->BindText(1, session_id).BindInt64(2, seq).BindInt64(3, seq);
    for (bool first = true;; first = false) {
      auto row = st->Step();
      if (!row) {
        return base::Fail(
            base::Wrap(row.error(), first ? "select chunks for purge" : "iterate purge chunks"));
      }
      if (!*row) break;
      const std::string_view text = st->ColumnText(2);
      std::string next = base::ReplaceAll(text, redaction_marker, purge_marker);
      if (!secret.empty()) next = base::ReplaceAll(next, secret, purge_marker);
      if (next == text) continue;
      changed.push_back(
          Changed{st->ColumnInt64(0), std::string(st->ColumnText(1)), std::move(next)});
    }
  }

  auto del = TRY(conn.Prepare(kFTSDelete, "delete purged chunk fts row"));
  auto update = TRY(conn.Prepare(kChunkUpdate, "update purged chunk"));
  auto insert = TRY(conn.Prepare(kFTSInsert, "insert purged chunk fts row"));
  for (const Changed& c : changed) {
    del->Reset();
    del->BindInt64(1, c.rowid);
    TRY(internal::RunStep(del, "delete purged chunk fts row"));
    update->Reset();
    update->BindTextRef(1, c.text).BindInt64(2, c.rowid);
    TRY(internal::RunStep(update, "update purged chunk"));
    insert->Reset();
    insert->BindInt64(1, c.rowid)
        .BindTextRef(2, c.id)
        .BindText(3, session_id)
        .BindTextRef(4, c.text);
    TRY(internal::RunStep(insert, "insert purged chunk fts row"));
  }
  return static_cast<int64_t>(changed.size());
}

// The archive's connections leave what they free as it was (zeroing it costs
// every import's writes); the purge's own writes zero every cell and page
// they free, so that the purged text survives nowhere in the file, and the
// connection goes back to the pool as it came.
class ZeroFreedSpace {
 public:
  static base::Result<ZeroFreedSpace> On(internal::Conn& conn) {
    base::Status st = conn.db().Exec("PRAGMA secure_delete = ON");
    if (!st) return base::Fail(base::Wrap(st.error(), "purge secure delete"));
    return ZeroFreedSpace(conn);
  }
  ZeroFreedSpace(ZeroFreedSpace&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}
  ZeroFreedSpace(const ZeroFreedSpace&) = delete;
  ZeroFreedSpace& operator=(const ZeroFreedSpace&) = delete;
  ~ZeroFreedSpace() {
    if (conn_ != nullptr) (void)conn_->db().Exec("PRAGMA secure_delete = OFF");
  }

 private:
  explicit ZeroFreedSpace(internal::Conn& conn) : conn_(&conn) {}
  internal::Conn* conn_;
};

}  // namespace

base::Result<RedactionPurgeResult> PurgeRedactionFinding(Store& store, const std::string& id) {
  if (base::TrimSpace(id).empty()) {
    return base::Fail(base::NewError("redaction finding id is required"));
  }
  RedactionReview finding;
  MessagePurge message;
  int64_t chunks = 0;
  TRY(CommitWrite(store, "redaction purge", [&](Tx& tx) -> base::Status {
    auto lease = TRY(internal::Use(tx));
    const ZeroFreedSpace zeroed = TRY(ZeroFreedSpace::On(*lease));
    TRY(internal::EnsureFTSAlignedOn(store, *lease));

    finding = TRY(internal::GetRedactionFindingOn(*lease, id));
    const internal::SecretsBefore before =
        TRY(internal::SecretsBefore::Read(*lease, finding.SessionID));
    const std::string redaction_marker = redact::RedactionMarker(finding.RuleID);
    const std::string purge_marker = PurgeMarker(finding.RuleID);

    const MessageRef ref = TRY(ResolveFindingMessageReference(*lease, finding));
    message = TRY(PurgeMessage(*lease, ref, finding, redaction_marker, purge_marker));
    chunks = TRY(PurgeChunks(*lease, finding.SessionID, ref.seq, redaction_marker, message.secret,
                             purge_marker));

    if (!message.updated && chunks == 0 && finding.Status != schema::kRedactionPurged) {
      return base::Fail(
          base::Errorf("purge removed nothing for finding {}: cannot locate its message or marker",
                       base::Quote(id)));
    }
    TRY(internal::ForgetImportDigest(*lease, finding.SessionID));
    {
      auto st = TRY(lease->Prepare(kDropSessionSecrets, "drop purged session secrets"));
      st->BindText(1, finding.SessionID);
      TRY(internal::RunStep(st, "drop purged session secrets"));
    }
    {
      auto st = TRY(lease->Prepare(kMarkPurged, "mark redaction purged"));
      st->BindText(1, id);
      TRY(internal::RunStep(st, "mark redaction purged"));
    }
    return internal::SettleSecretsAfterPurge(*lease, finding.SessionID, ref.seq, before,
                                             message.secret, finding.RuleID, finding.Severity);
  }));

  finding.Status = std::string(schema::kRedactionPurged);
  return RedactionPurgeResult{std::move(finding), message.updated ? 1 : 0, chunks};
}

}  // namespace strovia::sqlite
