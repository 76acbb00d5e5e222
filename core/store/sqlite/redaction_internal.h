// Helpers shared by the redaction review and the purge. Internal to the store.
#pragma once

#include <string>

#include "core/store/sqlite/internal.h"

namespace strovia::sqlite::internal {

// One row of the review query (finding joined with its session) as a
// RedactionReview; an unknown source type, severity or status fails with the
// parser's error.
base::Result<RedactionReview> ScanRedactionReview(const sql::Statement& st);

// GetRedactionFinding on the caller's connection (inside its transaction):
// ErrNotFound wrapped as "not found: redaction finding %q", any other failure
// as "get redaction finding: %w".
base::Result<RedactionReview> GetRedactionFindingOn(Conn& conn, const std::string& id);

}  // namespace strovia::sqlite::internal
