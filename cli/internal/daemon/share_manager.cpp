/*
 * Turns requests to preview, publish, list and revoke a session's share into calls on the archive
 * and the cloud. Preview and Publish share buildPreview, which reads the session from the store
 * and yields the preview together with the bundle it came from; Publish then sends the bundle's
 * message views. Publish, List and Revoke resolve the login on each call and build a client for
 * that call alone. Shares that come back pass through desktopShare, which adds a link made from
 * the endpoint the client used.
 */
#include "cli/internal/daemon/share_manager.h"

#include <fmt/format.h>

#include "core/base/http/escape.h"
#include "core/base/http/url.h"
#include "core/base/text.h"

namespace strovia::daemon {

namespace {

std::string_view TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The host name of the built-in production API.
const std::string& ProductionHost() {
  // Parsed once, on first use; the language makes this initialization safe when several request
  // threads arrive together. An endpoint that does not parse leaves the host empty.
  static const std::string host = [] {
    auto u = http::ParseURL(credentials::kBuiltInCloudEndpoint);
    return u ? u->Hostname() : std::string();
  }();
  return host;
}

// Copies the inclusive bounds unchecked: buildPreview has already refused an applied range that is
// negative or reversed.
shareclient::MessageRange WireRange(const sharepreview::MessageRange& r) {
  return {.Start = r.Start, .End = r.End, .Applied = r.Applied};
}

}  // namespace

std::string publicShareURL(std::string_view endpoint, std::string_view slug) {
  const std::string_view trimmed = base::TrimSpace(endpoint);
  const std::string segment = http::PathSegmentEscape(slug);
  // The host must be non-empty, or an endpoint without one would match an empty ProductionHost.
  // Whole host names are compared, so a longer name that merely starts with the production host
  // falls through to the endpoint's own link.
  if (auto u = http::ParseURL(trimmed);
      u && !u->Hostname().empty() && base::EqualFold(u->Hostname(), ProductionHost())) {
    return fmt::format("{}/s/{}", kShareLinkBaseURL, segment);
  }
  return fmt::format("{}/v1/public/shares/{}", TrimTrailingSlashes(endpoint), segment);
}

api::DesktopShare desktopShare(shareclient::Share share, std::string_view endpoint) {
  api::DesktopShare out;
  // Built before the share is moved from, because the link needs its Slug.
  std::string url = publicShareURL(endpoint, share.Slug);
  // Assigns only the base part of the result; URL is the desktop type's own field and is set
  // separately.
  static_cast<shareclient::Share&>(out) = std::move(share);
  out.URL = std::move(url);
  return out;
}

std::shared_ptr<api::ShareOperations> newDesktopShareManager(std::string data_dir,
                                                             sqlite::Store* store) {
  return std::make_shared<desktopShareManager>(std::move(data_dir), store);
}

base::Result<desktopShareManager::BuiltPreview> desktopShareManager::buildPreview(
    const base::Context& ctx, std::string_view session_id, const sharepreview::MessageRange& range,
    const std::vector<sharepreview::DraftEdit>& edits) const {
  const std::string id(base::TrimSpace(session_id));
  if (id.empty()) return base::Fail(base::NewError("session id is required"));
  // Bounds count only when Applied is set. Start 3 with End 2 is refused, while Start 2 with End 2
  // selects one position; a negative End fails too, being below any allowed Start.
  if (range.Applied && (range.Start < 0 || range.End < range.Start)) {
    return base::Fail(base::NewError("message range must be a non-negative inclusive range"));
  }
  if (store_ == nullptr) return base::Fail(base::NewError("store is required"));
  schema::Session session = TRY(store_->GetSession(id));
  auto [result, bundle] = TRY(sharepreview::Preview(
      ctx, store_, {.SessionID = session.ID, .Range = range, .DraftEdits = edits}));

  BuiltPreview built;
  api::DesktopSharePreview& p = built.preview;
  // Must be read before the blockers are moved into the preview below, which would leave the list
  // it looks at unspecified.
  p.Ready = result.Blockers.empty();
  p.SessionID = session.ID;
  p.Title = result.Manifest.Title;
  p.MessageRange = result.Manifest.Range;
  p.DraftEdits = edits;
  // Copied rather than moved: the bundle is handed back as well, and Publish takes its messages
  // from there.
  p.Messages = bundle.Messages;
  p.RedactionFindings = result.Manifest.RedactionFindings;
  p.RedactionBlockers = std::move(result.Blockers);
  built.bundle = std::move(bundle);
  return built;
}

base::Result<credentials::CloudCredentials> desktopShareManager::cloudCredentials(
    const base::Context& ctx) const {
  // Blank given values: only the stored login counts.
  auto resolved = credentials::resolveCloudCredentials(ctx, dataDir_, "", "");
  if (!resolved) return base::Fail(base::Wrap(resolved.error(), "resolve Cloud login"));
  // A login with only one of the two values counts as no login, since a client needs both.
  if (base::TrimSpace(resolved->Endpoint).empty() || base::TrimSpace(resolved->Token).empty()) {
    return base::Fail(api::ErrCloudLoginRequired);
  }
  return std::move(*resolved);
}

base::Result<api::DesktopSharePreview> desktopShareManager::Preview(
    const base::Context& ctx, std::string_view session_id, const sharepreview::MessageRange& range,
    const std::vector<sharepreview::DraftEdit>& edits) {
  BuiltPreview built = TRY(buildPreview(ctx, session_id, range, edits));
  return std::move(built.preview);
}

base::Result<api::DesktopShare> desktopShareManager::Publish(
    const base::Context& ctx, const api::DesktopSharePublishRequest& request) {
  const std::string visibility(base::TrimSpace(request.Visibility));
  // The comparison is exact after trimming: " public " passes and "Public" does not.
  if (visibility != "unlisted" && visibility != "public") {
    return base::Fail(base::NewError("visibility must be unlisted or public"));
  }
  BuiltPreview built =
      TRY(buildPreview(ctx, request.SessionID, request.MessageRange, request.DraftEdits));
  const api::DesktopSharePreview& p = built.preview;
  if (!p.Ready) {
    // Wrapping ErrShareBlocked lets callers recognize the refusal with base::Is, while the text
    // carries the number of blockers.
    return base::Fail(
        base::WrapMessage(fmt::format("{}: {} high or critical finding(s) require review",
                                      api::ErrShareBlocked.message(), p.RedactionBlockers.size()),
                          api::ErrShareBlocked));
  }
  credentials::CloudCredentials cloud = TRY(cloudCredentials(ctx));

  // The draft edits have shaped these views already: excluded messages are
  // gone and selections carry "[REDACTED:manual]".
  shareclient::CreateRequest create{
      .PreviewID = fmt::format("{}:{}", shareclient::kPreviewSchema, p.SessionID),
      .SessionID = p.SessionID,
      .Title = p.Title,
      .Visibility = visibility,
      .MessageRange = WireRange(p.MessageRange),
      .ExpiresAt = request.ExpiresAt,
      .RedactionSafe = true,
      .RedactionBlockers = 0,
  };
  // Only these four fields of a view are sent. When the edits have excluded every message the list
  // stays empty, and the share is still created.
  for (const sharepreview::MessageView& m : built.bundle.Messages) {
    create.Messages.push_back({.ID = m.ID, .Seq = m.Seq, .Role = m.Role, .Text = m.Text});
  }
  const shareclient::Client client{.Endpoint = cloud.Endpoint, .Token = cloud.Token};
  auto share = client.Create(ctx, create);
  // The wrap adds context but keeps the cause, so a caller can still get at the
  // shareclient::APIError and its status.
  if (!share) return base::Fail(base::Wrap(share.error(), "publish share"));
  return desktopShare(std::move(*share), cloud.Endpoint);
}

base::Result<std::vector<api::DesktopShare>> desktopShareManager::List(
    const base::Context& ctx, std::string_view session_id) {
  const std::string id(base::TrimSpace(session_id));
  if (id.empty()) return base::Fail(base::NewError("session id is required"));
  credentials::CloudCredentials cloud = TRY(cloudCredentials(ctx));
  const shareclient::Client client{.Endpoint = cloud.Endpoint, .Token = cloud.Token};
  auto shares = client.List(ctx, id);
  if (!shares) return base::Fail(base::Wrap(shares.error(), "list shares"));
  std::vector<api::DesktopShare> out;
  out.reserve(shares->size());
  // Each share is moved out of a list that is dropped afterwards; the cloud's order is kept.
  for (shareclient::Share& s : *shares) out.push_back(desktopShare(std::move(s), cloud.Endpoint));
  return out;
}

base::Result<api::DesktopShare> desktopShareManager::Revoke(const base::Context& ctx,
                                                            std::string_view slug) {
  const std::string trimmed(base::TrimSpace(slug));
  // A blank slug is refused before the login is resolved, so this error appears even when nobody
  // is signed in.
  if (trimmed.empty()) return base::Fail(base::NewError("share slug is required"));
  credentials::CloudCredentials cloud = TRY(cloudCredentials(ctx));
  const shareclient::Client client{.Endpoint = cloud.Endpoint, .Token = cloud.Token};
  auto share = client.Revoke(ctx, trimmed);
  if (!share) return base::Fail(base::Wrap(share.error(), "revoke share"));
  return desktopShare(std::move(*share), cloud.Endpoint);
}

}  // namespace strovia::daemon
