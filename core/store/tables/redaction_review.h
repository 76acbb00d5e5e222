// The redaction review: stored findings joined with their sessions, their
// status, and purging a finding's secret from the stored text.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/time.h"
#include "core/schema/schema.h"
#include "core/store/sqlite/not_found.h"

namespace strovia::sqlite {

struct RedactionReview {
  std::string ID;
  std::string SessionID;
  std::string SessionTitle;  // empty when the session has none
  std::string SourceType;    // SourceType of the session
  std::string ChunkID;
  std::string RuleID;
  std::string Severity;  // RedactionSeverity
  schema::TextSpan Span;
  std::string Status;    // RedactionStatus
  base::Time CreatedAt;  // zero when the stored text is no time
  schema::StringMap Metadata;
};

struct RedactionPurgeResult {
  RedactionReview Finding;      // with Status "purged"
  int64_t MessagesUpdated = 0;  // 0 or 1
  int64_t ChunksUpdated = 0;
};

// Findings joined with their sessions, newest first (ties by id); findings
// whose session is gone are never returned. limit <= 0 means 50.
base::Result<std::vector<RedactionReview>> ListRedactionFindings(Store& store, int64_t limit);
// One session's findings, in the same order; a blank id is refused and an
// unknown session fails with ErrNotFound (wrapped, "not found: session %q").
base::Result<std::vector<RedactionReview>> ListRedactionFindingsForSession(
    Store& store, const std::string& session_id);
// ErrNotFound (wrapped) when no finding has the id.
base::Result<RedactionReview> GetRedactionFinding(Store& store, const std::string& id);
// Stores the normalised status word; any transition is allowed.
base::Result<RedactionReview> UpdateRedactionStatus(Store& store, const std::string& id,
                                                    std::string_view status);
// Replaces the finding's secret in its message and in the chunks that cover
// that message (full-text rows included) by "[PURGED:<rule id>]", and marks
// the finding purged, in one transaction. The secret is located through the
// finding's span, used only while it still bounds a match of the finding's
// rule, and through the rule's redaction marker (messages restored from
// cloud records). Purging a purged finding again succeeds with zero counts.
base::Result<RedactionPurgeResult> PurgeRedactionFinding(Store& store, const std::string& id);

}  // namespace strovia::sqlite
