/*
 * Turns share requests into calls on the server's share operations, and the outcomes into replies.
 * The handlers take the same steps: get the operations, decode the body where the route has one,
 * make the call, then write the record or the mapped failure. A step that fails has already
 * written its reply, so the handler must return at once rather than write a second one.
 */
#include "cli/internal/api/shares.h"

#include <memory>
#include <string>

#include "cli/internal/api/server.h"
#include "cli/internal/apiserve/reply.h"

namespace strovia::api {

using apiserve::decodeJSONBody;
using apiserve::Request;
using apiserve::ResponseWriter;
using apiserve::writeError;

using apiserve::writeJSON;

const base::Error ErrCloudLoginRequired = base::NewSentinel("Cloud login is required");
const base::Error ErrShareBlocked = base::NewSentinel("share is blocked by redaction review");

namespace {

constexpr std::string_view kCloudFailed = "Strovia Cloud could not complete the share operation";

// The server's share operations, or nullptr after answering 503.
ShareOperations* requireShares(const Server& s, ResponseWriter& w) {
  if (!s.Shares) writeError(w, 503, "Desktop sharing is unavailable");
  // The server keeps ownership, so the pointer is good only while s.Shares holds the object. Null
  // tells the caller that the reply is already written.
  return s.Shares.get();
}

// False means the 400 is already written and the operation must not be called.
template <typename T>
bool decodeShareJSON(const Request& r, ResponseWriter& w, T& out) {
  if (decodeJSONBody(r, out)) return true;
  writeError(w, 400, "invalid JSON request body");
  return false;
}

}  // namespace

void writeShareError(ResponseWriter& w, const base::Error& err) {
  // Checked before the sentinels, so a status from the cloud decides whenever the chain holds one.
  if (const auto* api_error = base::As<shareclient::APIError>(err)) {
    switch (api_error->Status) {
      case 401:
        return writeError(w, 401, "Cloud session expired; sign in again");
      case 404:
        return writeError(w, 404, "Share not found");
      case 422:
        return writeError(w, 422, "Cloud redaction verification blocked this share");
      default:
        return writeError(w, 502, kCloudFailed);
    }
  }
  if (base::Is(err, ErrCloudLoginRequired)) {
    return writeError(w, 401, "Sign in to Strovia Cloud before publishing or managing shares");
  }
  // This text reaches the user because it can say how many findings block the share. Other
  // unmatched errors get the fixed text below, which keeps their details out of the reply.
  if (base::Is(err, ErrShareBlocked)) return writeError(w, 422, err.message());
  writeError(w, 502, kCloudFailed);
}

void handleSharePreview(const Server& s, Request& r, ResponseWriter& w) {
  ShareOperations* shares = requireShares(s, w);
  if (shares == nullptr) return;
  sharePreviewRequest req;
  if (!decodeShareJSON(r, w, req)) return;
  auto preview = shares->Preview(r.context, req.SessionID, req.MessageRange, req.DraftEdits);
  // Blockers found by a preview are not a failure: the reply is still 200, with ready false.
  if (!preview) return writeShareError(w, preview.error());
  writeJSON(w, 200, *preview);
}

void handleSharePublish(const Server& s, Request& r, ResponseWriter& w) {
  ShareOperations* shares = requireShares(s, w);
  if (shares == nullptr) return;
  DesktopSharePublishRequest req;
  if (!decodeShareJSON(r, w, req)) return;
  auto share = shares->Publish(r.context, req);
  if (!share) return writeShareError(w, share.error());
  writeJSON(w, 201, *share);
}

void handleShareList(const Server& s, Request& r, ResponseWriter& w) {
  ShareOperations* shares = requireShares(s, w);
  if (shares == nullptr) return;
  // The session id is passed on unchecked; judging an empty one is left to the operation.
  auto listed = shares->List(r.context, r.QueryValue("sessionId"));
  if (!listed) return writeShareError(w, listed.error());
  writeJSON(w, 200, desktopShareListResponse{std::move(*listed)});
}

void handleShareRevoke(const Server& s, Request& r, ResponseWriter& w) {
  ShareOperations* shares = requireShares(s, w);
  if (shares == nullptr) return;
  auto share = shares->Revoke(r.context, r.PathValue("slug"));
  if (!share) return writeShareError(w, share.error());
  writeJSON(w, 200, *share);
}

}  // namespace strovia::api
