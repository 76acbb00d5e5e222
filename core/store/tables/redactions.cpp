// Review of stored redaction findings: lists, one finding, status changes.
// The purge is in redaction_purge.cpp.
#include "core/store/tables/redaction_review.h"

#include "core/base/text.h"
#include "core/store/tables/internal.h"

namespace strovia::sqlite {

namespace internal {

// Findings whose session row is missing are never returned: the join drops
// them.
#define REVIEW_SELECT                                                                        \
  "SELECT f.id, f.session_id, COALESCE(s.title, ''), s.source_type, f.chunk_id, f.rule_id, " \
  "f.severity, f.span_start, f.span_end, f.status, f.created_at, f.metadata "                \
  "FROM redaction_findings f JOIN sessions s ON s.id = f.session_id "

namespace {
// The id breaks ties between equal times, so LIMIT cuts the list at the same row on each run over
// the same data.
constexpr char kListFindings[] = REVIEW_SELECT "ORDER BY f.created_at DESC, f.id ASC LIMIT ?";
constexpr char kListSessionFindings[] =
    REVIEW_SELECT "WHERE f.session_id = ? ORDER BY f.created_at DESC, f.id ASC";
constexpr char kGetFinding[] = REVIEW_SELECT "WHERE f.id = ?";
constexpr char kUpdateStatus[] = "UPDATE redaction_findings SET status = ? WHERE id = ?";
}  // namespace

#undef REVIEW_SELECT

// Reads columns by their position in REVIEW_SELECT, so a column added or moved there must be
// matched here. Source type, severity and status have to parse; otherwise the row fails with the
// parser's own error, and adding context is left to the caller.
base::Result<RedactionReview> ScanRedactionReview(const sql::Statement& st) {
  RedactionReview r;
  r.ID = st.ColumnText(0);
  r.SessionID = st.ColumnText(1);
  r.SessionTitle = st.ColumnText(2);
  r.SourceType = TRY(schema::ParseSourceType(st.ColumnText(3)));
  r.ChunkID = st.ColumnText(4);
  r.RuleID = st.ColumnText(5);
  r.Severity = TRY(schema::ParseRedactionSeverity(st.ColumnText(6)));
  r.Span = schema::TextSpan{st.ColumnInt64(7), st.ColumnInt64(8)};
  r.Status = TRY(schema::ParseRedactionStatus(st.ColumnText(9)));
  // Time and metadata do not fail the row: text that does not decode, such as 'yesterday' or
  // '[1]', gives the zero time or an empty map.
  r.CreatedAt = DecodeTime(st.ColumnText(10));
  r.Metadata = DecodeStringMap(st.ColumnText(11));
  return r;
}

// Works on a connection the caller already holds, so UpdateRedactionStatus can read its row back
// without a second lease. Errors of the query and of the row reader get the prefix "get redaction
// finding"; not-found goes out without it.
base::Result<RedactionReview> GetRedactionFindingOn(Conn& conn, const std::string& id) {
  auto st = conn.Prepare(kGetFinding);
  if (!st) return base::Fail(base::Wrap(st.error(), "get redaction finding"));
  (*st)->BindText(1, id);
  auto row = (*st)->Step();
  if (!row) return base::Fail(base::Wrap(row.error(), "get redaction finding"));
  if (!*row) return base::Fail(NotFound("redaction finding " + base::Quote(id)));
  auto review = ScanRedactionReview(**st);
  if (!review) return base::Fail(base::Wrap(review.error(), "get redaction finding"));
  return review;
}

namespace {

// Failures of the row reader come back as they are; the query's and the
// iteration's are wrapped.
base::Result<std::vector<RedactionReview>> CollectReviews(Stmt& st, std::string_view list_what,
                                                          std::string_view iterate_what) {
  std::vector<RedactionReview> out;
  for (bool first = true;; first = false) {
    auto row = st->Step();
    if (!row) return base::Fail(base::Wrap(row.error(), first ? list_what : iterate_what));
    if (!*row) break;
    // One row that does not parse ends the read, and the rows gathered so far are dropped with it.
    out.push_back(TRY(ScanRedactionReview(*st)));
  }
  return out;
}

}  // namespace
}  // namespace internal

base::Result<std::vector<RedactionReview>> ListRedactionFindings(Store& store, int64_t limit) {
  // SQLite takes a negative LIMIT as no limit and 0 as no rows, so neither may reach the
  // statement.
  if (limit <= 0) limit = 50;
  auto lease = TRY(internal::StoreAccess::pool(store).Acquire());
  auto st = TRY(lease->Prepare(internal::kListFindings, "list redaction findings"));
  st->BindInt64(1, limit);
  return internal::CollectReviews(st, "list redaction findings", "iterate redaction findings");
}

base::Result<std::vector<RedactionReview>> ListRedactionFindingsForSession(
    Store& store, const std::string& session_id) {
  // Trimming serves this check only; the id is bound below as it was given.
  if (base::TrimSpace(session_id).empty()) {
    return base::Fail(base::NewError("session id is required"));
  }
  auto lease = TRY(internal::StoreAccess::pool(store).Acquire());
  // Declared outside the block so that the statement is gone before RequireSession uses the same
  // connection.
  std::vector<RedactionReview> findings;
  {
    auto st =
        TRY(lease->Prepare(internal::kListSessionFindings, "list session redaction findings"));
    st->BindText(1, session_id);
    findings = TRY(internal::CollectReviews(st, "list session redaction findings",
                                            "iterate session redaction findings"));
  }
  // An empty list can mean a session without findings or no such session; RequireSession turns the
  // second into a not-found error. Once a row has come back, the join has already proved that the
  // session exists.
  if (findings.empty()) {
    TRY(internal::RequireSession(*lease, session_id, "list session redaction findings"));
  }
  return findings;
}

base::Result<RedactionReview> GetRedactionFinding(Store& store, const std::string& id) {
  auto lease = TRY(internal::StoreAccess::pool(store).Acquire());
  return internal::GetRedactionFindingOn(*lease, id);
}

base::Result<RedactionReview> UpdateRedactionStatus(Store& store, const std::string& id,
                                                    std::string_view status) {
  if (base::TrimSpace(id).empty()) {
    return base::Fail(base::NewError("redaction finding id is required"));
  }
  // Parsed before a lease is taken, so an unknown status costs no connection. The parsed form is
  // what gets stored: " ACKED " is written as "acked".
  const std::string normalized = TRY(schema::ParseRedactionStatus(status));
  auto lease = TRY(internal::StoreAccess::pool(store).Acquire());
  {
    // The change count belongs to the connection's latest write, so it has to be read on this
    // lease before anything else writes through it.
    auto st = TRY(lease->Prepare(internal::kUpdateStatus, "update redaction status"));
    st->BindText(1, normalized).BindText(2, id);
    TRY(internal::RunStep(st, "update redaction status"));
    // SQLite counts the rows an UPDATE matched, so setting the status a row
    // already has still counts as found.
    if (lease->db().Changes() == 0) {
      return base::Fail(internal::NotFound("redaction finding " + base::Quote(id)));
    }
  }
  return internal::GetRedactionFindingOn(*lease, id);
}

}  // namespace strovia::sqlite
