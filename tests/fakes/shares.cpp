// Shares: publish a reviewed, redacted preview, list a session's shares,
// revoke one. A share is refused (422) unless the sender states that its
// preview had no redaction blockers, names a visibility of "unlisted" or
// "public", carries the preview id of its session, and expires, if at all,
// in the future. Revoking twice keeps the first revocation time.
#include <algorithm>
#include <string>
#include <vector>

#include "core/base/text.h"
#include "tests/fakes/service.h"

namespace strovia::fakes::internal {

namespace {

constexpr std::string_view kPreviewSchema = "strovia-share-preview-v1";

// RedactionSafe starts out false, so a request is blocked unless it says otherwise.
struct CreateRequest {
  std::string PreviewID{}, SessionID{}, Title{}, Visibility{};
  wire::MessageRange MessageRange{};
  std::optional<base::Time> ExpiresAt{};
  bool RedactionSafe = false;
  int64_t RedactionBlockers = 0;
  std::vector<json::Node> Messages{};
};
constexpr auto JsonFields(const CreateRequest*) {
  using R = CreateRequest;
  return std::tuple{json::Field{"previewId", &R::PreviewID},
                    json::Field{"sessionId", &R::SessionID},
                    json::Field{"title", &R::Title},
                    json::Field{"visibility", &R::Visibility},
                    json::Field{"messageRange", &R::MessageRange},
                    json::Field{"expiresAt", &R::ExpiresAt},
                    json::Field{"redactionSafe", &R::RedactionSafe},
                    json::Field{"redactionBlockers", &R::RedactionBlockers},
                    json::Field{"messages", &R::Messages}};
}

struct ListReply {
  std::vector<wire::Share> Shares{};
};
constexpr auto JsonFields(const ListReply*) {
  return std::tuple{json::Field{"shares", &ListReply::Shares}};
}

// The first failing check decides the error code, and nothing is stored until all of them pass.
void Create(Call& call) {
  CreateRequest req;
  if (!DecodeBody(call, req)) return;
  std::string session(base::TrimSpace(req.SessionID));
  // For session "s1" the preview id must be "strovia-share-preview-v1:s1". Trimming serves only
  // the test for an empty session; the comparison uses the session id as sent, blanks included.
  if (session.empty() || req.PreviewID != std::string(kPreviewSchema) + ":" + req.SessionID)
    return ReplyError(call.reply, 422, "preview_mismatch",
                      "the preview id does not name this session");
  if (req.Visibility != "unlisted" && req.Visibility != "public")
    return ReplyError(call.reply, 422, "invalid_visibility", "visibility is unlisted or public");
  // Both statements are needed: a preview called safe that still counts one blocker is refused.
  if (!req.RedactionSafe || req.RedactionBlockers != 0)
    return ReplyError(call.reply, 422, "share_blocked", "the preview still has redaction blockers");
  // An expiry equal to the present moment is refused too, as it must lie strictly after it. A
  // share without an expiry skips this check.
  if (req.ExpiresAt && !req.ExpiresAt->After(call.now))
    return ReplyError(call.reply, 422, "invalid_expiry", "a share must expire in the future");

  // The slug keeps 15 of the secret's 35 characters: "sh_" and 12 hex digits.
  wire::Share share{.Slug = NewSecret("sh_").substr(0, 15),
                    .SessionID = req.SessionID,
                    .Title = req.Title,
                    .Visibility = req.Visibility,
                    .MessageRange = req.MessageRange,
                    .CreatedAt = call.now,
                    .ExpiresAt = req.ExpiresAt};
  // The share is copied into the state because the reply below still needs it, while the messages
  // are moved. They are kept with the stored share but are not part of the reply.
  call.state.shares[share.Slug] = StoredShare{
      .Account = call.caller.account, .Share = share, .Messages = std::move(req.Messages)};
  ReplyJSON(call.reply, 201, share);
}

// Revoked and expired shares are listed as well; only the account and, when given, the session
// narrow the result.
void List(Call& call) {
  std::string session(base::TrimSpace(call.req.Query("sessionId")));
  ListReply reply;
  for (const auto& [slug, s] : call.state.shares)
    if (s.Account == call.caller.account && (session.empty() || s.Share.SessionID == session))
      reply.Shares.push_back(s.Share);
  // Oldest first, with shares of the same creation time left in the order the loop found them.
  std::stable_sort(
      reply.Shares.begin(), reply.Shares.end(),
      [](const wire::Share& a, const wire::Share& b) { return a.CreatedAt < b.CreatedAt; });
  ReplyJSON(call.reply, 200, reply);
}

void Revoke(Call& call) {
  // Another account's share looks the same as an unknown slug, so a stranger cannot learn that it
  // exists.
  auto it = call.state.shares.find(call.req.params[0]);
  if (it == call.state.shares.end() || it->second.Account != call.caller.account)
    return ReplyError(call.reply, 404, "not_found", "no such share");
  wire::Share& share = it->second.Share;
  // Only the first call sets the time. A repeat answers 200 with the share unchanged.
  if (!share.RevokedAt) share.RevokedAt = call.now;
  ReplyJSON(call.reply, 200, share);
}

}  // namespace

// Create and List share one path and are told apart by method; Revoke finds the slug in params[0].
void AddShareRoutes(std::vector<Route>& routes) {
  routes.push_back({"POST", "/v1/shares", endpoints::kSharesCreate, Auth::kBearer, Create});
  routes.push_back({"GET", "/v1/shares", endpoints::kSharesList, Auth::kBearer, List});
  routes.push_back(
      {"POST", "/v1/shares/{}/revoke", endpoints::kSharesRevoke, Auth::kBearer, Revoke});
}

}  // namespace strovia::fakes::internal
