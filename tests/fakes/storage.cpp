// Object storage behind signed URLs: artifact parts and setup bundles go up
// with PUT, restored artifacts and setup bundles come down with GET.
//
// A signed URL carries its own authorisation (a signature and an expiry in
// the query) and is refused when it also carries a bearer token (400
// "bearer_not_accepted"), when its signature is unknown or does not cover
// the path or method (403 "signature_mismatch"), when a required header is
// missing or differs (403 "signature_mismatch"), and once it has expired
// (403 "url_expired"). Downloads honour "Range: bytes=N-" and "bytes=N-M"
// with 206 and a Content-Range; a range that starts past the end is 416.
#include <algorithm>
#include <string>

#include "core/base/text.h"
#include "tests/fakes/service.h"

namespace strovia::fakes::internal {

namespace {

constexpr std::string_view kSignatureKey = "X-Standin-Signature";
constexpr std::string_view kExpiresKey = "X-Standin-Expires";

// The grant a request may use, or an answered refusal (nullptr).
const Grant* Check(Call& call, bool upload) {
  auto it = call.state.grants.find(call.req.Query(kSignatureKey));
  const Grant* g = it == call.state.grants.end() ? nullptr : &it->second;
  bool upload_grant =
      g && (g->kind == Grant::Kind::kArtifactPart || g->kind == Grant::Kind::kSetupUpload);
  if (call.req.HasHeader("Authorization")) {
    ReplyError(call.reply, 400, "bearer_not_accepted", "a signed URL takes no bearer token");
    return nullptr;
  }
  if (g == nullptr || g->Path != call.req.path || upload_grant != upload) {
    ReplyError(call.reply, 403, "signature_mismatch", "the signature does not cover this request");
    return nullptr;
  }
  if (call.expire_operations || !call.now.Before(g->ExpiresAt)) {
    ReplyError(call.reply, 403, "url_expired", "the signed URL has expired");
    return nullptr;
  }
  for (const auto& [name, value] : g->RequiredHeaders) {
    if (!call.req.HasHeader(name) || call.req.Header(name) != value) {
      ReplyError(call.reply, 403, "signature_mismatch", "a signed header is missing or differs");
      return nullptr;
    }
  }
  return g;
}

void Upload(Call& call) {
  const Grant* g = Check(call, true);
  if (g == nullptr) return;
  const std::string& bytes = call.req.body;
  if (static_cast<int64_t>(bytes.size()) != g->ContentLength)
    return ReplyError(call.reply, 400, "size_mismatch", "the body differs from the signed length");
  std::string sha = Sha256Hex(bytes);
  std::string etag = "\"" + sha.substr(0, 32) + "\"";

  if (g->kind == Grant::Kind::kSetupUpload) {
    StoredSetupBackup& b = call.state.setup_backups[g->Target];
    b.Bytes = bytes;
    b.ETag = etag;
  } else {
    StoredArtifact& a = call.state.artifacts[g->Target];
    std::string word = base::ToLower(base::TrimSpace(a.State));
    if (word != "planned" && word != "uploading" && word != "uploaded")
      return ReplyError(call.reply, 409, "upload_closed", "the artifact no longer takes parts");
    a.Parts[g->Part] = StoredPart{.Bytes = bytes, .ETag = etag, .Sha256 = sha};
    a.State = static_cast<int>(a.Parts.size()) == a.PartCount ? "uploaded" : "uploading";
    a.UpdatedAt = call.now;
  }
  call.reply.status = 200;
  call.reply.body.clear();
  call.reply.content_type.clear();
  call.reply.headers.emplace_back("ETag", etag);
}

void Download(Call& call) {
  const Grant* g = Check(call, false);
  if (g == nullptr) return;
  std::string_view object;
  if (g->kind == Grant::Kind::kSetupObject) {
    object = call.state.setup_backups[g->Target].Bytes;
  } else {
    const StoredArtifact& a = call.state.artifacts[g->Target];
    if (!Restorable(a))
      return ReplyError(call.reply, 404, "not_found", "the object is not available");
    object = a.Object;
  }
  const int64_t size = static_cast<int64_t>(object.size());
  call.reply.content_type = "application/octet-stream";
  int64_t first = 0, last = 0;
  std::string range = call.req.Header("Range");
  if (range.empty() || !ParseRange(range, size, first, last)) {
    call.reply.status = 200;
    call.reply.body = std::string(object);
    return;
  }
  if (first >= size) {
    call.reply.status = 416;
    call.reply.content_type.clear();
    call.reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    return;
  }
  call.reply.status = 206;
  call.reply.body = std::string(object.substr(first, last - first + 1));
  call.reply.headers.emplace_back(
      "Content-Range",
      "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
}

}  // namespace

bool ParseRange(std::string_view header, int64_t size, int64_t& first, int64_t& last) {
  header = base::TrimSpace(header);
  if (!header.starts_with("bytes=")) return false;
  std::string_view bounds = header.substr(6);
  size_t dash = bounds.find('-');
  if (dash == std::string_view::npos || bounds.find(',') != std::string_view::npos) return false;
  auto from = base::ParseInt(bounds.substr(0, dash));
  if (!from || *from < 0) return false;
  first = *from;
  last = size - 1;
  if (dash + 1 < bounds.size()) {
    auto to = base::ParseInt(bounds.substr(dash + 1));
    if (!to || *to < first) return false;
    last = std::min(*to, size - 1);
  }
  return true;
}

std::string SignURL(Call& call, Grant grant) {
  std::string signature = NewSecret("");
  std::string url = call.base_url + grant.Path + "?" + std::string(kExpiresKey) + "=" +
                    std::to_string(grant.ExpiresAt.UnixSeconds()) + "&" +
                    std::string(kSignatureKey) + "=" + signature;
  call.state.grants[signature] = std::move(grant);
  return url;
}

void AddStorageRoutes(std::vector<Route>& routes) {
  routes.push_back(
      {"PUT", "/storage/artifacts/{}/parts/{}", endpoints::kStorageUpload, Auth::kNone, Upload});
  routes.push_back(
      {"GET", "/storage/artifacts/{}", endpoints::kStorageDownload, Auth::kNone, Download});
  routes.push_back(
      {"PUT", "/storage/setup-backups/{}", endpoints::kStorageUpload, Auth::kNone, Upload});
  routes.push_back(
      {"GET", "/storage/setup-backups/{}", endpoints::kStorageDownload, Auth::kNone, Download});
}

}  // namespace strovia::fakes::internal
