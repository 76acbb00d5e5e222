// The artifact control-plane client. The control plane hands out upload
// plans for one artifact generation, takes the receipts of uploaded parts,
// reports the artifact's remote state and cancels superseded uploads; the
// part bytes themselves go with one PUT each to a short-lived signed URL.
//
//   HTTPClient c = NewHTTPClient(endpoint, token);
//   Plan plan = TRY(c.Initiate(ctx, manifest, "strovia-artifact-<job>-initiate"));
//   for (const Operation& op : plan.Operations) {
//     StringReader part(bytes_of(op.PartNumber));
//     Receipt r = TRY(c.Upload(ctx, op, part));
//     ...
//   }
//   TRY(c.Complete(ctx, plan.Artifact.ArtifactID, receipts, "...-complete"));
//
// Every error of every call is a ClientError (client_error.h). Safety: the
// bearer token goes only to the control endpoint, which must be https or
// plain http on the loopback host; a signed upload gets the plan's required
// headers and nothing else, and a plan that asks for Authorization, Cookie,
// Proxy-Authorization or Host is refused. Neither the token nor a signed
// URL's query ever appears in an error.
//
// Thread-safety: HTTPClient holds no mutable state; its calls may run
// concurrently. Each call blocks until the reply is handled or the context
// ends (which surfaces as "control_unavailable" or
// "direct_upload_unavailable").
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/artifactsync/client/client_error.h"
#include "core/artifactsync/client/records.h"
#include "core/artifactsync/client/restore_client.h"
#include "core/artifactsync/client/restore_records.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/http/http.h"
#include "core/base/json/record.h"
#include "core/base/time.h"
#include "core/cloudcall/cloudcall.h"

namespace strovia::artifactsync {

// The total time limit of one direct upload (one part) whose client sets
// none; the daemon's heartbeat reports it as its upload time-out.
inline constexpr base::Duration kDirectUploadTimeout = 15 * base::kMinute;

// The bytes of one part, read once from where the reader stands. The client
// never closes or rewinds a reader.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Up to buf.size() bytes into buf; 0 at the end.
  virtual base::Result<size_t> Read(std::span<char> buf) = 0;
};

// A reader over bytes the caller keeps alive.
class StringReader final : public ByteReader {
 public:
  explicit StringReader(std::string_view data) : data_(data) {}
  base::Result<size_t> Read(std::span<char> buf) override;

 private:
  std::string_view data_;
};

// What the uploader needs of the control plane; HTTPClient is the real one,
// tests of the uploader may inject another.
class Client {
 public:
  virtual ~Client() = default;
  virtual base::Result<artifactsync::Status> Cancel(const base::Context& ctx,
                                                    std::string_view artifact_id,
                                                    std::string_view idempotency_key) = 0;
  virtual base::Result<artifactsync::Status> Complete(const base::Context& ctx,
                                                      std::string_view artifact_id,
                                                      const std::vector<Receipt>& parts,
                                                      std::string_view idempotency_key) = 0;
  virtual base::Result<Plan> Initiate(const base::Context& ctx, const Manifest& manifest,
                                      std::string_view idempotency_key) = 0;
  virtual base::Result<Plan> Resume(const base::Context& ctx, std::string_view artifact_id,
                                    const std::vector<int>& missing_part_numbers,
                                    std::string_view idempotency_key) = 0;
  virtual base::Result<artifactsync::Status> Status(const base::Context& ctx,
                                                    std::string_view artifact_id) = 0;
  virtual base::Result<Receipt> Upload(const base::Context& ctx, const Operation& op,
                                       ByteReader& body) = 0;
};

// How much of a 2xx reply HTTPClient::DoJSON reads. A reply cut at MaxBytes
// fails as an undecodable reply ("control_protocol", retryable) unless
// TooLarge names a code of its own, which is then not retryable. Declared
// outside the class: clang refuses a nested type's member initializers in a
// default argument of the class that encloses it.
struct ControlReplyLimit {
  int64_t MaxBytes = 2 * 1024 * 1024;
  const char* TooLarge = nullptr;
};

