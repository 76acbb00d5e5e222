/*
 * Acknowledges one redaction finding. The id from the path is trimmed, the store sets the status
 * and hands back the updated finding, and that is returned as JSON with its time formatted for the
 * API.
 */
#include "cli/internal/api/redactions.h"

#include "cli/internal/api/server.h"
#include "cli/internal/apiserve/query.h"
#include "cli/internal/apiserve/reply.h"
#include "core/base/text.h"
#include "core/store/sqlite/lock_wait.h"
#include "core/store/sqlite/store.h"
#include "core/store/tables/redaction_review.h"

namespace strovia::api {

using apiserve::formatAPITime;
using apiserve::Request;
using apiserve::ResponseWriter;
using apiserve::writeError;

using apiserve::writeJSON;

void handleAcknowledgeRedaction(const Server& s, Request& r, ResponseWriter& w) {
  sqlite::Store* store = requireStore(s, w);
  if (store == nullptr) return;
  // A path id of only spaces becomes empty and gets the same 404 as an unknown one, without a
  // store call.
  const std::string id(base::TrimSpace(r.PathValue("id")));
  if (id.empty()) {
    writeError(w, 404, "redaction finding not found");
    return;
  }
  auto finding = sqlite::UpdateRedactionStatus(*store, id, schema::kRedactionAcked);
  if (!finding) {
    // Only a missing finding is a 404. Other store failures are a 500 whose message first passes
    // through NameLockHolder.
    if (base::Is(finding.error(), sqlite::ErrNotFound)) {
      writeError(w, 404, "redaction finding not found");
    } else {
      writeError(w, 500, sqlite::NameLockHolder(finding.error()).message());
    }
    return;
  }
  writeJSON(w, 200,
            redactionDTO{finding->ID, finding->SessionID, finding->RuleID, finding->Severity,
                         finding->Status, formatAPITime(finding->CreatedAt)});
}

}  // namespace strovia::api
