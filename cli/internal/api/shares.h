// The share routes: the desktop application previews a session for sharing
// (with draft edits), publishes it, lists the shares of a session and revokes
// one. The routes do no sharing work themselves: they decode the request,
// call the server's ShareOperations and turn the result or the failure into a
// reply (writeShareError). Without share operations every route answers 503
// {"error":"Desktop sharing is unavailable"} before the body is read.
//
//   POST /api/shares/preview        preview body (32 MiB)      200 DesktopSharePreview
//   POST /api/shares/publish        DesktopSharePublishRequest 201 DesktopShare
//   GET  /api/shares?sessionId=ID                              200 {"shares":[...]}
//   POST /api/shares/{slug}/revoke  no body                    200 DesktopShare
//
// A body that does not decode (empty, malformed, a wrong type, a key the
// record does not know, a time that is not RFC 3339, over the limit) is 400
// {"error":"invalid JSON request body"} and the operation is not called.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "cli/internal/apiserve/http.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/json/record.h"
#include "core/base/time.h"
#include "core/shareclient/shareclient.h"
#include "core/sharepreview/sharepreview.h"

namespace strovia::api {

struct Server;

// "Cloud login is required": no usable cloud login is stored.
extern const base::Error ErrCloudLoginRequired;
// "share is blocked by redaction review": the preview still has blockers.
extern const base::Error ErrShareBlocked;

// A share as the cloud reports it, with its public link.
struct DesktopShare : shareclient::Share {
  std::string URL{};
};
constexpr auto JsonFields(const DesktopShare*) {
  return std::tuple_cat(JsonFields(static_cast<const shareclient::Share*>(nullptr)),
                        std::tuple{json::Field{"url", &DesktopShare::URL}});
}

// A preview as the desktop application reviews it.
struct DesktopSharePreview {
  bool Ready = false;  // no blocker remains: a publish may go ahead
  std::string SessionID{};
  std::string Title{};                                // redacted
  sharepreview::MessageRange MessageRange{};          // as asked for
  std::vector<sharepreview::DraftEdit> DraftEdits{};  // as sent
  std::vector<sharepreview::MessageView> Messages{};  // after the edits; null when none
  int64_t RedactionFindings = 0;
  std::vector<sharepreview::Blocker> RedactionBlockers{};  // [] when none
};
constexpr auto JsonFields(const DesktopSharePreview*) {
  using P = DesktopSharePreview;
  return std::tuple{
      json::Field{"ready", &P::Ready},
      json::Field{"sessionId", &P::SessionID},
      json::Field{"title", &P::Title},
      json::Field{"messageRange", &P::MessageRange},
      json::Field{"draftEdits", &P::DraftEdits, json::kOmitEmpty},
      json::Field{"messages", &P::Messages, json::kNullWhenEmpty},
      json::Field{"redactionFindings", &P::RedactionFindings},
      json::Field{"redactionBlockers", &P::RedactionBlockers},
  };
}

struct DesktopSharePublishRequest {
  std::string SessionID{};
  std::string Visibility{};                   // "unlisted" or "public"
  sharepreview::MessageRange MessageRange{};  // not applied: the whole session
  std::vector<sharepreview::DraftEdit> DraftEdits{};
  std::optional<base::Time> ExpiresAt{};  // sent with the offset it carries
};
constexpr auto JsonFields(const DesktopSharePublishRequest*) {
  using R = DesktopSharePublishRequest;
  return std::tuple{
      json::Field{"sessionId", &R::SessionID},
      json::Field{"visibility", &R::Visibility},
      json::Field{"messageRange", &R::MessageRange},
      json::Field{"draftEdits", &R::DraftEdits, json::kOmitEmpty},
      json::Field{"expiresAt", &R::ExpiresAt, json::kOmitEmpty},
  };
}

struct sharePreviewRequest {
  std::string SessionID{};
  sharepreview::MessageRange MessageRange{};
  std::vector<sharepreview::DraftEdit> DraftEdits{};
};
constexpr auto JsonFields(const sharePreviewRequest*) {
  using R = sharePreviewRequest;
  return std::tuple{
      json::Field{"sessionId", &R::SessionID},
      json::Field{"messageRange", &R::MessageRange},
      json::Field{"draftEdits", &R::DraftEdits},
  };
}

struct desktopShareListResponse {
  std::vector<DesktopShare> Shares{};  // [] when none
};
constexpr auto JsonFields(const desktopShareListResponse*) {
  return std::tuple{json::Field{"shares", &desktopShareListResponse::Shares}};
}

// What the share routes call. Implementations must allow concurrent calls
// from several request threads; each call gets the request's context, so a
// closed connection cancels its store and cloud calls. On failure the record
// is empty and the list absent; ErrCloudLoginRequired, ErrShareBlocked and a
// shareclient::APIError are recognised through wrapping (writeShareError).
class ShareOperations {
 public:
  virtual ~ShareOperations() = default;

  virtual base::Result<std::vector<DesktopShare>> List(const base::Context& ctx,
                                                       std::string_view session_id) = 0;
  virtual base::Result<DesktopSharePreview> Preview(
      const base::Context& ctx, std::string_view session_id,
      const sharepreview::MessageRange& range,
      const std::vector<sharepreview::DraftEdit>& edits) = 0;
  virtual base::Result<DesktopShare> Publish(const base::Context& ctx,
                                             const DesktopSharePublishRequest& request) = 0;
  virtual base::Result<DesktopShare> Revoke(const base::Context& ctx, std::string_view slug) = 0;
};

// An operation's failure as a reply, the first matching rule deciding:
//   APIError 401 -> 401 "Cloud session expired; sign in again"
//   APIError 404 -> 404 "Share not found"
//   APIError 422 -> 422 "Cloud redaction verification blocked this share"
//   other APIError -> 502 "Strovia Cloud could not complete the share operation"
//   ErrCloudLoginRequired -> 401 "Sign in to Strovia Cloud before publishing or managing shares"
//   ErrShareBlocked -> 422 with the failure's own text
//   anything else -> 502 "Strovia Cloud could not complete the share operation"
void writeShareError(apiserve::ResponseWriter& w, const base::Error& err);

void handleSharePreview(const Server& s, apiserve::Request& r, apiserve::ResponseWriter& w);
void handleSharePublish(const Server& s, apiserve::Request& r, apiserve::ResponseWriter& w);
void handleShareList(const Server& s, apiserve::Request& r, apiserve::ResponseWriter& w);
void handleShareRevoke(const Server& s, apiserve::Request& r, apiserve::ResponseWriter& w);

}  // namespace strovia::api
