// The client of the cloud's share endpoints: publish a reviewed, redacted
// preview as a share, list the shares of a session, revoke a share.
//
//   shareclient::Client c{.Endpoint = endpoint, .Token = token};
//   shareclient::Share s = TRY(c.Create(ctx, request));
//   std::vector<shareclient::Share> all = TRY(c.List(ctx, session_id));
//   TRY(c.Revoke(ctx, s.Slug));
//
// It holds no state and knows nothing of the archive: callers resolve the
// endpoint and the token and build the request from a preview. A reply
// outside 2xx is always an APIError (find it with base::As<APIError>); the
// cloud's own error text is never read. Transport, read and JSON failures
// come back as they are. Nothing is retried.
//
// Safety: the bearer token goes only to an https endpoint or to plain http
// on this machine's loopback host, and never into an error; error texts show
// no query string.
//
// Thread-safety: a Client is not changed by its calls; one value may serve
// several threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/http/http.h"
#include "core/base/json/record.h"
#include "core/base/time.h"

namespace strovia::shareclient {

// Prefix of a CreateRequest's PreviewID, followed by ":" and the session id.
inline constexpr std::string_view kPreviewSchema = "strovia-share-preview-v1";
// Replies are read up to this many bytes; a longer reply fails to decode.
inline constexpr int64_t kMaxReplyBytes = 4 * 1024 * 1024;

// An inclusive range of message sequence numbers; Applied false means the
// whole session.
struct MessageRange {
  int64_t Start = 0;
  int64_t End = 0;
  bool Applied = false;
  friend bool operator==(const MessageRange&, const MessageRange&) = default;
};

// One shared message, already redacted by the preview.
struct MessageView {
  std::string ID{};
  int64_t Seq = 0;
  std::string Role{};
  std::string Text{};
  friend bool operator==(const MessageView&, const MessageView&) = default;
};

struct CreateRequest {
  std::string PreviewID{};  // kPreviewSchema + ":" + session id
  std::string SessionID{};
  std::string Title{};       // the preview's redacted title
  std::string Visibility{};  // "unlisted" or "public"
  shareclient::MessageRange MessageRange{};
  // Sent with the offset it carries; omitted when absent.
  std::optional<base::Time> ExpiresAt{};
  bool RedactionSafe = false;
  int64_t RedactionBlockers = 0;
  std::vector<MessageView> Messages{};  // omitted when empty
  friend bool operator==(const CreateRequest&, const CreateRequest&) = default;
};

struct Share {
  std::string Slug{};
  std::string SessionID{};
  std::string Title{};
  std::string Visibility{};
  shareclient::MessageRange MessageRange{};
  base::Time CreatedAt{};
  std::optional<base::Time> ExpiresAt{};
  std::optional<base::Time> RevokedAt{};  // absent until the cloud reports one
  friend bool operator==(const Share&, const Share&) = default;
};

struct ListResponse {
  std::vector<Share> Shares{};
};

// The payload of a refused call: the HTTP status of a reply outside 200 to
// 299. The error's text is "share API returned <status>".
struct APIError {
  int Status = 0;
};
base::Error NewAPIError(int status);

// "share endpoint is required": the endpoint is blank after trimming.
extern const base::Error ErrEndpointRequired;
// The endpoint is neither https nor plain http to the loopback host; nothing
// was sent.
extern const base::Error ErrInsecureEndpoint;

struct Client {
  std::string Endpoint{};  // base URL of the cloud API; trailing "/" ignored
  std::string Token{};     // trimmed before use; blank sends no Authorization
  // Used as given; when absent each call makes one with a 30 s time-out.
  std::optional<http::Client> HTTP{};

  // POST /v1/shares.
  base::Result<Share> Create(const base::Context& ctx, const CreateRequest& request) const;
  // GET /v1/shares, with "?sessionId=" and the trimmed, escaped id when it
  // is not blank.
  base::Result<std::vector<Share>> List(const base::Context& ctx,
                                        std::string_view session_id) const;
  // POST /v1/shares/{slug}/revoke, the trimmed slug escaped as one segment.
  base::Result<Share> Revoke(const base::Context& ctx, std::string_view slug) const;
};

// ---- JSON declarations ----

constexpr auto JsonFields(const MessageRange*) {
  return std::tuple{json::Field{"start", &MessageRange::Start},
                    json::Field{"end", &MessageRange::End},
                    json::Field{"applied", &MessageRange::Applied}};
}

constexpr auto JsonFields(const MessageView*) {
  return std::tuple{json::Field{"id", &MessageView::ID}, json::Field{"seq", &MessageView::Seq},
                    json::Field{"role", &MessageView::Role},
                    json::Field{"text", &MessageView::Text}};
}

constexpr auto JsonFields(const CreateRequest*) {
  return std::tuple{
      json::Field{"previewId", &CreateRequest::PreviewID},
      json::Field{"sessionId", &CreateRequest::SessionID},
      json::Field{"title", &CreateRequest::Title},
      json::Field{"visibility", &CreateRequest::Visibility},
      json::Field{"messageRange", &CreateRequest::MessageRange},
      json::Field{"expiresAt", &CreateRequest::ExpiresAt, json::kOmitEmpty},
      json::Field{"redactionSafe", &CreateRequest::RedactionSafe},
      json::Field{"redactionBlockers", &CreateRequest::RedactionBlockers},
      json::Field{"messages", &CreateRequest::Messages, json::kOmitEmpty},
  };
}

constexpr auto JsonFields(const Share*) {
  return std::tuple{
      json::Field{"slug", &Share::Slug},
      json::Field{"sessionId", &Share::SessionID},
      json::Field{"title", &Share::Title},
      json::Field{"visibility", &Share::Visibility},
      json::Field{"messageRange", &Share::MessageRange},
      json::Field{"createdAt", &Share::CreatedAt},
      json::Field{"expiresAt", &Share::ExpiresAt, json::kOmitEmpty},
      json::Field{"revokedAt", &Share::RevokedAt, json::kOmitEmpty},
  };
}

constexpr auto JsonFields(const ListResponse*) {
  return std::tuple{json::Field{"shares", &ListResponse::Shares}};
}

}  // namespace strovia::shareclient
