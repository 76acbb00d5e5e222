// The restore calls of HTTPClient: manifests and download refreshes over the
// control plane's JSON exchange, and the signed download.
#include <string>

#include "core/artifactsync/client/client.h"
#include "core/base/http/escape.h"
#include "core/base/http/url.h"
#include "core/base/text.h"

namespace strovia::artifactsync {

namespace {

// Restore calls turn their arguments into a path and a request record and pass them to DoJSON,
// while the signed download goes through a separate downloader. Creating a manifest is the one
// call that loops here, guided by askAgain and a backoff; its two shorter forms only fill in the
// request and delegate to it.
constexpr std::string_view kRestoresPath = "/v1/sync/restores";

// A reply of the cloud that a later try may not meet (a 5xx), or none at
// all: the manifest request carries its idempotency key, so asking again
// makes no second manifest.
bool askAgain(const base::Error& err) {
  const ClientError* ce = base::As<ClientError>(err);
  if (ce == nullptr || !ce->Retryable) return false;
  // Being retryable is not enough: a 429 reply is flagged so, yet it stops the loop because it is
  // below 500.
  if (ce->StatusCode >= 500) return true;
  // The status test matters because a 408 can carry this same code, and a 408 is an answer from
  // the server.
  return ce->StatusCode == 0 && ce->Code == kCodeControlUnavailable;
}

}  // namespace

base::Result<restore::Manifest> HTTPClient::CreateRestoreManifest(
    const base::Context& ctx, const restore::ManifestRequest& request,
    std::string_view idempotency_key) {
  restore::Manifest manifest;
  cloudcall::Backoff backoff(Attempts, RetryBackoff);
  for (;;) {
    base::Status sent = DoJSON(ctx, "POST", kRestoresPath, &request, idempotency_key, &manifest,
                               /*collection=*/true, kManifestReplyLimit);
    if (sent) break;
    // askAgain runs first, so a final error uses up no backoff step. When the tries run out, the
    // caller gets the last call's own error.
    if (!askAgain(sent.error()) || !backoff.Next(ctx)) return base::Fail(sent.error());
    // Each try decodes into an empty manifest, so nothing from a failed one can remain.
    manifest = restore::Manifest{};
  }
  // An accepted reply with a blank id fails here, outside the loop, so repeating it is left to the
  // caller despite the retryable flag.
  if (base::TrimSpace(manifest.ManifestID).empty())
    return base::Fail(NewClientError(
        ClientError{.Code = kCodeControlProtocol, .Retryable = true, .Stage = kStagePlanning},
        base::NewError("restore manifest has no id")));
  return manifest;
}

base::Result<restore::Manifest> HTTPClient::CreateRestoreManifest(
    const base::Context& ctx, const restore::Scope& scope, std::string_view idempotency_key) {
  return CreateRestoreManifest(ctx, restore::ManifestRequest{.Scope = scope}, idempotency_key);
}

base::Result<restore::Manifest> HTTPClient::CreateRestoreManifestWithBackfill(
    const base::Context& ctx, const restore::Scope& scope,
    const std::vector<std::string>& session_ids, std::string_view idempotency_key) {
  return CreateRestoreManifest(
      ctx, restore::ManifestRequest{.Scope = scope, .BackfillAvailableSessionIDs = session_ids},
      idempotency_key);
}

base::Result<restore::DownloadOperation> HTTPClient::RefreshRestoreDownload(
    const base::Context& ctx, std::string_view manifest_id, std::string_view artifact_id,
    uint64_t generation) {
  // Both ids are trimmed and then escaped, each as a single path segment. Ids "m1" and "a1" with
  // generation 3 give /v1/sync/restores/m1/artifacts/a1/download?generation=3.
  std::string path = fmt::format("{}/{}/artifacts/{}/download?generation={}", kRestoresPath,
                                 http::PathSegmentEscape(base::TrimSpace(manifest_id)),
                                 http::PathSegmentEscape(base::TrimSpace(artifact_id)), generation);
  restore::DownloadOperation op;
  // The typed null stands for a request without a body, and the empty key means no Idempotency-Key
  // header is sent.
  TRY(DoJSON(ctx, "POST", path, static_cast<const None*>(nullptr), "", &op, /*collection=*/false));
  return op;
}

base::Result<restore::DownloadResult> HTTPClient::Download(const base::Context& ctx,
                                                           const restore::DownloadOperation& op,
                                                           int64_t offset,
                                                           restore::DownloadWriter* writer) {
  restore::HTTPDownloader downloader;
  // Downloads use DataHTTP, not the HTTP client that carries the control calls.
  downloader.HTTP = DataHTTP;
  downloader.Now = Now;
  return downloader.Download(ctx, op, offset, writer);
}

}  // namespace strovia::artifactsync