// The HTTP client of the control plane. Build it with NewHTTPClient; its
// fields are not changed afterwards.
class HTTPClient final : public Client,
                         public restore::RestoreClient,
                         public restore::BackfillManifestCreator {
 public:
  std::string Endpoint;  // base URL of the cloud API, without trailing "/"
  std::string Token;     // bearer token; blank sends no Authorization header
  // Template for control calls (10 s for the whole exchange, no redirects).
  std::optional<http::Client> HTTP;
  // Template for direct uploads and restore downloads. A direct upload
  // without a time limit of its own is bounded by kDirectUploadTimeout and
  // the cloud's low-speed floor (cloudcall::Bounded).
  std::optional<http::Client> DataHTTP;
  // Current time in UTC; decides whether a signed operation has expired.
  std::function<base::Time()> Now;
  // How a manifest request that met a 5xx or no reply is asked again
  // (cloudcall::Backoff).
  int Attempts = cloudcall::kTransferAttempts;
  base::Duration RetryBackoff = cloudcall::kTransferRetryBackoff;

  // POST /v1/sync/artifacts; a 404 without a code is "endpoint_unavailable".
  base::Result<Plan> Initiate(const base::Context& ctx, const Manifest& manifest,
                              std::string_view idempotency_key) override;
  // POST /v1/sync/artifacts/{id}/resume; an empty list sends {}.
  base::Result<Plan> Resume(const base::Context& ctx, std::string_view artifact_id,
                            const std::vector<int>& missing_part_numbers,
                            std::string_view idempotency_key) override;
  // POST /v1/sync/artifacts/{id}/complete; no receipts sends {"parts":null}.
  base::Result<artifactsync::Status> Complete(const base::Context& ctx,
                                              std::string_view artifact_id,
                                              const std::vector<Receipt>& parts,
                                              std::string_view idempotency_key) override;
  // GET /v1/sync/artifacts/{id}, without an idempotency key.
  base::Result<artifactsync::Status> Status(const base::Context& ctx,
                                            std::string_view artifact_id) override;
  // POST /v1/sync/artifacts/{id}/cancel, without a body.
  base::Result<artifactsync::Status> Cancel(const base::Context& ctx, std::string_view artifact_id,
                                            std::string_view idempotency_key) override;
  // One PUT of the part's bytes to the operation's signed URL. The receipt
  // carries the operation's part number and content length and the reply's
  // ETag; its Checksum is left for the caller. The operation is checked
  // first (URL, method, expiry, required headers).
  base::Result<Receipt> Upload(const base::Context& ctx, const Operation& op,
                               ByteReader& body) override;

  // Restores (restore_client.cpp). POST /v1/sync/restores; a 404 without a
  // code is "endpoint_unavailable". A 5xx, or no reply, is asked again with
  // the same idempotency key (Attempts, RetryBackoff); what gives up is the
  // last try's error. The first sends the scope alone, the
  // second a copy of the ids as backfillAvailableSessionIds, the third the
  // request as given.
  base::Result<restore::Manifest> CreateRestoreManifest(const base::Context& ctx,
                                                        const restore::Scope& scope,
                                                        std::string_view idempotency_key) override;
  base::Result<restore::Manifest> CreateRestoreManifestWithBackfill(
      const base::Context& ctx, const restore::Scope& scope,
      const std::vector<std::string>& session_ids, std::string_view idempotency_key) override;
  base::Result<restore::Manifest> CreateRestoreManifest(const base::Context& ctx,
                                                        const restore::ManifestRequest& request,
                                                        std::string_view idempotency_key);
  // POST /v1/sync/restores/{manifest}/artifacts/{artifact}/download?generation={n},
  // without a body or an idempotency key; a 404 without a code is "not_found".
  base::Result<restore::DownloadOperation> RefreshRestoreDownload(const base::Context& ctx,
                                                                  std::string_view manifest_id,
                                                                  std::string_view artifact_id,
                                                                  uint64_t generation) override;
  // The signed download through DataHTTP and Now (restore_download.h).
  base::Result<restore::DownloadResult> Download(const base::Context& ctx,
                                                 const restore::DownloadOperation& op,
                                                 int64_t offset,
                                                 restore::DownloadWriter* writer) override;

  // A stand-in type for DoJSON's absent body or reply.
  struct None {};

  // How much of a 2xx reply DoJSON reads (ControlReplyLimit).
  using ReplyLimit = ControlReplyLimit;
  // Restore manifests list every artifact of a whole archive, so they may be
  // larger than any other control reply; past this they are refused as
  // "restore_manifest_too_large".
  static constexpr ReplyLimit kManifestReplyLimit{.MaxBytes = 16 * 1024 * 1024,
                                                  .TooLarge = kCodeRestoreManifestTooLarge};

  // One JSON exchange with the control plane at Endpoint + path: the bearer
  // token, the idempotency key when not blank, 10 s for the whole exchange,
  // no redirects, a 2xx reply's first JSON value decoded into `reply` from at
  // most 2 MiB (or `limit`). `body` or `reply` may be null. `collection` is
  // set for calls that create something at a collection path: a 404 without
  // a code is then "endpoint_unavailable" rather than "not_found". Every
  // error is a ClientError.
  template <typename Body, typename Reply>
  base::Status DoJSON(const base::Context& ctx, std::string_view method, std::string_view path,
                      const Body* body, std::string_view idempotency_key, Reply* reply,
                      bool collection, ReplyLimit limit = {}) const {
    std::function<base::Result<std::string>()> encode;
    if constexpr (!std::is_same_v<Body, None>) {
      if (body != nullptr) encode = [body] { return json::Marshal(*body); };
    }
    std::function<base::Status(const json::Value&)> decode;
    if constexpr (!std::is_same_v<Reply, None>) {
      if (reply != nullptr)
        decode = [reply](const json::Value& v) { return json::DecodeValue(v, *reply); };
    }
    return DoJSONEncoded(ctx, method, path, body != nullptr ? &encode : nullptr, idempotency_key,
                         reply != nullptr ? &decode : nullptr, collection, limit);
  }

 private:
  base::Status DoJSONEncoded(const base::Context& ctx, std::string_view method,
                             std::string_view path,
                             const std::function<base::Result<std::string>()>* encode,
                             std::string_view idempotency_key,
                             const std::function<base::Status(const json::Value&)>* decode,
                             bool collection, ReplyLimit limit) const;
};

// Endpoint trimmed of surrounding white space and then of every trailing
// "/"; token as given. HTTP is a copy of `base` (a default client when none)
// limited to 10 s; DataHTTP another copy with the base's own limits. Neither
// ever follows a redirect. Now is the system clock in UTC.
HTTPClient NewHTTPClient(std::string_view endpoint, std::string token,
                         std::optional<http::Client> base = std::nullopt);

}  // namespace strovia::artifactsync
