// Records of the redaction review: a stored finding joined with its session,
// and the outcome of purging a finding's secret from the stored text.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/time.h"
#include "core/schema/schema.h"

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

}  // namespace strovia::sqlite
